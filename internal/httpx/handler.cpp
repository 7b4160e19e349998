/*
 * Carries the transport-independent side of request handling: path cleaning, query decoding, body
 * limits and short plain-text replies. The ServerRequest constructor derives the decoded path and
 * the raw query once, while parameters are decoded again on each lookup. Body bytes come from the
 * transport's ReadBodyRaw through ReadBody, which counts them against a limit that LimitBody
 * lowers, and go on to ReadAllBody or the handler. Shared error values tell why a read failed, and
 * BodyErrorStatus turns them into a reply status.
 */
#include "internal/httpx/handler.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <boost/beast/http/status.hpp>

#include "internal/base/text.h"

namespace luram::httpx {

// The function-local static is built once, on the first call, even when tasks race for it, so
// callers share one object and may keep the reference. The other Err functions work the same way.
const base::Error& ErrBodyTooLarge() {
  static const base::Error e = base::Error::New("http: request body too large");
  return e;
}

const base::Error& ErrMalformedBody() {
  static const base::Error e = base::Error::New("http: malformed request body");
  return e;
}

const base::Error& ErrBodyTooSlow() {
  static const base::Error e = base::Error::New("http: request body too slow");
  return e;
}

const base::Error& ErrBodyCut() {
  static const base::Error e = base::Error::New("http: request body cut short");
  return e;
}

int BodyErrorStatus(const base::Error& err) {
  if (base::Is(err, ErrBodyTooLarge())) return 413;
  if (base::Is(err, ErrMalformedBody()) || base::Is(err, ErrBodyCut())) return 400;
  if (base::Is(err, ErrBodyTooSlow())) return 408;
  return 0;
}

// Groups errors differently from BodyErrorStatus: ErrBodyCut shares status 400 with
// ErrMalformedBody there, but only ErrBodyCut counts here.
bool BodyCut(const base::Error& err) { return base::Is(err, ErrBodyTooSlow()) || base::Is(err, ErrBodyCut()); }

const base::Error& ErrHijackUnsupported() {
  static const base::Error e = base::Error::New("hijack unsupported");
  return e;
}

// Keeps a stack of views into p and joins it at the end: "/a//b/../c/" pushes a and b, pops b,
// pushes c and gives "/a/c/".
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> segs;
  size_t i = 0;
  // The bound includes p.size(), so the segment after a final slash is visited too; it is empty
  // and dropped.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view s = p.substr(i, j - i);
    if (s == "..") {
      // A ".." with nothing left to pop is ignored, which keeps the result at or below the root.
      if (!segs.empty()) segs.pop_back();
    } else if (!s.empty() && s != ".") {
      segs.push_back(s);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) {
    out.push_back('/');
    out.append(s);
  }
  // A final "." or ".." names a directory, so "/a/b/.." becomes "/a/" just as "/a/" stays "/a/".
  bool trailing = !p.empty() && (p.back() == '/' || p.ends_with("/.") || p.ends_with("/.."));
  if (out.empty() || trailing) out.push_back('/');
  return out;
}

base::Error ServerRequest::CheckTarget(std::string_view target) {
  if (target.empty() || target[0] != '/') return base::Errorf("malformed request target");
  // Splits and decodes exactly as the constructor does, so a target accepted here never meets its
  // "/" fallback. Escapes in the query are not checked.
  std::string_view path = target.substr(0, target.find('?'));
  auto decoded = base::PercentDecode(path, false);
  if (!decoded || decoded->find('\0') != std::string::npos) {
    return base::Errorf("malformed request target");
  }
  return {};
}

ServerRequest::ServerRequest(Init init)
    : method_(std::move(init.method)),
      target_(std::move(init.target)),
      proto_(std::move(init.proto)),
      headers_(std::move(init.headers)),
      content_length_(init.content_length),
      remote_addr_(std::move(init.remote_addr)),
      local_addr_(std::move(init.local_addr)),
      tls_(init.tls),
      context_(std::move(init.context)) {
  // Views the member, since init.target has already been moved from.
  std::string_view t = target_;
  size_t q = t.find('?');
  if (q != std::string_view::npos) raw_query_ = std::string(t.substr(q + 1));
  // Decoding comes before cleaning, so an escaped "%2e%2e" is resolved like a plain "..".
  path_ = CleanPath(base::PercentDecode(t.substr(0, q), false).value_or("/"));
}

namespace {
// Calls fn(key, value) for each member until it returns true; a member
// with a broken escape is handed to bad, which says whether to go on.
template <typename Fn, typename Bad>
void EachQuery(std::string_view q, Fn fn, Bad bad) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    // Splitting on "&" and "=" precedes decoding, so an escaped "%26" or "%3D" stays part of its
    // key or value.
    std::string_view kv = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    auto k = base::PercentDecode(kv.substr(0, eq), true);
    auto v = eq == std::string_view::npos ? std::string() : base::PercentDecode(kv.substr(eq + 1), true);
    if (!k || !v) {
      if (bad(kv)) continue;
      return;
    }
    // Both strings die with this iteration, so fn may move from them.
    if (fn(*k, *v)) return;
  }
}

