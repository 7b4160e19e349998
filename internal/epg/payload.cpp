/*
 * Turns a downloaded body into a stream of decoded guide bytes. OpenPayload peeks at the first
 * bytes through a BufReader, so the decoder chosen next still reads them, then wraps that buffer
 * in a plain or gzip payload or hands it to OpenZip. The zip path drains the body to disk, closes
 * the file, and only then opens it by path and picks one entry. A payload owns what stands behind
 * its reader(), while the body stays with the caller.
 */
#include "internal/epg/payload.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/base/syserr.h"

namespace luram::epg {

namespace {

constexpr std::string_view kScratchPrefix = "epg-";
constexpr std::string_view kScratchSuffix = ".zip";

base::Error Errno(std::string_view what) { return base::Errorf("{}: {}", what, std::strerror(errno)); }

// Last path component in ASCII lower case: "Guide/EPG.XML" gives "epg.xml". A name ending in a
// slash gives an empty string, which matches no suffix.
std::string LowerBase(std::string_view name) {
  size_t slash = name.find_last_of('/');
  std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
  for (char& c : base) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return base;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string ZipErrorText(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

class PlainPayload final : public Payload {
 public:
  explicit PlainPayload(std::unique_ptr<BufReader> buf) : buf_(std::move(buf)) {}
  Reader& reader() override { return *buf_; }

 private:
  std::unique_ptr<BufReader> buf_;
};

class GzipPayload final : public Payload {
 public:
  GzipPayload(std::unique_ptr<BufReader> buf, std::unique_ptr<GzipReader> gz)
      : buf_(std::move(buf)), gz_(std::move(gz)) {}
  Reader& reader() override { return *gz_; }

 private:
  std::unique_ptr<BufReader> buf_;
  // Holds a plain pointer to *buf_, which stays valid because moving the unique_ptr leaves the
  // buffer in place. Declared after buf_, so it is destroyed first.
  std::unique_ptr<GzipReader> gz_;
};

class ZipEntryReader final : public Reader {
 public:
  explicit ZipEntryReader(zip_file_t* f) : f_(f) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (err_) return base::Fail(err_);
    zip_int64_t r = zip_fread(f_, buf, n);
    if (r < 0) {
      err_ = base::Errorf("zip: {}", zip_error_strerror(zip_file_get_error(f_)));
      return base::Fail(err_);
    }
    return static_cast<size_t>(r);
  }

 private:
  zip_file_t* f_;
  base::Error err_;
};

// Owns the scratch file from its creation: every way out deletes it.
class ZipPayload final : public Payload {
 public:
  explicit ZipPayload(std::string path) : path_(std::move(path)) {}
  ~ZipPayload() override {
    // Released from the inside out: the reader points to the entry file, which belongs to the
    // archive. Null handles mark steps that Open did not reach.
    reader_.reset();
    if (file_) zip_fclose(file_);
    if (archive_) zip_discard(archive_);
    ::unlink(path_.c_str());
  }
  Reader& reader() override { return *reader_; }

  base::Error Open() {
    int code = 0;
    archive_ = zip_open(path_.c_str(), ZIP_RDONLY, &code);
    if (!archive_) return base::Errorf("zip: {}", ZipErrorText(code));
    zip_int64_t n = zip_get_num_entries(archive_, 0);
    zip_int64_t pick = -1;
    // The first entry in archive order with a matching suffix wins; setting pick ends the loop.
    for (zip_int64_t i = 0; i < n && pick < 0; ++i) {
      const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0);
      if (!name) continue;
      std::string base = LowerBase(name);
      if (EndsWith(base, ".xml") || EndsWith(base, ".xmltv")) pick = i;
    }
    // A lone entry is read whatever its name, so a single "guide.txt" is accepted, while two such
    // entries fail.
    if (pick < 0 && n == 1) pick = 0;
    if (pick < 0) return base::Errorf("zip without xml");
    file_ = zip_fopen_index(archive_, static_cast<zip_uint64_t>(pick), 0);
    if (!file_) return base::Errorf("zip: {}", zip_error_strerror(zip_get_error(archive_)));
    reader_ = std::make_unique<ZipEntryReader>(file_);
    return {};
  }

 private:
  std::string path_;
  zip_t* archive_ = nullptr;
  zip_file_t* file_ = nullptr;
  std::unique_ptr<ZipEntryReader> reader_;
};

base::Error CopyToFile(Reader& from, int fd) {
  std::vector<char> buf(kPayloadBuffer);
  for (;;) {
    auto n = from.Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return {};
    size_t done = 0;
    while (done < *n) {
      // write may take less than asked: with 65536 bytes read and 40000 written, the next call
      // starts at offset 40000 with 25536 left.
      ssize_t w = ::write(fd, buf.data() + done, *n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Errno("write scratch file");
      }
      done += static_cast<size_t>(w);
    }
  }
}

base::Result<std::unique_ptr<Payload>> OpenZip(BufReader& body, const std::string& dir) {
  if (base::Error err = base::MakeFolders(dir, 0700)) return base::Fail(base::Wrap(err, "zip"));
  std::string tmpl = fmt::format("{}/{}XXXXXX{}", dir, kScratchPrefix, kScratchSuffix);
  // mkstemps replaces the six X's in place and needs the suffix length, here 4, to find them. From
  // then on tmpl is the real name, which the payload keeps for deletion.
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(kScratchSuffix.size()));
  if (fd < 0) return base::Fail(base::Wrap(Errno("create scratch file"), "zip"));
  auto payload = std::make_unique<ZipPayload>(tmpl);
  base::Error err = CopyToFile(body, fd);
  if (::close(fd) != 0 && !err) err = Errno("close scratch file");
  if (err) return base::Fail(base::Wrap(err, "zip"));
  if (base::Error open_err = payload->Open()) return base::Fail(open_err);
  return std::unique_ptr<Payload>(std::move(payload));
}

}  // namespace

base::Result<std::unique_ptr<Payload>> OpenPayload(Reader* body, const std::string& scratch_dir) {
  auto buf = std::make_unique<BufReader>(body, kPayloadBuffer);
  std::string_view head = buf->Peek(4);
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1f && static_cast<unsigned char>(head[1]) == 0x8b) {
    auto gz = GzipReader::Open(buf.get());
    if (!gz) return base::Fail(gz.error());
    return std::unique_ptr<Payload>(std::make_unique<GzipPayload>(std::move(buf), std::move(*gz)));
  }
  // buf may die on return, since OpenZip has copied the whole body to disk by then.
  if (head == std::string_view("PK\x03\x04", 4)) return OpenZip(*buf, scratch_dir);
  // A body too short for either signature lands here too; an error met while peeking comes out of
  // the payload's reads.
  return std::unique_ptr<Payload>(std::make_unique<PlainPayload>(std::move(buf)));
}

void RemoveStaleScratch(const std::string& scratch_dir) {
  DIR* d = ::opendir(scratch_dir.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Strictly longer than 4 + 4 characters, so "epg-.zip" stays, while names made by OpenZip have
    // 14. The match goes by name alone, so run this before payloads are staged in the folder.
    if (name.size() > kScratchPrefix.size() + kScratchSuffix.size() && name.starts_with(kScratchPrefix) &&
        EndsWith(name, kScratchSuffix)) {
      ::unlink((scratch_dir + "/" + std::string(name)).c_str());
    }
  }
  ::closedir(d);
}

}  // namespace luram::epg
