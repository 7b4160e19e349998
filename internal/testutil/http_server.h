// A small HTTP/1.1 server on loopback for tests of outbound requests: plain or
// TLS (with a certificate from TestCA), one task per connection, keep-alive,
// and replies chosen per request by the test: delayed headers, streamed
// bodies, hang-ups. It records every request it saw.
//
// Thread-safety: the handler runs on the connection tasks, several at once;
// Requests, Connections and URL may be called from any task. Stop (or the
// destructor) joins every task; a handler still streaming sees its writes
// fail.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/sync.h"
#include "internal/base/thread.h"

namespace luram::testutil {

struct SeenRequest {
  std::string method;
  std::string target;   // as sent: path and query
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // TLS only: the server name the client sent (SNI), "" when none.
  std::string sni;
  // The first value of a header (any letter case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Writes a piece of a streamed body; false once the peer is gone or the
// server stops.
using BodyWriter = std::function<bool(std::string_view)>;

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with a Content-Length
  // Waited before the status line is sent (cut short by Stop).
  base::Duration delay = base::Duration::zero();
  // Closes the connection without answering.
  bool hang_up = false;
  // When set, the body is streamed through it (no Content-Length; the
  // connection closes after it returns).
  std::function<void(const BodyWriter&)> stream;
};

// Short forms of the common replies.
Reply TextReply(int status, std::string reason, std::string body = "");
Reply RedirectReply(int status, std::string location);
Reply DelayedReply(base::Duration delay);

using Handler = std::function<Reply(const SeenRequest&)>;

struct HTTPServerOptions {
  // TLS with this certificate and key when set.
  std::optional<std::pair<std::string, std::string>> tls{};  // cert PEM, key PEM
  bool ipv6 = false;                                         // listen on ::1 instead of 127.0.0.1
  int port = 0;  // 0: an ephemeral port (others only inside a namespace of the test's own)
};

class HTTPServer {
 public:
  // Listens on an ephemeral loopback port; fails the running test when it
  // cannot.
  explicit HTTPServer(Handler handler, HTTPServerOptions options = {});
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path ("https", "[::1]" as configured).
  std::string URL(std::string_view path = "/") const;
  // "127.0.0.1:PORT" or "[::1]:PORT".
  std::string HostPort() const;
  std::vector<SeenRequest> Requests() const;
  int Connections() const { return connections_.load(); }

  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  HTTPServerOptions opts_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX, kept out of this header
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  base::Event stopped_;

  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::vector<int> open_fds_;

  base::TaskGroup conns_;
  base::Thread acceptor_;
};

}  // namespace luram::testutil
