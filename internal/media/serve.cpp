#include "internal/media/serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string>

#include <openssl/evp.h>

#include "internal/base/sync.h"
#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/httpx/client.h"
#include "internal/httpx/server.h"

namespace luram::media {

namespace {

// One read's worth: a body is copied through this, never a whole part.
constexpr int64_t kCopyBuffer = 64 * 1024;
// A seek this far past the written bytes is a jump to the live edge.
constexpr int64_t kFarSeek = 8 * 1024 * 1024;
constexpr int64_t kLiveEdge = 2 * 1024 * 1024;
constexpr int64_t kPacket = 188;
// Stands for "no part file could be examined" in the entity-tag text.
constexpr int64_t kNoModTime = 0;

// A part file ended before the size its source reported.
const base::Error& ErrShortPart() {
  static const base::Error e = base::Error::New("unexpected EOF");
  return e;
}

struct Range {
  int64_t start = 0;
  int64_t end = 0;  // -1: open
  bool ranged = false;
  bool valid = false;
};

std::optional<int64_t> Decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// One range of a "bytes=" list, checked against size.
Range ParseOne(std::string_view spec, int64_t size) {
  spec = base::TrimSpace(spec);
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view first = spec.substr(0, dash);
  std::string_view last = spec.substr(dash + 1);
  if (!first.empty()) {
    std::optional<int64_t> start = Decimal(first);
    if (!start || *start < 0) return {};
    if (!last.empty()) {
      std::optional<int64_t> end = Decimal(last);
      if (!end || *end < *start || *start >= size) return {};
      return {*start, std::min(*end, size - 1), true, true};
    }
    if (*start > size) return {};
    return {*start, -1, true, true};
  }
  std::optional<int64_t> n = Decimal(last);
  if (!n || *n <= 0 || size <= 0) return {};
  return {size - std::min(size, *n), size - 1, true, true};
}

// Several ranges are answered with the first that can be satisfied; the
// request is unsatisfiable only when none can.
Range ParseRange(std::string_view header, int64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return {0, -1, false, true};
  std::string_view list = header.substr(kUnit.size());
  Range first_valid;  // an open range from the very end: it may still grow
  for (;;) {
    size_t comma = list.find(',');
    Range rg = ParseOne(list.substr(0, comma), size);
    if (rg.valid && rg.start < size) return rg;
    if (rg.valid && !first_valid.valid) first_valid = rg;
    if (comma == std::string_view::npos) return first_valid;
    list = list.substr(comma + 1);
  }
}

struct Copied {
  int64_t bytes = 0;
  base::Error err;
};

// Each part is opened for this copy only and read at an offset, so the
// writer may go on appending to it.
Copied CopyRange(httpx::ResponseWriter& w, const std::vector<Part>& parts, int64_t offset, int64_t count) {
  Copied out;
  std::unique_ptr<char[]> buf;
  int64_t at = 0;
  for (const Part& p : parts) {
    if (count <= 0) break;
    int64_t size = std::max<int64_t>(p.size, 0);
    int64_t part_end = at + size;
    if (part_end <= offset) {
      at = part_end;
      continue;
    }
    int64_t pos = std::max<int64_t>(offset - at, 0);
    int64_t want = std::min(count, size - pos);
    int fd = ::open(p.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      out.err = base::ErrnoError("open", p.path, errno);
      return out;
    }
    if (!buf) buf = std::make_unique<char[]>(kCopyBuffer);
    while (want > 0) {
      ssize_t r = ::pread(fd, buf.get(), static_cast<size_t>(std::min(want, kCopyBuffer)), pos);
      if (r < 0) {
        if (errno == EINTR) continue;
        out.err = base::ErrnoError("read", p.path, errno);
        break;
      }
      if (r == 0) {
        out.err = ErrShortPart();
        break;
      }
      if (base::Error err = w.Write(std::string_view(buf.get(), static_cast<size_t>(r)))) {
        out.err = err;
        break;
      }
      pos += r;
      want -= r;
      offset += r;
      count -= r;
      out.bytes += r;
    }
    ::close(fd);
    if (out.err) return out;
    at = part_end;
  }
  return out;
}

// A finished part is offered only as far as its file reaches: a length
// promised beyond it would end the body short, after a 200 that claimed it.
// Something other than a regular file in a part's place has no size to go
// by: its read decides, and a failed read ends the body short as any
// read error does.
void ClampToFiles(std::vector<Part>& parts) {
  for (Part& p : parts) {
    struct stat st {};
    if (::stat(p.path.c_str(), &st) != 0) {
      p.size = 0;
    } else if (S_ISREG(st.st_mode)) {
      p.size = std::min<int64_t>(p.size, st.st_size);
    }
  }
}

int64_t TotalOf(const std::vector<Part>& parts) {
  int64_t total = 0;
  for (const Part& p : parts) total += std::max<int64_t>(p.size, 0);
  return total;
}

// The open-ended copy of a growing recording, from `from` up to `until`
// (-1: no limit).
void FollowUntil(httpx::ResponseWriter& w, httpx::ServerRequest& r, Source& src, int64_t from, int64_t until,
                 const ServeOptions& opts) {
  const base::Context& ctx = r.context();
  int idle = 0;
  for (;;) {
    if (ctx.Err()) return;
    auto view = src.Parts(ctx);
    if (!view) return;
    int64_t available = TotalOf(view->parts);
    if (until >= 0) {
      if (from >= until) return;
      available = std::min(available, until);
    }
    if (from < available) {
      Copied c = CopyRange(w, view->parts, from, available - from);
      base::Error flushed = w.Flush();
      if (c.err && !base::Is(c.err, ErrShortPart())) return;
      if (flushed) return;
      from += c.bytes;
      if (c.bytes > 0) {
        idle = 0;
        continue;
      }
      // A part file shorter than its reported size brought nothing: such a
      // look is paced and counted like any other look without new bytes, so
      // that it neither spins nor lasts for ever.
    }
    if (!view->growing) return;
    if (++idle > opts.max_idle_polls) return;
    if (!base::SleepFor(ctx, opts.poll)) return;
  }
}

struct Validators {
  std::string etag;
  std::optional<int64_t> modified;  // whole seconds since 1970
};

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Validators ValidatorsOf(const std::vector<Part>& parts, int64_t total) {
  std::string text = std::to_string(total);
  std::optional<int64_t> newest_ns;
  for (const Part& p : parts) {
    text += "|" + BaseName(p.path) + ":" + std::to_string(p.size);
    struct stat st {};
    if (::stat(p.path.c_str(), &st) != 0) continue;
    int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (!newest_ns || ns > *newest_ns) newest_ns = ns;
  }
  text += "|" + std::to_string(newest_ns.value_or(kNoModTime));

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  Validators v;
  v.etag = "\"" + base::Hex(std::string_view(reinterpret_cast<char*>(digest), std::min(len, 12u))) + "\"";
  if (newest_ns) {
    int64_t sec = *newest_ns / 1'000'000'000;
    if (*newest_ns < 0 && *newest_ns % 1'000'000'000 != 0) --sec;
    v.modified = sec;
  }
  return v;
}

void Unsatisfiable(httpx::ResponseWriter& w, int64_t size, std::string_view text) {
  w.header().Set("Content-Range", "bytes */" + std::to_string(size));
  httpx::PlainError(w, 416, text);
}

std::string Span(int64_t first, int64_t last, std::string_view total) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::string(total);
}

// The head of a body of `size` bytes whose length is declared up front:
// the whole, or rg's span of it. The span's last offset, or nullopt when 416
// was answered instead: an open range from the very end would declare an
// empty span ("bytes 1000-999/1000").
std::optional<int64_t> FixedLengthHead(httpx::ResponseWriter& w, const Range& rg, int64_t size) {
  if (rg.ranged && rg.start >= size) {
    Unsatisfiable(w, size, "range not satisfiable");
    return std::nullopt;
  }
  int64_t last = rg.end >= 0 ? rg.end : size - 1;
  w.header().Set("Content-Length", std::to_string(last - rg.start + 1));
  if (rg.ranged) {
    w.header().Set("Content-Range", Span(rg.start, last, std::to_string(size)));
    w.WriteHeader(206);
  } else {
    w.WriteHeader(200);
  }
  return last;
}

// A growing recording offered at its estimated final size; view is the
// look Serve took, of which `written` bytes are on disk.
void ServeEstimated(httpx::ResponseWriter& w, httpx::ServerRequest& r, Source& src, const PartsView& view,
                    int64_t written, int64_t estimate, const ServeOptions& opts) {
  const bool head = r.method() == "HEAD";
  Range rg = ParseRange(r.headers().Get("Range"), estimate);
  if (!rg.valid) return Unsatisfiable(w, estimate, "range not satisfiable");
  if (rg.ranged && rg.start > written + kFarSeek) {
    int64_t edge = std::min(written, kLiveEdge);
    edge -= edge % kPacket;
    // Never more than asked for: the range's own length caps the answer.
    int64_t n = std::min(edge, estimate - rg.start);
    if (rg.end >= 0) n = std::min(n, rg.end - rg.start + 1);
    if (n <= 0) return Unsatisfiable(w, estimate, "not recorded yet");
    w.header().Set("Content-Length", std::to_string(n));
    w.header().Set("Content-Range", Span(rg.start, rg.start + n - 1, std::to_string(estimate)));
    w.WriteHeader(206);
    // The live edge from its first whole packet, labelled as the position
    // asked for.
    if (!head) (void)CopyRange(w, view.parts, written - edge, n);
    return;
  }
  std::optional<int64_t> last = FixedLengthHead(w, rg, estimate);
  if (!last || head) return;
  if (w.Flush()) return;
  FollowUntil(w, r, src, rg.start, *last + 1, opts);
}

}  // namespace

void Serve(httpx::ResponseWriter& w, httpx::ServerRequest& r, Source& src, std::string_view file_name) {
  Serve(w, r, src, file_name, ServeOptions{});
}

void Serve(httpx::ResponseWriter& w, httpx::ServerRequest& r, Source& src, std::string_view file_name,
           const ServeOptions& opts) {
  const bool head = r.method() == "HEAD";
  auto view = src.Parts(r.context());
  if (!view) return httpx::PlainError(w, 404, "media unavailable");
  if (!view->growing) ClampToFiles(view->parts);
  const int64_t total = TotalOf(view->parts);
  httpx::Headers& h = w.header();
  h.Set("Content-Type", "video/mp2t");
  h.Set("Accept-Ranges", "bytes");
  if (!file_name.empty()) h.Set("Content-Disposition", "inline; filename=" + base::Quote(file_name));

  if (view->growing) {
    // Following the growth could last the whole recording: a server that
    // stops does not wait for it.
    httpx::EndOnShutdown(r.context());
    h.Set("X-Luram-Growing", "1");
    h.Set("Cache-Control", "no-store");
    if (auto* est = dynamic_cast<Estimator*>(&src)) {
      int64_t estimate = est->EstimatedTotal(r.context(), total);
      if (estimate > total) return ServeEstimated(w, r, src, *view, total, estimate, opts);
    }
  }

  std::string range = r.headers().Get("Range");
  if (!view->growing) {
    Validators v = ValidatorsOf(view->parts, total);
    h.Set("ETag", v.etag);
    std::string modified = v.modified ? httpx::FormatHTTPDate(*v.modified) : "";
    if (v.modified) h.Set("Last-Modified", modified);
    std::string if_range(base::TrimSpace(r.headers().Get("If-Range")));
    if (!if_range.empty() && !range.empty()) {
      bool honoured = if_range == v.etag || (v.modified && if_range == modified);
      if (!honoured) range.clear();
    }
  }

  Range rg = ParseRange(range, total);
  if (!rg.valid) return Unsatisfiable(w, total, "range not satisfiable");

  if (view->growing && rg.end < 0) {
    h.Set("Content-Range", Span(rg.start, std::max(rg.start, total - 1), "*"));
    w.WriteHeader(rg.ranged ? 206 : 200);
    if (head) return;
    // The status goes out now, not with the first new bytes.
    if (w.Flush()) return;
    FollowUntil(w, r, src, rg.start, -1, opts);
    return;
  }

  if (total > 0) {
    std::optional<int64_t> last = FixedLengthHead(w, rg, total);
    // A failed copy leaves the body short of its length, which ends the
    // connection: the status line is gone, there is nothing else to say.
    if (last && !head) (void)CopyRange(w, view->parts, rg.start, *last - rg.start + 1);
    return;
  }

  h.Set("Content-Length", "0");
  w.WriteHeader(200);
}

}  // namespace luram::media
