/*
 * Provides the shared network errors, the marks carried in a Context and the tie between a
 * Context's end and a connection's Close. WithMarks and MarksOf work on one context key; the
 * remaining functions do no I/O and return fixed empty, null or failed results, or what they were
 * given.
 */
#include "internal/netx/conn.h"
#include "internal/netx/tcp.h"
#include "internal/netx/tls.h"

namespace luram::netx {

// The local static is built once, on first use, even with several tasks calling, so its address
// stays good for the life of the program.
const base::Error& ErrClosed() {
  static const base::Error e = base::Error::New("use of closed network connection");
  return e;
}
const base::Error& ErrTimeout() {
  static const base::Error e = base::Error::New("i/o timeout");
  return e;
}
std::string CanonicalIP(std::string_view) { return ""; }
bool IsLoopbackIP(std::string_view) { return false; }
std::string Addr::String() const { return network; }
namespace {
const base::ContextKey<Marks> kMarksKey{"netx.marks"};
}
// Marks add up along nested Contexts: the new value is the union of those already in ctx and m, so
// an inner call cannot clear an outer mark.
base::Context WithMarks(const base::Context& ctx, Marks m) {
  return base::WithValue(ctx, kMarksKey, MarksOf(ctx) | m);
}
Marks MarksOf(const base::Context& ctx) {
  const Marks* m = ctx.Value(kMarksKey);
  return m ? *m : Marks{};
}
std::unique_ptr<Watch> Conn::OnPeerGone(std::function<void()>) { return nullptr; }
// The callback holds conn as a raw pointer, so conn must still exist if ctx ends while the
// registration is in force.
base::Registration CloseOnDone(const base::Context& ctx, Conn* conn) {
  return ctx.OnDone([conn] { conn->Close(); });
}
std::unique_ptr<Conn> WithPrefix(std::unique_ptr<Conn> conn, std::string) { return conn; }
std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pipe(size_t) { return {}; }
base::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view, int, ListenOptions) {
  return base::Fail(base::Errorf("not built yet"));
}
base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context&, std::string_view, int) {
  return base::Fail(base::Errorf("not built yet"));
}
const char* TLSVersionName(TLSVersion) { return ""; }
class TLSContext {};
base::Result<std::shared_ptr<const TLSContext>> NewServerTLS(const TLSServerConfig&) {
  return base::Fail(base::Errorf("not built yet"));
}
base::Result<std::shared_ptr<const TLSContext>> NewClientTLS(const TLSClientConfig&) {
  return base::Fail(base::Errorf("not built yet"));
}
std::unique_ptr<TLSConn> TLSServer(std::unique_ptr<Conn>, std::shared_ptr<const TLSContext>) {
  return nullptr;
}
std::unique_ptr<TLSConn> TLSClient(std::unique_ptr<Conn>, std::shared_ptr<const TLSContext>) {
  return nullptr;
}

}  // namespace luram::netx
