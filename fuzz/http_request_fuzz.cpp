// Fuzzes how the HTTP server reads requests: the request line, the header
// block, the body's framing (Content-Length, chunked, codings it refuses)
// and keep-alive, on the real server over an in-memory connection. Whatever
// the bytes, nothing crashes or hangs, every reply begins with a status
// line, and a refused request is the last one the connection answers.
//
// Built with afl++ by scripts/fuzz.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/httpx/server.h"
#include "internal/netx/conn.h"

using namespace luram;
using luram::fuzz::Check;

namespace {

httpx::Server& TheServer() {
  static httpx::Server* server = [] {
    httpx::ServerOptions o;
    o.read_header_timeout = std::chrono::seconds(1);
    o.body_read_timeout = std::chrono::seconds(1);
    o.write_timeout = std::chrono::seconds(1);
    o.max_header_bytes = 8 * 1024;
    auto s = httpx::Server::New(httpx::WithBodyLimit(64 * 1024,
                                                     [](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
                                                       auto body = r.ReadAllBody(64 * 1024);
                                                       w.header().Set("Content-Type", "text/plain");
                                                       (void)w.Write(r.method() + " " + r.path() + " " +
                                                                     std::to_string(body ? body->size() : 0));
                                                     }),
                                o);
    Check(s.has_value());
    return s->release();
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // A pipe that holds the whole input: the client never waits on a server
  // that stopped reading.
  auto [client, server_end] = netx::Pipe(size + 64 * 1024);
  Check(!TheServer().ServeConn(base::Context(), std::move(server_end)));
  Check(!client->Write(in));
  (void)client->CloseWrite();
  client->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  std::string got;
  char buf[16 * 1024];
  for (;;) {
    auto n = client->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  Check(got.empty() || got.starts_with("HTTP/1.1 ") || got.starts_with("HTTP/1.0 "));
  // After a 400 or 431 the connection ends: nothing follows that reply.
  for (const char* refused : {"HTTP/1.1 400 ", "HTTP/1.1 431 "}) {
    size_t at = got.find(refused);
    if (at != std::string::npos) Check(got.find("HTTP/1.", at + 1) == std::string::npos);
  }
  client->Close();
  return 0;
}
