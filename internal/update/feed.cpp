/*
 * Walks a release feed in steps that build on one another: Latest reads the unsigned version text,
 * Fetch turns a version into a Release once VerifySums accepts its checksum list, and Download
 * keeps a file only when its SHA-256 equals the row in that Release. Small texts pass through
 * GetSmall, held in memory under a size limit and the short deadline, while files are streamed to
 * disk under the long one. NewClient fills in the base, key and HTTP client, which the const
 * methods only read.
 */
#include "internal/update/feed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/security/sha256.h"
#include "internal/security/tokens.h"
#include "internal/update/version.h"

#ifndef LURAM_RELEASE_PUBKEY
#error "LURAM_RELEASE_PUBKEY is set by internal/update/CMakeLists.txt"
#endif

namespace luram::update {
namespace {

constexpr size_t kCopyBuffer = 64 * 1024;

constexpr const char* kOS =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "darwin";
#else
    "linux";
#endif

constexpr const char* kArch =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "arm64";
#elif defined(__i386__)
    "386";
#else
        "unknown";
#endif

// Closes the descriptor on early returns. A negative fd means there is nothing to close, so code
// that closes by hand must reset it.
struct FileCloser {
  int fd = -1;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// GET base/path with its own deadline; the body up to limit, "response too
// large" past it.
base::Result<std::string> GetSmall(const Client& c, const base::Context& ctx, const std::string& path, size_t limit) {
  auto [rctx, cancel] = base::WithTimeout(ctx, c.limits.small_timeout);
  httpx::Request req;
  req.url = c.base + "/" + path;
  req.headers.Set("User-Agent", c.user_agent);
  req.headers.Set("Cache-Control", "no-cache");
  auto resp = c.http->Do(rctx, req);
  if (!resp) {
    cancel();
    return base::Fail(resp.error());
  }
  // The lambda gathers every outcome after the response arrived, so that Close and cancel below
  // run on each of them.
  auto body = [&]() -> base::Result<std::string> {
    if ((*resp)->status() != 200) {
      return base::Fail(base::Errorf("GET {}: HTTP {}", path, (*resp)->status()));
    }
    // One byte past the limit tells a full-size answer from a longer one.
    auto data = (*resp)->ReadAll(limit + 1);
    if (!data) return data;
    if (data->size() > limit) return base::Fail(base::Errorf("GET {}: response too large", path));
    return data;
  }();
  (*resp)->Close();
  cancel();
  return body;
}

}  // namespace

const base::Error& ErrBadSignature() {
  static const base::Error e = base::Errorf("release signature is invalid");
  return e;
}
const base::Error& ErrNoChecksum() {
  static const base::Error e = base::Errorf("no checksum published for this file");
  return e;
}
const base::Error& ErrChecksumMismatch() {
  static const base::Error e = base::Errorf("downloaded file does not match its checksum");
  return e;
}

std::string BuiltinBaseURL() { return LURAM_UPDATE_BUILTIN_BASE; }
std::string DownloadPage() { return LURAM_DOWNLOAD_PAGE; }
bool TrustsTestKey() { return LURAM_TEST_RELEASE_KEY != 0; }

std::string BaseURL() {
  const char* env = std::getenv("LURAM_UPDATE_BASE");
  std::string base(base::TrimSpace(env ? env : ""));
  // A blank variable counts as unset. The loop below also runs over the built-in base, since
  // callers add their own "/".
  if (base.empty()) base = BuiltinBaseURL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

base::Result<std::string> DecodePublicKey(std::string_view base64) {
  auto key = security::DecodeBase64Std(base::TrimSpace(base64));
  // The length counts as well as the alphabet: well-formed Base64 of 31 or 33 bytes is refused
  // too.
  if (!key || key->size() != 32) return base::Fail(base::Errorf("update: invalid embedded public key"));
  return *key;
}

const std::string& PublicKey() {
  // A function-local static is initialised once even under concurrent first calls, so the decoding
  // and a possible exit happen at first use.
  static const std::string key = [] {
    auto k = DecodePublicKey(LURAM_RELEASE_PUBKEY);
    if (!k) {
      std::fprintf(stderr, "%s\n", k.error().Message().c_str());
      std::exit(1);
    }
    return *k;
  }();
  return key;
}

httpx::ClientOptions FeedHTTPOptions() {
  httpx::ClientOptions o;
  o.max_redirects = 5;
  o.refuse_https_to_http = true;
  o.use_env_proxy = false;
  return o;
}

Client NewClient(const std::string& version, const std::string& platform, httpx::ClientOptions options) {
  Client c;
  c.base = BaseURL();
  c.public_key = PublicKey();
  c.http = httpx::Client::New(std::move(options));
  c.user_agent = fmt::format("LuramServer/{} ({}; {}/{})", version, platform, kOS, kArch);
  return c;
}

bool VerifySums(std::string_view public_key, std::string_view list, std::string_view signature) {
  auto sig = security::DecodeBase64Std(base::TrimSpace(signature));
  // Both lengths are settled before the key is built, because the call below reads 32 bytes
  // whatever the size of the view.
  if (!sig || sig->size() != 64 || public_key.size() != 32) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(public_key.data()), 32);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, hence the null type. Results are compared with 1 because
  // OpenSSL can report errors as negative values, which a plain truth test would accept.
  bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(list.data()), list.size()) == 1;
  EVP_PKEY_free(key);
  return ok;
}

base::Result<std::string> Client::Latest(const base::Context& ctx) const {
  auto body = GetSmall(*this, ctx, "dl/latest/VERSION", limits.version_bytes);
  if (!body) return body;
  std::string v(base::TrimSpace(*body));
  // The feed's text is unsigned and ends up in URL paths, so it must pass both checks before a
  // caller gets it; "1.0/34" stops here.
  if (!ParseVersion(v).valid || !IsSafeVersionText(v)) {
    return base::Fail(base::Errorf("invalid published version {}", base::Quote(v)));
  }
  return v;
}

base::Result<Release> Client::Fetch(const base::Context& ctx, const std::string& version) const {
  // The text goes into URL paths, file names, a command line and the request
  // file an outside program acts on, and nothing signs it.
  if (!ParseVersion(version).valid || !IsSafeVersionText(version)) {
    return base::Fail(base::Errorf("invalid version {}", base::Quote(version)));
  }
  std::string dir = "dl/" + version + "/";
  auto list = GetSmall(*this, ctx, dir + "SHA256SUMS", limits.sums_bytes);
  if (!list) return base::Fail(list.error());
  auto sig = GetSmall(*this, ctx, dir + "SHA256SUMS.sig", limits.signature_bytes);
  // The prefix tells a signature that could not be fetched from one that was fetched and did not
  // verify, which gives ErrBadSignature.
  if (!sig) return base::Fail(base::Wrap(sig.error(), "signature"));
  // The list is verified as the exact bytes received, before parsing, so a Release holds rows of
  // signed text only.
  if (!VerifySums(public_key, *list, *sig)) return base::Fail(ErrBadSignature());
  return Release{version, ParseSums(*list)};
}

base::Result<std::string> Client::Download(const base::Context& ctx, const Release& release, const std::string& name,
                                           const std::string& folder) const {
  auto it = release.sums.find(name);
  // Being listed is not enough: a name with a separator could lead outside folder. This runs
  // before the folder is made or a request is sent.
  if (it == release.sums.end() || name.find_first_of("/\\") != std::string::npos || name.empty()) {
    return base::Fail(base::WrapMsg(ErrNoChecksum(), fmt::format("{}: {}", ErrNoChecksum().Message(), name)));
  }
  std::error_code ec;
  bool made = std::filesystem::create_directories(folder, ec);
  if (ec) return base::Fail(base::ErrnoError("mkdir", folder, ec.value()));
  // Only a folder created here gets this mode; an existing one keeps its own. The explicit chmod
  // is needed because the umask filters the mode at creation.
  if (made) ::chmod(folder.c_str(), 0750);

  auto [rctx, cancel] = base::WithTimeout(ctx, limits.file_timeout);
  // Releases the deadline on every return below, of which there are many.
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};
  httpx::Request req;
  req.url = base + "/dl/" + release.version + "/" + name;
  req.headers.Set("User-Agent", user_agent);
  auto resp = http->Do(rctx, req);
  if (!resp) return base::Fail(resp.error());
  if ((*resp)->status() != 200) {
    return base::Fail(base::Errorf("GET {}: HTTP {}", name, (*resp)->status()));
  }