template <typename Fn>
void EachQuery(std::string_view q, Fn fn) {
  EachQuery(q, fn, [](std::string_view) { return true; });
}
}  // namespace

base::Result<QueryMembers> ParseQuery(std::string_view raw_query) {
  QueryMembers out;
  bool broken = false;
  // The first callback returns false to keep collecting; the second sets broken and returns its
  // negation, false, which ends the walk at the first bad escape.
  EachQuery(
      raw_query,
      [&](std::string& k, std::string& v) {
        out.emplace_back(std::move(k), std::move(v));
        return false;
      },
      [&](std::string_view) { return !(broken = true); });
  if (broken) return base::Fail(base::Errorf("bad escape in query"));
  return out;
}

std::string ServerRequest::Query(std::string_view name) const {
  std::string out;
  EachQuery(raw_query_, [&](const std::string& k, std::string& v) {
    if (k != name) return false;
    out = std::move(v);
    return true;
  });
  return out;
}

bool ServerRequest::HasQuery(std::string_view name) const {
  bool found = false;
  // The assignment's value is also the stop signal. Unlike Query, this tells "a=" from an absent
  // a.
  EachQuery(raw_query_, [&](const std::string& k, std::string&) { return found = k == name; });
  return found;
}

std::string ServerRequest::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return "";
}

void ServerRequest::SetPathValue(std::string name, std::string value) {
  // Overwriting in place keeps names unique, so PathValue's first match is the only one.
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

base::Result<size_t> ServerRequest::ReadBody(char* buf, size_t n) {
  // A zero n also returns 0 but leaves body_done_ unset, so it does not mark the end.
  if (body_done_ || n == 0) return size_t{0};
  if (too_large_) return base::Fail(ErrBodyTooLarge());
  // A declared length over the limit fails before a byte is invited.
  if (content_length_ >= 0 && content_length_ > limit_) {
    too_large_ = true;
    return base::Fail(ErrBodyTooLarge());
  }
  // Never negative, because read_ stays at or below limit_.
  int64_t room = limit_ - read_;
  // One byte past the limit tells a body that ends there from a longer one;
  // a body without a limit has no byte past it.
  const int64_t invite = room < std::numeric_limits<int64_t>::max() ? room + 1 : room;
  // With limit 10, 8 bytes read and n 8192, room is 2 and want is 3. Capping n at INT64_MAX first
  // keeps the signed cast from going negative.
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(std::min<size_t>(n, INT64_MAX)), invite));
  auto r = ReadBodyRaw(buf, want);
  if (!r) return r;
  if (*r == 0) {
    body_done_ = true;
    return size_t{0};
  }
  // The extra byte arrived, so the whole chunk is refused, including the part within the limit,
  // and too_large_ makes later reads fail too.
  if (static_cast<int64_t>(*r) > room) {
    too_large_ = true;
    return base::Fail(ErrBodyTooLarge());
  }
  read_ += static_cast<int64_t>(*r);
  return r;
}

base::Result<std::string> ServerRequest::ReadAllBody(int64_t limit) {
  // The limit counts from what was already read, and a lower one set earlier still wins.
  LimitBody(limit);
  std::string out;
  char buf[8192];
  for (;;) {
    auto r = ReadBody(buf, sizeof buf);
    if (!r) return base::Fail(r.error());
    if (*r == 0) return out;
    out.append(buf, *r);
  }
}

void ServerRequest::LimitBody(int64_t max) {
  if (max < 0) max = 0;
  // limit_ is a total from the body's start: after 100 bytes, a max of 50 sets 150, and a later
  // max of 500 leaves it there.
  limit_ = std::min(limit_, read_ + max);
}

base::Result<std::unique_ptr<netx::Conn>> ResponseWriter::Hijack() { return base::Fail(ErrHijackUnsupported()); }

Handler WithBodyLimit(int64_t max, Handler h) {
  return [max, h = std::move(h)](ResponseWriter& w, ServerRequest& r) {
    r.LimitBody(max);
    h(w, r);
  };
}

void PlainError(ResponseWriter& w, int status, std::string_view text) {
  // Fields must be set before WriteHeader, as later ones are not sent.
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w) { PlainError(w, 404, "404 page not found"); }

bool IsLocalSurface(const ServerRequest& r) {
  netx::Marks m = netx::MarksOf(r.context());
  // Either mark rules the request out whatever its peer address, so a Context given to set_context
  // must keep the marks.
  if (m.direct || m.relayed) return false;
  return r.remote_addr().IsLoopback();
}

std::string_view StatusText(int status) {
  // Also keeps a negative status from turning into a huge unsigned value in the cast below.
  if (status < 100 || status > 999) return "";
  const auto known = boost::beast::http::int_to_status(static_cast<unsigned>(status));
  // Beast has a placeholder phrase for unknown codes, so they are answered here with "" instead.
  if (known == boost::beast::http::status::unknown) return "";
  const auto reason = boost::beast::http::obsolete_reason(known);
  return {reason.data(), reason.size()};
}

}  // namespace luram::httpx
