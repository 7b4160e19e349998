#include "internal/httpx/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include <curl/curl.h>

#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/httpx/url.h"
#include "internal/netx/lookup.h"

namespace luram::httpx {
namespace {

using Clock = std::chrono::steady_clock;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

base::Error Fail(FailureKind kind, std::string text) { return base::Make(TransportError{kind, std::move(text)}); }

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The text of a URL parse failure, without the URL: it may carry credentials.
std::string ParseFailure(CURLUcode rc) { return fmt::format("invalid URL: {}", curl_url_strerror(rc)); }

std::string CanonicalIP(const std::string& ip) {
  in6_addr a6{};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    char out[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a6.s6_addr[12], out, sizeof out);
    return out;
  }
  return ip;
}

// "scheme://host:port" with the scheme's default port filled in: the unit
// that connections are kept for and that credentials belong to. "" when the
// URL does not parse.
std::string OriginOf(const std::string& url) {
  Url u;
  if (u.Set(url) != CURLUE_OK) return "";
  std::string scheme = u.Get(CURLUPART_SCHEME);
  std::string host = u.Get(CURLUPART_HOST);
  std::string port = u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty()) return "";
  for (char& c : scheme) c = Lower(c);
  for (char& c : host) c = Lower(c);
  return scheme + "://" + host + ":" + port;
}

constexpr const char* kCredentialHeaders[] = {"Authorization", "Cookie"};

constexpr long kReceiveBuffer = static_cast<long>(kReceiveSize);

bool IsRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace

std::optional<int64_t> ParseHTTPDate(std::string_view s) {
  // curl_getdate reads a C string: an embedded NUL would cut the text short.
  if (s.empty() || s.size() > 64 || s.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(s);
  time_t t = curl_getdate(text.c_str(), nullptr);
  if (t == -1) return std::nullopt;
  // libcurl also takes other zones, other layouts and days past the month's
  // end (rolled into the next): keep only what one of the three forms of the
  // instant it read spells, the day's name aside.
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  size_t comma = s.find(',');
  std::string_view after =
      comma != std::string_view::npos ? s.substr(comma) : s.substr(std::min(s.find(' '), s.size()));
  for (const char* form : {", %d %b %Y %H:%M:%S GMT", ", %d-%b-%y %H:%M:%S GMT", " %b %e %H:%M:%S %Y",
                           " %b %-d %H:%M:%S %Y", " %b %d %H:%M:%S %Y"}) {
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, form, &tm);
    if (n != 0 && after == std::string_view(buf, n)) return static_cast<int64_t>(t);
  }
  return std::nullopt;
}

base::Duration ParseRetryAfter(std::string_view text, base::Time now, base::Duration cap) {
  using std::chrono::seconds;
  text = base::TrimSpace(text);
  if (text.empty() || cap <= base::Duration::zero()) return base::Duration::zero();
  const int64_t cap_s = std::chrono::floor<seconds>(cap).count();
  std::string_view digits = text;
  const bool negative = digits.front() == '-';
  if (negative || digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Stop at the cap, before the number can overflow.
    int64_t secs = 0;
    for (char c : digits) {
      secs = secs * 10 + (c - '0');
      if (secs >= cap_s) {
        secs = cap_s;
        break;
      }
    }
    return seconds(negative ? -secs : secs);
  }
  std::optional<int64_t> when = ParseHTTPDate(text);
  if (!when) return base::Duration::zero();
  // The wait in whole seconds, clamped to the cap, and only then in the
  // clock's nanoseconds: a date centuries away from the clock (either way)
  // does not fit them.
  const auto now_s = std::chrono::floor<seconds>(now.time_since_epoch());
  int64_t ahead = 0;
  if (__builtin_sub_overflow(*when, now_s.count(), &ahead)) ahead = *when > now_s.count() ? cap_s : -cap_s;
  ahead = std::clamp(ahead, -cap_s, cap_s);
  return std::clamp<base::Duration>(seconds(ahead) - (now.time_since_epoch() - now_s), -cap, cap);
}

std::string FormatHTTPDate(int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool IsCredentialHeader(std::string_view name) {
  return std::any_of(std::begin(kCredentialHeaders), std::end(kCredentialHeaders),
                     [&](const char* c) { return EqualFold(name, c); });
}

bool CredentialsMayFollow(const std::string& from_url, const std::string& to_url) {
  std::string from = OriginOf(from_url);
  return !from.empty() && from == OriginOf(to_url);
}

std::string LookupName(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close != std::string_view::npos && (close + 1 == host.size() || host[close + 1] == ':')) {
      return std::string(host.substr(1, close - 1));
    }
    return std::string(host);
  }
  // One colon separates a port; more are a bare IPv6 address.
  size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return std::string(host.substr(0, colon));
  }
  return std::string(host);
}

