// The one HTTP client of the program: every outbound request (providers,
// guides, feeds, relay requests) goes through it. It runs libcurl on the
// caller's task: Do drives the transfer until the response headers are in,
// and the body is pulled by the reader, which drives libcurl further on its
// own task; libcurl is paused while the unread buffer is full, so a slow
// reader holds back the sender instead of growing memory.
//
// Only http and https are spoken, for requests and redirects alike; TLS
// certificates are always verified, against the system's roots or a trust
// store handed in (tests use their own CA). Cancelling the request's Context
// aborts the transfer at any point, headers or body.
//
// Thread-safety: a Client may be used by any number of tasks at once. Its name
// cache and TLS sessions are shared under locks; connections are not (libcurl
// cannot share them between threads): each transfer takes a private
// connection cache from the client's pool, preferring one that last talked to
// the same origin, and gives it back when its body was read to the end, so
// keep-alive reuse holds across tasks. A Response belongs to one task at a
// time; to interrupt a Read blocked on another task, cancel the Context the
// request was made with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/httpx/headers.h"

namespace luram::httpx {

// What went wrong with a transfer, for callers that act on the kind.
enum class FailureKind {
  kRefusedScheme,    // not http or https (request or redirect); nothing was sent
  kBadURL,           // the URL does not parse
  kNameNotFound,     // the name does not exist (the resolver said so)
  kResolverFailure,  // the name could not be looked up (resolver failing, timed out)
  kConnect,          // no TCP connection (refused, unreachable)
  kConnectTimeout,
  kTLSHandshakeTimeout,
  kTLS,            // handshake failed, certificate refused
  kHeaderTimeout,  // no response headers in time after the request was sent
  kTooManyRedirects,
  kRedirect,   // a redirect without a usable Location
  kTransfer,   // the connection failed during the exchange
  kCanceled,   // the request's Context ended
  kBadHeader,  // a header field holds CR, LF or NUL; nothing was sent
};

// The typed detail of every transport error of the client: As<TransportError>.
// The text never carries the URL's path, query or user information, so it may
// go into logs as it is.
struct TransportError {
  FailureKind kind;
  std::string text;
  std::string Message() const { return text; }
};

// The verdict on a name that libcurl could not resolve. libcurl reports a
// name that does not exist and a resolver that is failing alike, so the
// client asks the system resolver once more to tell them apart.
enum class LookupVerdict { kNotFound, kFailing, kResolves };
// The default: the system's resolver through netx::LookupHost, waited for
// no longer than ctx lasts (kFailing then); "not found" only for EAI_NONAME
// and EAI_NODATA. host may carry a port ("tv.example:8080", "[::1]:8080"):
// only the name is looked up.
LookupVerdict SystemLookup(const base::Context& ctx, const std::string& host);
// The name of a host and port as a lookup takes it: without the port, and
// an IPv6 address without its brackets.
std::string LookupName(std::string_view host);

// The most libcurl receives from the socket at a time. A body Read with at
// least this much room gets the bytes straight from libcurl's buffer, copied
// once; a smaller one may leave part of a receive to wait in the
// transfer's staging buffer for the next Read, copied again on the way.
inline constexpr size_t kReceiveSize = 128 * 1024;

struct ClientOptions {
  // TCP connect (name lookup included).
  base::Duration connect_timeout = std::chrono::seconds(15);
  // TLS handshake, from the moment the TCP connection stands.
  base::Duration tls_handshake_timeout = std::chrono::seconds(15);
  // Time for the response headers after the request went out; zero = none.
  base::Duration header_timeout = base::Duration::zero();
  // TCP keep-alive probe period; zero = off.
  base::Duration keepalive = std::chrono::seconds(30);
  // Idle connections kept for reuse, and how long each stays open unused.
  int max_idle_connections = 2;
  base::Duration idle_timeout = std::chrono::seconds(30);
  // Redirects followed by the client; 0 returns the redirect answer itself.
  int max_redirects = 0;
  // Refuse a redirect from https to plain http (kRefusedScheme): what a
  // certificate vouched for is not handed on to an unproved origin.
  bool refuse_https_to_http = false;
  // HTTP/1.1 only: the reason phrase of the status line is kept.
  bool http1_only = true;
  // Ask for and decode compressed bodies.
  bool accept_compressed = false;
  // Honour the proxy environment variables (http_proxy and friends).
  bool use_env_proxy = false;
  // Dial IPv4 addresses only.
  bool force_ipv4 = false;
  // PEM certificates that replace the system's roots; empty = the system's.
  // A self-signed server certificate that is no certificate authority is
  // trusted as it is when given here (partial-chain verification stays on),
  // which is how a local client pins its server's own certificate.
  std::string ca_pem;
  // Refuse TLS below 1.2.
  bool tls12_minimum = false;
  // Fixed name-to-address entries, "HOST:PORT:ADDRESS": a request to HOST on
  // PORT connects to ADDRESS without a lookup, while the certificate is
  // still verified for HOST and HOST is sent as the server name.
  std::vector<std::string> resolve = {};
  // How far libcurl may run ahead of the reader before it is paused.
  size_t buffer_bytes = 256 * 1024;
  // Classifies a name that could not be resolved.
  LookupVerdict (*lookup)(const base::Context& ctx, const std::string& host) = &SystemLookup;
};

class Client;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent as given; a "Host" field replaces the URL's host
  std::string body;
};

