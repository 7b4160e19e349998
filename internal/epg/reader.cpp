/*
 * Implements the pull chain: a Read on the outer reader asks the inner one for bytes only when its
 * own buffer has none to give. Readers may return fewer bytes than asked, so callers loop until 0.
 * Those that buffer or decode deliver the bytes they already hold before they report an error from
 * further in. GzipReader is built in two steps: Open parses the first header and keeps whatever
 * data came out with it, and Read hands that out before it inflates more.
 */
#include "internal/epg/reader.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

namespace luram::epg {

base::Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

base::Result<size_t> LimitReader::Read(char* buf, size_t n) {
  if (left_ == 0 || n == 0) return size_t{0};
  // Capping the request keeps inner from being read past the limit: with 4 left and reads of 3,
  // the calls return 3, 1, then 0.
  if (n > left_) n = static_cast<size_t>(left_);
  auto r = inner_->Read(buf, n);
  if (r) left_ -= *r;
  return r;
}

base::Result<size_t> ContextReader::Read(char* buf, size_t n) {
  // Checked once per call, before inner is asked; a read already under way is not interrupted from
  // here.
  if (base::Error err = ctx_.Err()) return base::Fail(err);
  return inner_->Read(buf, n);
}

BufReader::BufReader(Reader* inner, size_t size) : inner_(inner), buf_(std::max<size_t>(size, 16)) {}

// Moves the unread bytes to the front to make room, so a view from an earlier Peek is invalid
// after the next Peek or Read. An error is only stored here; Read reports it once the buffered
// bytes are used up.
std::string_view BufReader::Peek(size_t n) {
  n = std::min(n, buf_.size());
  if (end_ - pos_ < n && !done_) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    while (end_ < n && !done_) {
      auto r = inner_->Read(buf_.data() + end_, buf_.size() - end_);
      if (!r) {
        err_ = r.error();
        done_ = true;
      } else if (*r == 0) {
        done_ = true;
      } else {
        end_ += *r;
      }
    }
  }
  return std::string_view(buf_.data() + pos_, std::min(n, end_ - pos_));
}

