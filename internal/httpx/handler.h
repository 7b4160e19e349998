// The server side's request, response writer and handler, independent of the
// wire: the HTTP/1.1 server implements them over a connection, the web tunnel
// over its messages, and every handler serves both.
//
// Thread-safety: a request and its writer belong to the task running the
// handler; they may be handed to helper tasks that the handler joins before
// it returns. A Handler may run on many tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpx/headers.h"
#include "internal/netx/conn.h"

namespace luram::httpx {

// "http: request body too large": a read went past the body limit. The
// server closes the connection after the reply.
const base::Error& ErrBodyTooLarge();
// "http: malformed request body": the body's framing is broken or over its
// caps (a chunk-size line or the trailer past a few KiB, a chunk size that
// does not fit). The server closes the connection after the reply.
const base::Error& ErrMalformedBody();
// "http: request body too slow": the body fell below the server's minimum
// rate, the request past its total time, or no byte came for the read
// timeout.
const base::Error& ErrBodyTooSlow();
// "http: request body cut short": the connection ended or broke before the
// body did.
const base::Error& ErrBodyCut();
// "hijack unsupported".
const base::Error& ErrHijackUnsupported();

// The status that answers a failed body read: 413 past the limit, 400 for
// broken framing or a body cut short, 408 for a body too slow; 0 for any
// other failure (the server shutting down).
int BodyErrorStatus(const base::Error& err);
// Whether a failed body read came from the body's pace or its connection
// (too slow or cut short) rather than from what it holds: such a body says
// nothing about its data.
bool BodyCut(const base::Error& err);

// One request as a handler sees it. The transport fills in the fields and
// supplies the body through ReadBodyRaw.
class ServerRequest {
 public:
  struct Init {
    std::string method;  // as sent ("GET")
    std::string target;  // as sent: origin form, path and query
    std::string proto = "HTTP/1.1";
    Headers headers;
    int64_t content_length = -1;  // -1 when unknown (chunked)
    netx::Addr remote_addr;       // canonical
    netx::Addr local_addr;
    bool tls = false;
    base::Context context;
  };

  // Fails ("malformed request target") when the target is not a path
  // beginning with "/", or its escapes do not decode, or it decodes to a NUL.
  static base::Error CheckTarget(std::string_view target);

  explicit ServerRequest(Init init);
  virtual ~ServerRequest() = default;
  ServerRequest(const ServerRequest&) = delete;
  ServerRequest& operator=(const ServerRequest&) = delete;

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  const std::string& proto() const { return proto_; }
  // The decoded, cleaned path: "." and ".." resolved, repeated slashes
  // joined, a trailing slash kept. The router and every filter see this one.
  const std::string& path() const { return path_; }
  // The query as sent, without "?".
  const std::string& raw_query() const { return raw_query_; }
  // The first value of a query parameter, decoded ("" when absent).
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  const Headers& headers() const { return headers_; }
  int64_t content_length() const { return content_length_; }
  const netx::Addr& remote_addr() const { return remote_addr_; }
  const netx::Addr& local_addr() const { return local_addr_; }
  bool tls() const { return tls_; }

  // The request's Context: it ends when the client goes away, the server
  // stops or the handler returns. Filters replace it with a child carrying
  // their values.
  const base::Context& context() const { return context_; }
  void set_context(base::Context ctx) { context_ = std::move(ctx); }

  // A value the router took from the path ({name}, {name...}); "" when the
  // pattern has no such name.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // Reads up to n bytes of the body: the count, 0 at its end, or an error
  // (ErrBodyTooLarge past the limit, ErrBodyTooSlow or ErrBodyCut for a body
  // its pace or its connection ended). The first read is what answers a
  // client's "Expect: 100-continue".
  base::Result<size_t> ReadBody(char* buf, size_t n);
  // The whole body, failing with ErrBodyTooLarge past limit bytes.
  base::Result<std::string> ReadAllBody(int64_t limit);
  // At most max more bytes may be read from the body (a negative max counts
  // as 0); a lower earlier limit stays.
  void LimitBody(int64_t max);
  // True once a read went past the limit.
  bool body_too_large() const { return too_large_; }
  // True once the body was read to its end.
  bool body_done() const { return body_done_; }

 protected:
  // The transport's body: like ReadBody, without the limit.
  virtual base::Result<size_t> ReadBodyRaw(char* buf, size_t n) = 0;

 private:
  std::string method_;
  std::string target_;
  std::string proto_;
  std::string path_;
  std::string raw_query_;
  Headers headers_;
  int64_t content_length_;
  netx::Addr remote_addr_;
  netx::Addr local_addr_;
  bool tls_;
  base::Context context_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  int64_t limit_ = INT64_MAX;
  int64_t read_ = 0;
  bool too_large_ = false;
  bool body_done_ = false;
};

// Writes one response. Header fields set after the status went out are not
// sent; Write sends status 200 first when none was written.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Headers& header() = 0;
  // Sends the status and header fields; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body (buffered); an error once the client is gone.
  virtual base::Error Write(std::string_view data) = 0;
  // Sends what is buffered now (a body without Content-Length goes chunked).
  virtual base::Error Flush() { return {}; }
  // Whether Flush really sends: a long stream (the event stream) must know,
  // since on a writer that cannot, its events would wait in a buffer.
  virtual bool CanFlush() const { return false; }
  // Takes the connection over: the server forgets it and the caller owns it
  // (bytes the server read ahead come first). ErrHijackUnsupported where the
  // transport cannot.
  virtual base::Result<std::unique_ptr<netx::Conn>> Hijack();
};

using Handler = std::function<void(ResponseWriter& w, ServerRequest& r)>;

// Wraps h so that its request body may hold at most max bytes; apply it
// inside the authentication filter, so that an unauthenticated client never
// gets to send a body.
Handler WithBodyLimit(int64_t max, Handler h);

// path made rooted and cleaned lexically: "." and ".." resolved without going
// above the root, empty segments dropped, a trailing slash kept. The router
// and every filter see a request's path in this form.
std::string CleanPath(std::string_view path);

// A query's members in the order sent, keys and values decoded ("+" is a
// blank); empty members ("a=1&&b=2") are skipped, a member without "="
// has an empty value. Fails on the first escape that is not "%" and two
// hex digits: for a reader that must take the query exactly as it was
// written. (A request's Query skips such a member instead.)
using QueryMembers = std::vector<std::pair<std::string, std::string>>;
base::Result<QueryMembers> ParseQuery(std::string_view raw_query);

// A plain-text reply: "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status and text followed by a line
// end.
void PlainError(ResponseWriter& w, int status, std::string_view text);

// The plain 404 "404 page not found": the router's answer to a path no
// pattern matches, and every page file refusal, byte for byte the same.
void NotFound(ResponseWriter& w);

// True for a request from a loopback peer that came neither over direct
// access nor through the relay (its Context carries neither mark).
bool IsLocalSurface(const ServerRequest& r);

// The reason phrase of a status ("Not Found"), "" when unknown.
std::string_view StatusText(int status);

}  // namespace luram::httpx
