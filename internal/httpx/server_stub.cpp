/*
 * Gives the HTTP request, reply, router and server classes definitions that return fixed results
 * and do no input or output, so code that uses them links and its calls return at once.
 * Server::New hands back a Server with an empty State; Serve and ServeConn report success without
 * running a handler, and the listener or connection passed to them is destroyed when the call
 * ends.
 */
#include "internal/httpx/handler.h"
#include "internal/httpx/router.h"
#include "internal/httpx/server.h"

namespace luram::httpx {

// The function-local static is built once, on the first call and thread-safely, so callers can
// keep the returned reference for the life of the program.
const base::Error& ErrBodyTooLarge() {
  static const base::Error e = base::Error::New("http: request body too large");
  return e;
}
const base::Error& ErrHijackUnsupported() {
  static const base::Error e = base::Error::New("hijack unsupported");
  return e;
}
const base::Error& ErrServerClosed() {
  static const base::Error e = base::Error::New("http: Server closed");
  return e;
}
base::Error ServerRequest::CheckTarget(std::string_view) { return {}; }
ServerRequest::ServerRequest(Init init)
    : method_(std::move(init.method)),
      target_(std::move(init.target)),
      proto_(std::move(init.proto)),
      headers_(std::move(init.headers)),
      content_length_(init.content_length),
      remote_addr_(std::move(init.remote_addr)),
      local_addr_(std::move(init.local_addr)),
      tls_(init.tls),
      context_(std::move(init.context)) {}
std::string ServerRequest::Query(std::string_view) const { return ""; }
bool ServerRequest::HasQuery(std::string_view) const { return false; }
std::string ServerRequest::PathValue(std::string_view) const { return ""; }
void ServerRequest::SetPathValue(std::string name, std::string value) {
  path_values_.emplace_back(std::move(name), std::move(value));
}
base::Result<size_t> ServerRequest::ReadBody(char* buf, size_t n) { return ReadBodyRaw(buf, n); }
base::Result<std::string> ServerRequest::ReadAllBody(int64_t) { return std::string(); }
void ServerRequest::LimitBody(int64_t max) { limit_ = max; }
base::Result<std::unique_ptr<netx::Conn>> ResponseWriter::Hijack() {
  return base::Fail(ErrHijackUnsupported());
}
Handler WithBodyLimit(int64_t, Handler h) { return h; }
void PlainError(ResponseWriter&, int, std::string_view) {}
bool IsLocalSurface(const ServerRequest&) { return false; }
std::string_view StatusText(int) { return ""; }
struct Router::Route {};
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
base::Error Router::Handle(std::string_view, Handler) { return {}; }
void Router::Serve(ResponseWriter&, ServerRequest&) const {}
// The lambda holds this, so the Router must outlive the Handler and must not be moved from while
// the Handler is in use.
Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, ServerRequest& r) { Serve(w, r); };
}
// State must be complete before the defaulted destructor below, which deletes it through
// unique_ptr.
struct Server::State {};
base::Result<std::unique_ptr<Server>> Server::New(Handler, ServerOptions) {
  // std::make_unique could not reach the private constructor, hence new inside a member.
  return std::unique_ptr<Server>(new Server(std::make_unique<State>()));
}
Server::Server(std::unique_ptr<State> s) : s_(std::move(s)) {}
Server::~Server() = default;
base::Error Server::Serve(const base::Context&, std::unique_ptr<netx::Listener>) { return {}; }
base::Error Server::ServeConn(const base::Context&, std::unique_ptr<netx::Conn>) { return {}; }
base::Error Server::Shutdown(const base::Context&) { return {}; }
void Server::Close() {}
int Server::OpenConnections() const { return 0; }

}  // namespace luram::httpx