LookupVerdict SystemLookup(const base::Context& ctx, const std::string& host) {
  // A port is no part of the name: getaddrinfo would call "tv.example:8080"
  // unknown without asking any server, whatever the resolver's state.
  const std::string name = LookupName(host);
  // The program's one bounded lookup: a hanging name service holds the
  // asker no longer than ctx, and no task of ours is left behind for it.
  auto ips = netx::LookupHost(ctx, name);
  if (ips) return LookupVerdict::kResolves;
  if (const auto* failed = base::As<netx::LookupError>(ips.error())) {
    if (failed->code == EAI_NONAME || failed->code == EAI_NODATA) return LookupVerdict::kNotFound;
  }
  return LookupVerdict::kFailing;
}

std::string SchemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string out;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && (i == 0 || !other)) return "";
    out += Lower(c);
  }
  return out;
}

base::Result<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  Url u;
  if (CURLUcode rc = u.Set(base); rc != CURLUE_OK) return base::Fail(base::Errorf(ParseFailure(rc)));
  if (CURLUcode rc = u.Set(ref); rc != CURLUE_OK) return base::Fail(base::Errorf(ParseFailure(rc)));
  std::string out = u.Get(CURLUPART_URL);
  if (out.empty()) return base::Fail(base::Errorf("invalid URL"));
  return out;
}

base::Result<std::string> PathOf(const std::string& url) {
  Url u;
  if (CURLUcode rc = u.Set(url); rc != CURLUE_OK) return base::Fail(base::Errorf(ParseFailure(rc)));
  std::string path = u.Get(CURLUPART_PATH);
  return path.empty() ? std::string("/") : path;
}

base::Result<std::string> HostPort(const std::string& url) {
  Url u;
  if (CURLUcode rc = u.Set(url); rc != CURLUE_OK) return base::Fail(base::Errorf(ParseFailure(rc)));
  std::string host = u.Get(CURLUPART_HOST);
  if (host.empty()) return base::Fail(base::Errorf("URL without host"));
  for (char& c : host) c = Lower(c);
  std::string port = u.Get(CURLUPART_PORT);
  return port.empty() ? host : host + ":" + port;
}

// A private connection cache: one multi handle, used by one transfer at a
// time. libcurl cannot share one connection cache between transfers running
// on several threads, so a client keeps a pool of these instead, each handed
// to one transfer and back.
struct CachedConnections {
  CURLM* multi = curl_multi_init();
  std::string origin;  // of the connection it may hold
  Clock::time_point idle_since;
  // The sockets opened for the current transfer that libcurl still holds
  // open. The close callback keeps this exact, so the connect timer never
  // reads a descriptor that libcurl has given back.
  std::vector<int> attempts;

  CachedConnections() {
    // One transfer at a time, so one idle connection is all it can reuse.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~CachedConnections() {
    if (multi) curl_multi_cleanup(multi);
  }
  CachedConnections(const CachedConnections&) = delete;
  CachedConnections& operator=(const CachedConnections&) = delete;

  // libcurl keeps these callbacks with each connection it makes, and may call
  // the close one long after the transfer that opened it: they point at the
  // cache, which outlives every connection in it.
  static curl_socket_t OnOpen(void* self, curlsocktype, curl_sockaddr* a) {
    int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    static_cast<CachedConnections*>(self)->attempts.push_back(fd);
    return fd;
  }
  static int OnClose(void* self, curl_socket_t fd) {
    std::erase(static_cast<CachedConnections*>(self)->attempts, fd);
    return ::close(fd);
  }
};