class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const { return status_; }
  // The status line's reason phrase ("Found"); may be empty.
  const std::string& reason() const { return reason_; }
  const Headers& headers() const { return headers_; }
  // The URL that answered, after the redirects the client followed.
  const std::string& url() const { return url_; }
  // The peer of the connection that answered: address (IPv4-mapped addresses
  // in their IPv4 form) and port.
  const std::string& remote_ip() const { return remote_ip_; }
  int remote_port() const { return remote_port_; }

  // Reads up to n bytes of the body: the count, 0 at its end, or an error
  // (a broken transfer, the Context's end). Blocks until bytes are there.
  base::Result<size_t> Read(char* buf, size_t n);
  // Reads the rest of the body, at most limit bytes (a longer body is cut).
  base::Result<std::string> ReadAll(size_t limit);
  // Ends the transfer; the connection is reused only when the body was read
  // to its end. Idempotent; the destructor closes too.
  void Close();

 private:
  friend class Client;
  struct Transfer;
  Response() = default;

  int status_ = 0;
  std::string reason_;
  Headers headers_;
  std::string url_;
  std::string remote_ip_;
  int remote_port_ = 0;
  std::unique_ptr<Transfer> t_;
  std::shared_ptr<const Client> client_;  // the transfer uses its shared caches
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and blocks until the response headers are in (any
  // status is an answer), the request fails, or ctx ends. ctx stays bound to
  // the body: its end aborts a later Read.
  base::Result<std::unique_ptr<Response>> Do(const base::Context& ctx, const Request& req);

  const ClientOptions& options() const { return opts_; }

 private:
  struct Shared;
  explicit Client(ClientOptions options);
  base::Result<std::unique_ptr<Response>> DoOnce(const base::Context& ctx, const Request& req);

  ClientOptions opts_;
  std::unique_ptr<Shared> shared_;
};

// The one policy for credentials on redirects, of the client and of callers
// that follow redirects by hand: the fields that carry credentials
// (Authorization, Cookie) go only to the origin they were meant for, the
// same scheme, host and port (so none survive a fall from https to http).
bool IsCredentialHeader(std::string_view name);

// An HTTP date (Retry-After, Date) in seconds since 1970, UTC: the IMF-fixdate
// form "Sun, 06 Nov 1994 08:49:37 GMT", the RFC 850 form "Sunday, 06-Nov-94
// 08:49:37 GMT" and the asctime form "Sun Nov  6 08:49:37 1994", read as
// libcurl reads them (leniently: a missing time of day is midnight); nullopt
// for text that holds no date.
std::optional<int64_t> ParseHTTPDate(std::string_view s);
// A Retry-After value from now: a number of seconds (signed), or an HTTP
// date (any of its three forms) minus now, kept within ±cap; zero when
// empty or unreadable. Long numbers and far dates stop at the cap and never
// overflow.
base::Duration ParseRetryAfter(std::string_view text, base::Time now, base::Duration cap);
// Seconds since 1970 in the IMF-fixdate form, "Sun, 06 Nov 1994 08:49:37
// GMT", whatever the process's locale.
std::string FormatHTTPDate(int64_t unix_seconds);
// Whether credentials sent to from_url may go on to to_url; false when
// either does not parse.
bool CredentialsMayFollow(const std::string& from_url, const std::string& to_url);

// The scheme of url in lower case ("" when it has none).
std::string SchemeOf(std::string_view url);

// Resolves a reference against an absolute base URL; the error when either
// does not parse.
base::Result<std::string> ResolveReference(const std::string& base, const std::string& ref);

// The path of an absolute URL ("/" when it has none); an error when it does
// not parse.
base::Result<std::string> PathOf(const std::string& url);

// The lower-case host and port (when given) of url; an error when it does
// not parse or has no host. IPv6 hosts keep their brackets.
base::Result<std::string> HostPort(const std::string& url);

// s escaped for a URL query value (a blank becomes "+") and for one path
// segment (a blank becomes "%20"; "/", ";", "," and "?" are escaped, the
// other sub-delimiters and "@" and ":" stay). Letters, digits and "-_.~"
// stay in both.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

}  // namespace luram::httpx