base::Result<size_t> BufReader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (pos_ == end_) {
    if (done_) {
      if (err_) return base::Fail(err_);
      return size_t{0};
    }
    // A large read bypasses the buffer.
    if (n >= buf_.size()) return inner_->Read(buf, n);
    pos_ = end_ = 0;
    auto r = inner_->Read(buf_.data(), buf_.size());
    if (!r) {
      err_ = r.error();
      done_ = true;
      return base::Fail(err_);
    }
    if (*r == 0) {
      done_ = true;
      return size_t{0};
    }
    end_ = *r;
  }
  size_t k = std::min(n, end_ - pos_);
  std::memcpy(buf, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

base::Result<size_t> PrefixReader::Read(char* buf, size_t n) {
  if (pos_ < head_.size()) {
    size_t k = std::min(n, head_.size() - pos_);
    std::memcpy(buf, head_.data() + pos_, k);
    pos_ += k;
    // The swap frees the memory of head_, which clear() would keep. With both size and pos_ at 0,
    // later reads go straight to rest_.
    if (pos_ == head_.size()) std::string().swap(head_), pos_ = 0;
    return k;
  }
  return rest_->Read(buf, n);
}

base::Result<size_t> Latin1Reader::Read(char* buf, size_t n) {
  size_t out = 0;
  if (n == 0) return out;
  if (held_ >= 0) {
    buf[out++] = static_cast<char>(held_);
    held_ = -1;
  }
  while (out < n) {
    if (pos_ == end_) {
      // Pull more only when nothing was produced yet: a reader that has
      // something to give does not block for more.
      if (out > 0 || done_) break;
      auto r = inner_->Read(in_, sizeof in_);
      if (!r || *r == 0) {
        done_ = true;
        if (!r) err_ = r.error();
        break;
      }
      pos_ = 0;
      end_ = *r;
    }
    unsigned char b = static_cast<unsigned char>(in_[pos_++]);
    if (b < 0x80) {
      buf[out++] = static_cast<char>(b);
      continue;
    }
    // 0xE9 gives 0xC0 | 3 = 0xC3 and then 0x80 | 0x29 = 0xA9. If only the first byte fits, the
    // second waits in held_, so even reads of one byte make progress.
    buf[out++] = static_cast<char>(0xC0 | (b >> 6));
    char second = static_cast<char>(0x80 | (b & 0x3F));
    if (out < n) {
      buf[out++] = second;
    } else {
      held_ = static_cast<unsigned char>(second);
    }
  }
  if (out == 0 && err_) return base::Fail(err_);
  return out;
}

// ---- gzip

namespace {
constexpr size_t kGzipInput = 64 * 1024;
constexpr size_t kGzipStage = 16 * 1024;
}  // namespace

struct GzipReader::State {
  // zlib keeps pointers into this struct (head, in), so it lives on the heap and must not move
  // while the decoder runs.
  z_stream z{};
  gz_header head{};
  bool inited = false;
  std::vector<unsigned char> in = std::vector<unsigned char>(kGzipInput);
  bool in_eof = false;
  // The last inflate call ended a member; Read then has to look for another one before it inflates
  // again.
  bool member_end = false;
  bool finished = false;
  base::Error err;
  // What Open inflated while it read the header.
  std::vector<char> staged;
  size_t staged_pos = 0;
};

GzipReader::GzipReader(Reader* inner) : inner_(inner), s_(std::make_unique<State>()) {}

GzipReader::~GzipReader() {
  if (s_->inited) inflateEnd(&s_->z);
}

// Slides the unused input to the front and appends one read from inner. Call it only with room
// left in the buffer: a zero-length read would be taken for the end. At the end it succeeds
// without adding anything, so callers check avail_in themselves.
base::Error GzipReader::FillInput() {
  State& s = *s_;
  if (s.in_eof) return {};
  if (s.z.avail_in > 0 && s.z.next_in != s.in.data()) {
    std::memmove(s.in.data(), s.z.next_in, s.z.avail_in);
  }
  s.z.next_in = s.in.data();
  auto r = inner_->Read(reinterpret_cast<char*>(s.in.data()) + s.z.avail_in, s.in.size() - s.z.avail_in);
  if (!r) return r.error();
  if (*r == 0) s.in_eof = true;
  s.z.avail_in += static_cast<uInt>(*r);
  return {};
}

base::Result<std::unique_ptr<GzipReader>> GzipReader::Open(Reader* inner) {
  std::unique_ptr<GzipReader> g(new GzipReader(inner));
  State& s = *g->s_;
  if (inflateInit2(&s.z, 16 + MAX_WBITS) != Z_OK) return base::Fail(base::Errorf("gzip: cannot start the decoder"));
  s.inited = true;
  s.z.next_in = s.in.data();
  s.z.avail_in = 0;
  if (inflateGetHeader(&s.z, &s.head) != Z_OK) return base::Fail(base::Errorf("gzip: cannot start the decoder"));
  s.staged.resize(kGzipStage);
  size_t used = 0;
  // One inflate call can finish the header and go on into the data, which is why output space is
  // offered even here. Input that ends first, such as the two magic bytes alone, is an invalid
  // header.
  while (s.head.done == 0) {
    if (s.z.avail_in == 0) {
      if (base::Error err = g->FillInput()) return base::Fail(base::Wrap(err, "gzip"));
      if (s.z.avail_in == 0) return base::Fail(base::Errorf("gzip: invalid header"));
    }
    if (used == s.staged.size()) break;  // the header is done once data comes out
    s.z.next_out = reinterpret_cast<Bytef*>(s.staged.data() + used);
    s.z.avail_out = static_cast<uInt>(s.staged.size() - used);
    int rc = inflate(&s.z, Z_NO_FLUSH);
    used = s.staged.size() - s.z.avail_out;
    if (rc == Z_STREAM_END) {
      s.member_end = true;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      // zlib marks a header it rejected with -1, not 0.
      if (s.head.done != 1) return base::Fail(base::Errorf("gzip: invalid header"));
      // Bad data right behind a good header: what came out is still read.
      s.err = base::Errorf("gzip: {}", s.z.msg ? s.z.msg : "corrupt data");
      break;
    }
  }
  s.staged.resize(used);
  return g;
}

base::Result<size_t> GzipReader::Read(char* buf, size_t n) {
  State& s = *s_;
  if (n == 0) return size_t{0};
  // Staged bytes come first, ahead of err and member_end: Open may have met the end of a short
  // member or bad data after producing them.
  if (s.staged_pos < s.staged.size()) {
    size_t k = std::min(n, s.staged.size() - s.staged_pos);
    std::memcpy(buf, s.staged.data() + s.staged_pos, k);
    s.staged_pos += k;
    if (s.staged_pos == s.staged.size()) std::vector<char>().swap(s.staged), s.staged_pos = 0;
    return k;
  }
  if (s.err) return base::Fail(s.err);
  if (s.finished) return size_t{0};
  for (;;) {
    if (s.member_end) {
      // Another member may follow; anything else after a whole member is
      // trailing padding and ends the data.
      while (s.z.avail_in < 2 && !s.in_eof) {
        if (base::Error err = FillInput()) return base::Fail(s.err = base::Wrap(err, "gzip"));
      }
      if (s.z.avail_in < 2 || s.z.next_in[0] != 0x1f || s.z.next_in[1] != 0x8b) {
        s.finished = true;
        return size_t{0};
      }
      // Resets the decoder but leaves next_in and avail_in alone, so the next member starts at the
      // bytes just checked.
      if (inflateReset(&s.z) != Z_OK) return base::Fail(s.err = base::Errorf("gzip: cannot restart the decoder"));
      s.member_end = false;
    }
    if (s.z.avail_in == 0) {
      if (base::Error err = FillInput()) return base::Fail(s.err = base::Wrap(err, "gzip"));
      if (s.z.avail_in == 0) return base::Fail(s.err = base::Errorf("gzip: unexpected end of data"));
    }
    s.z.next_out = reinterpret_cast<Bytef*>(buf);
    // avail_out is a uInt, narrower than size_t on 64-bit platforms, so one call is capped at 1
    // GiB; produced is counted from the same cap.
    s.z.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    int rc = inflate(&s.z, Z_NO_FLUSH);
    size_t produced = std::min<size_t>(n, 1u << 30) - s.z.avail_out;
    if (rc == Z_STREAM_END) {
      s.member_end = true;
      if (produced > 0) return produced;
      // An empty member yields no bytes, and returning 0 would tell the caller that the data is
      // over.
      continue;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
      if (produced > 0) return produced;
      if (rc == Z_BUF_ERROR && s.in_eof && s.z.avail_in == 0) {
        return base::Fail(s.err = base::Errorf("gzip: unexpected end of data"));
      }
      continue;
    }
    std::string why = s.z.msg ? s.z.msg : "corrupt data";
    return base::Fail(s.err = base::Errorf("gzip: {}", why));
  }
}

}  // namespace luram::epg