  std::string target = folder + "/" + name;
  std::string part = target + ".part";
  FileCloser file;
  // The bytes go to a ".part" name until they are proved. O_TRUNC drops what an earlier attempt
  // left, and O_NOFOLLOW makes the open fail when that name is a symbolic link.
  file.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0750);
  if (file.fd < 0) return base::Fail(base::ErrnoError("open", part, errno));
  ::fchmod(file.fd, 0750);

  security::Sha256 md;
  base::Error copy_err;
  if (!md.ok()) copy_err = base::Errorf("sha256: cannot start");
  std::vector<char> buf(kCopyBuffer);
  uint64_t total = 0;
  while (!copy_err && total < limits.file_bytes) {
    // Never asks for more than the limit leaves. Reaching the limit is no error here; a longer
    // file is cut and then fails the digest comparison.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limits.file_bytes - total));
    auto n = (*resp)->Read(buf.data(), want);
    if (!n) {
      copy_err = n.error();
      break;
    }
    if (*n == 0) break;
    size_t off = 0;
    // write may take fewer bytes than offered, so the rest is offered again from off; an
    // interrupted call is simply repeated.
    while (off < *n) {
      ssize_t w = ::write(file.fd, buf.data() + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        copy_err = base::ErrnoError("write", part, errno);
        break;
      }
      off += static_cast<size_t>(w);
    }
    if (!copy_err) md.Update(buf.data(), *n);
    total += *n;
  }
  (*resp)->Close();
  int rc = ::close(file.fd);
  // errno is kept before later calls can change it, since a delayed write error may show only at
  // close.
  int close_errno = errno;
  // Without this reset FileCloser would close the number a second time, when another thread may
  // already own it.
  file.fd = -1;
  if (copy_err || rc != 0) {
    ::unlink(part.c_str());
    return base::Fail(copy_err ? copy_err : base::ErrnoError("close", part, close_errno));
  }
  if (base::Hex(md.Final()) != it->second) {
    ::unlink(part.c_str());
    return base::Fail(
        base::WrapMsg(ErrChecksumMismatch(), fmt::format("{}: {}", ErrChecksumMismatch().Message(), name)));
  }
  // Within one folder the rename replaces an older target in a single step, so the final name
  // never shows a half-written file.
  if (::rename(part.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(part.c_str());
    return base::Fail(base::ErrnoError("rename", part, e));
  }
  return target;
}

}  // namespace luram::update