// The name cache and TLS sessions shared by every transfer of one client
// (libcurl supports sharing these across threads), and the pool of
// connection caches.
struct ClientShared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  const ClientOptions* opts = nullptr;

  std::mutex mu;
  std::vector<std::unique_ptr<CachedConnections>> idle;  // most recently used last

  explicit ClientShared(const ClientOptions* o) : opts(o) {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~ClientShared() {
    idle.clear();  // their connections use the share
    curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<ClientShared*>(p)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) { static_cast<ClientShared*>(p)->locks[data].unlock(); }

  // Moves the caches idle for longer than the idle timeout into out.
  void TakeExpiredLocked(Clock::time_point now, std::vector<std::unique_ptr<CachedConnections>>& out) {
    for (auto it = idle.begin(); it != idle.end();) {
      if (now - (*it)->idle_since >= opts->idle_timeout) {
        out.push_back(std::move(*it));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A cache for a transfer to origin: the most recently used one that may
  // hold a connection there, else a new one.
  std::unique_ptr<CachedConnections> Take(const std::string& origin) {
    std::vector<std::unique_ptr<CachedConnections>> expired;  // closed outside the lock
    std::unique_ptr<CachedConnections> got;
    {
      std::scoped_lock lock(mu);
      TakeExpiredLocked(Clock::now(), expired);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->origin == origin) {
          got = std::move(*it);
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    if (!got) got = std::make_unique<CachedConnections>();
    got->origin = origin;
    got->attempts.clear();
    return got;
  }

  // Takes a cache back after its transfer; beyond the idle limit per origin
  // it is closed.
  void Give(std::unique_ptr<CachedConnections> c) {
    std::vector<std::unique_ptr<CachedConnections>> closed;
    {
      std::scoped_lock lock(mu);
      auto now = Clock::now();
      TakeExpiredLocked(now, closed);
      int same = static_cast<int>(
          std::count_if(idle.begin(), idle.end(), [&](const auto& i) { return i->origin == c->origin; }));
      c->idle_since = now;
      if (same < std::max(1, opts->max_idle_connections)) {
        idle.push_back(std::move(c));
      } else {
        closed.push_back(std::move(c));
      }
    }
  }
};

struct Client::Shared : ClientShared {
  using ClientShared::ClientShared;
};

// One transfer, driven by whichever call of its owner needs progress.
struct Response::Transfer {
  const ClientOptions* opts = nullptr;
  ClientShared* shared = nullptr;
  std::unique_ptr<CachedConnections> cache;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;  // the cache's
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  std::string host;  // for the lookup verdict and error texts
  bool https = false;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  // When one of the sockets opened for this transfer was first seen
  // connected: libcurl stamps its connect time only once TLS is done as
  // well, so the TLS timer needs its own start.
  std::optional<Clock::time_point> tcp_connected_at;

  std::atomic<bool> canceled{false};
  base::Context ctx;
  base::Registration on_done;
  Clock::time_point start;

  // Filled by the header callback.
  int status = 0;
  std::string reason;
  Headers headers;
  bool headers_done = false;

  // The unread body.
  std::string buf;
  size_t off = 0;
  bool paused = false;
  // The buffer of the Read that drives libcurl, which the body goes into
  // directly while nothing is left unread.
  char* direct = nullptr;
  size_t direct_room = 0;
  size_t direct_got = 0;

  bool done = false;           // libcurl has finished (or we stopped it)
  CURLcode result = CURLE_OK;  // libcurl's verdict once done
  base::Error failure;         // the error the transfer ended with, once known
  FailureKind abort_kind = FailureKind::kTransfer;
  bool aborted = false;  // a timer or the Context stopped it

  ~Transfer() {
    on_done.Reset();
    // Removing an unfinished transfer closes its connection; a finished one
    // leaves it in the cache for the next transfer to the same origin.
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (resolve_list) curl_slist_free_all(resolve_list);
    if (cache && shared && done && result == CURLE_OK && !aborted) shared->Give(std::move(cache));
  }

  size_t Available() const { return buf.size() - off; }

  static size_t OnHeader(char* p, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(p, size * n);
    if (line.starts_with("HTTP/")) {
      t->headers = Headers();
      t->headers_done = false;
      t->reason.clear();
      std::string_view rest = Trim(line);
      size_t sp = rest.find(' ');
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      int code = 0;
      size_t i = 0;
      while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') {
        code = code * 10 + (rest[i] - '0');
        ++i;
      }
      t->status = code;
      t->reason = std::string(Trim(rest.substr(i)));
    } else if (Trim(line).empty()) {
      // 1xx answers are followed by the real one.
      if (t->status >= 200) t->headers_done = true;
    } else if (line.front() == ' ' || line.front() == '\t') {
      if (!t->headers.All().empty()) {
        auto fields = t->headers.All();
        fields.back().second += " " + std::string(Trim(line));
        Headers h;
        for (auto& [k, v] : fields) h.Add(k, v);
        t->headers = std::move(h);
      }
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.Add(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t OnBody(char* p, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    if (t->Available() > 0 && t->Available() + len > t->opts->buffer_bytes) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->off > 0 && t->off == t->buf.size()) {
      t->buf.clear();
      t->off = 0;
    }
    if (t->direct && t->Available() == 0) {
      size_t k = std::min(len, t->direct_room - t->direct_got);
      std::memcpy(t->direct + t->direct_got, p, k);
      // A large read stops libcurl before a receive that might not fit:
      // one that overflowed would wait in the staging buffer, copied twice
      // more. The rest of the receive under way still fits.
      if (t->direct_room >= kReceiveSize && len == k && t->direct_room - (t->direct_got + k) < kReceiveSize) {
        curl_easy_pause(t->easy, CURLPAUSE_RECV);
        t->paused = true;
      }
      t->direct_got += k;
      p += k;
      len -= k;
      if (len == 0) return size * n;
    }
    t->buf.append(p, len);
    return size * n;
  }

  bool AnySocketConnected() const {
    for (int fd : cache->attempts) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
    }
    return false;
  }

  // The timeouts libcurl lacks: TLS handshake and time to response headers.
  // A separate connect timer keeps the connect limit apart from the TLS one,
  // which libcurl's own connect timeout would include.
  std::optional<FailureKind> ExpiredTimer() {
    if (canceled.load()) return FailureKind::kCanceled;
    if (headers_done) return std::nullopt;
    auto us = [&](CURLINFO what) {
      curl_off_t v = 0;
      curl_easy_getinfo(easy, what, &v);
      return std::chrono::microseconds(v);
    };
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    auto pretransfer = us(CURLINFO_PRETRANSFER_TIME_T);
    if (pretransfer.count() == 0) {
      auto now = Clock::now();
      if (!tcp_connected_at && AnySocketConnected()) tcp_connected_at = now;
      if (!tcp_connected_at) {
        if (elapsed > opts->connect_timeout) return FailureKind::kConnectTimeout;
      } else if (https && now - *tcp_connected_at > opts->tls_handshake_timeout) {
        return FailureKind::kTLSHandshakeTimeout;
      }
      return std::nullopt;
    }
    if (opts->header_timeout > base::Duration::zero() && elapsed - pretransfer > opts->header_timeout) {
      return FailureKind::kHeaderTimeout;
    }
    return std::nullopt;
  }

  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    if (auto kind = t->ExpiredTimer()) {
      t->aborted = true;
      t->abort_kind = *kind;
      return 1;
    }
    return 0;
  }

  std::string AbortText(FailureKind kind) const {
    switch (kind) {
      case FailureKind::kCanceled:
        return ctx.Err() ? ctx.Err().Message() : "context canceled";
      case FailureKind::kConnectTimeout:
        return fmt::format("dial {}: connect timeout", host);
      case FailureKind::kTLSHandshakeTimeout:
        return "TLS handshake timeout";
      case FailureKind::kHeaderTimeout:
        return "timeout awaiting response headers";
      default:
        return "transfer aborted";
    }
  }

  // The error of a finished transfer.
  base::Error MapResult() {
    if (aborted) return Fail(abort_kind, AbortText(abort_kind));
    std::string text = errbuf[0] ? std::string(errbuf.data()) : curl_easy_strerror(result);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    switch (result) {
      case CURLE_OK:
        return {};
      case CURLE_UNSUPPORTED_PROTOCOL:
        return Fail(FailureKind::kRefusedScheme, "unsupported protocol scheme");
      case CURLE_URL_MALFORMAT:
        return Fail(FailureKind::kBadURL, "invalid URL");
      case CURLE_COULDNT_RESOLVE_HOST: {
        // The default asks the system once more, but no longer than the
        // request's Context allows: a failing resolver can take its whole
        // timeout, and shutdown must not wait for it.
        LookupVerdict v = opts->lookup ? opts->lookup(ctx, host) : LookupVerdict::kFailing;
        if (base::Error done = ctx.Err()) return Fail(FailureKind::kCanceled, done.Message());
        if (v == LookupVerdict::kNotFound) {
          return Fail(FailureKind::kNameNotFound, fmt::format("lookup {}: no such host", LookupName(host)));
        }
        return Fail(FailureKind::kResolverFailure, fmt::format("lookup {}: name resolution failed", LookupName(host)));
      }
      case CURLE_COULDNT_CONNECT:
        return Fail(FailureKind::kConnect, text);
      case CURLE_OPERATION_TIMEDOUT: {
        curl_off_t connected = 0;
        curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
        return Fail(connected ? FailureKind::kTransfer : FailureKind::kConnectTimeout, text);
      }
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
        return Fail(FailureKind::kTLS, text);
      default:
        return Fail(FailureKind::kTransfer, text);
    }
  }

  void Finish(CURLcode rc) {
    done = true;
    result = rc;
    failure = MapResult();
  }

  // One round of libcurl's work, without waiting.
  void Perform() {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) Finish(m->data.result);
    }
  }

  // Drives libcurl until want() holds or the transfer has finished.
  template <typename Want>
  void Pump(Want want) {
    while (!want() && !done) {
      if (auto kind = ExpiredTimer()) {
        aborted = true;
        abort_kind = *kind;
        Finish(CURLE_ABORTED_BY_CALLBACK);
        return;
      }
      if (paused) {
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);  // may deliver stored bytes at once
        continue;
      }
      Perform();
      if (want() || done) return;
      // Wake at least every 100 ms so that the timers above are kept even
      // while libcurl sees nothing to do.
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
  }
};

Response::~Response() { Close(); }

void Response::Close() {
  t_.reset();
  client_.reset();
}

base::Result<size_t> Response::Read(char* out, size_t n) {
  if (!t_) return base::Fail(base::Errorf("read on closed body"));
  if (n == 0) return 0;
  Transfer& t = *t_;
  if (t.Available() == 0 && !t.done) {
    t.direct = out;
    t.direct_room = n;
    t.direct_got = 0;
    t.Pump([&] { return t.direct_got > 0 || t.Available() > 0; });
    // What has arrived meanwhile joins the same read: a fast upstream then
    // costs the caller few, large reads.
    while (t.direct_got > 0 && t.direct_got < n && t.Available() == 0 && !t.done && !t.paused && !t.canceled.load()) {
      const size_t before = t.direct_got;
      t.Perform();
      if (t.direct_got == before) break;
    }
    t.direct = nullptr;
    if (t.direct_got > 0) return t.direct_got;
  }
  if (t.Available() > 0) {
    size_t k = std::min(n, t.Available());
    std::memcpy(out, t.buf.data() + t.off, k);
    t.off += k;
    return k;
  }
  if (t.failure) return base::Fail(t.failure);
  return 0;
}

base::Result<std::string> Response::ReadAll(size_t limit) {
  std::string out;
  char chunk[16384];
  while (out.size() < limit) {
    auto r = Read(chunk, std::min(sizeof chunk, limit - out.size()));
    if (!r) return base::Fail(r.error());
    if (*r == 0) break;
    out.append(chunk, *r);
  }
  return out;
}

Client::Client(ClientOptions options) : opts_(std::move(options)) {
  GlobalInit();
  shared_ = std::make_unique<Shared>(&opts_);
}

Client::~Client() = default;

std::shared_ptr<Client> Client::New(ClientOptions options) {
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

base::Result<std::unique_ptr<Response>> Client::Do(const base::Context& ctx, const Request& req) {
  // A line break in a field would let a typed or provider-supplied value add
  // fields or a whole request of its own; a NUL would cut it short.
  for (const auto& [k, v] : req.headers.All()) {
    if (k.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
        v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::Fail(Fail(FailureKind::kBadHeader, fmt::format("invalid header field {}", base::Quote(k))));
    }
  }
  Request cur = req;
  for (int redirects = 0;; ++redirects) {
    auto r = DoOnce(ctx, cur);
    if (!r) return r;
    std::unique_ptr<Response>& resp = *r;
    if (opts_.max_redirects <= 0 || !IsRedirectStatus(resp->status())) return r;
    std::string location = resp->headers().Get("Location");
    if (location.empty()) return base::Fail(Fail(FailureKind::kRedirect, "redirect without Location"));
    if (redirects >= opts_.max_redirects) {
      return base::Fail(
          Fail(FailureKind::kTooManyRedirects, fmt::format("stopped after {} redirects", opts_.max_redirects)));
    }
    auto next = ResolveReference(cur.url, location);
    if (!next) return base::Fail(Fail(FailureKind::kRedirect, next.error().Message()));
    if (opts_.refuse_https_to_http && SchemeOf(cur.url) == "https" && SchemeOf(*next) == "http") {
      return base::Fail(Fail(FailureKind::kRefusedScheme, "redirect from https to http refused"));
    }
    resp->Close();
    if (!CredentialsMayFollow(cur.url, *next)) {
      for (const char* name : kCredentialHeaders) cur.headers.Remove(name);
    }
    auto from = HostPort(cur.url);
    auto to = HostPort(*next);
    // A host override names the first server; the target is another one.
    if (!from || !to || *from != *to) cur.headers.Remove("Host");
    int s = resp->status();
    if (s == 303 || ((s == 301 || s == 302) && cur.method == "POST")) {
      cur.method = "GET";
      cur.body.clear();
    }
    cur.url = *next;
  }
}

base::Result<std::unique_ptr<Response>> Client::DoOnce(const base::Context& ctx, const Request& req) {
  std::string scheme = SchemeOf(req.url);
  if (scheme != "http" && scheme != "https") {
    return base::Fail(Fail(FailureKind::kRefusedScheme,
                           scheme.empty() ? std::string("URL without http or https scheme")
                                          : fmt::format("unsupported protocol scheme {}", base::Quote(scheme))));
  }
  {
    Url u;
    if (CURLUcode rc = u.Set(req.url); rc != CURLUE_OK) {
      return base::Fail(Fail(FailureKind::kBadURL, ParseFailure(rc)));
    }
  }
  if (ctx.Err()) return base::Fail(Fail(FailureKind::kCanceled, ctx.Err().Message()));

  std::unique_ptr<Response> resp(new Response());
  resp->client_ = shared_from_this();
  resp->t_ = std::make_unique<Response::Transfer>();
  Response::Transfer& t = *resp->t_;
  t.opts = &opts_;
  t.https = scheme == "https";
  t.host = HostPort(req.url).value_or("");
  t.ctx = ctx;
  t.shared = shared_.get();
  t.cache = shared_->Take(OriginOf(req.url));
  t.multi = t.cache->multi;
  t.easy = curl_easy_init();
  if (!t.easy || !t.multi) return base::Fail(Fail(FailureKind::kTransfer, "out of memory"));
  CURL* e = t.easy;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf.data());
  // A stream is read for hours: each read of the socket takes up to this
  // much, so a fast provider costs few system calls and hand-offs.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  if (opts_.http1_only) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // libcurl's own connect limit covers name lookup, TCP and TLS together; our
  // timers keep the two apart, this is only the outer bound.
  auto outer = std::chrono::duration_cast<std::chrono::milliseconds>(
      opts_.connect_timeout + opts_.tls_handshake_timeout + std::chrono::seconds(1));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(outer.count()));
  if (opts_.keepalive > base::Duration::zero()) {
    long secs = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(opts_.keepalive).count());
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, static_cast<long>(std::max(1, opts_.max_idle_connections)));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::max<int64_t>(
                       1, std::chrono::duration_cast<std::chrono::seconds>(opts_.idle_timeout).count())));
  if (!opts_.use_env_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (opts_.accept_compressed) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (opts_.force_ipv4) curl_easy_setopt(e, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(opts_.ca_pem.data()), opts_.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (opts_.tls12_minimum) curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  if (!opts_.resolve.empty()) {
    for (const auto& entry : opts_.resolve) t.resolve_list = curl_slist_append(t.resolve_list, entry.c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve_list);
  }

  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
    // A caller that asks for "100-continue" gets it: a server can then
    // refuse a large body before it is sent, instead of resetting the
    // connection under it.
    if (!req.headers.Has("Expect")) t.header_list = curl_slist_append(t.header_list, "Expect:");
  }
  for (const auto& [k, v] : req.headers.All()) {
    // "Name;" is how libcurl is told to send a field with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  if (!req.headers.Has("Accept")) {
    t.header_list = curl_slist_append(t.header_list, "Accept: */*");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Response::Transfer::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CachedConnections::OnOpen);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.cache.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CachedConnections::OnClose);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, t.cache.get());

  t.start = Clock::now();
  curl_multi_add_handle(t.multi, e);
  CURLM* multi = t.multi;
  std::atomic<bool>* canceled = &t.canceled;
  t.on_done = ctx.OnDone([multi, canceled] {
    canceled->store(true);
    curl_multi_wakeup(multi);
  });

  t.Pump([&] { return t.headers_done; });
  if (!t.headers_done) {
    if (t.failure) return base::Fail(t.failure);
    return base::Fail(Fail(FailureKind::kTransfer, "connection closed before response headers"));
  }
  resp->status_ = t.status;
  resp->reason_ = t.reason;
  resp->headers_ = t.headers;
  char* eff = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
  resp->url_ = eff ? eff : req.url;
  char* ip = nullptr;
  curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
  resp->remote_ip_ = CanonicalIP(ip ? ip : "");
  long port = 0;
  curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
  resp->remote_port_ = static_cast<int>(port);
  return resp;
}

}  // namespace luram::httpx
