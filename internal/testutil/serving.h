// The program's own HTTP server (httpx::Server) for tests: on a free
// loopback port, served on a task of its own, and closed and joined when it
// goes away, on every path out of a test, an ASSERT that returns early
// included.
//
// Thread-safety: made and destroyed by the test's task; server() may be
// used from any task, as the server itself; serve_err() only once served()
// is closed.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/httpx/handler.h"
#include "internal/httpx/server.h"

namespace luram::testutil {

class ServingHTTP {
 public:
  // Fails the running test when the server or its listener cannot be made;
  // the port is then 0 and nothing serves. host: where to listen.
  explicit ServingHTTP(httpx::Handler handler, httpx::ServerOptions opts = {}, const std::string& host = "127.0.0.1");
  ~ServingHTTP();
  ServingHTTP(const ServingHTTP&) = delete;
  ServingHTTP& operator=(const ServingHTTP&) = delete;

  int port() const { return port_; }
  httpx::Server& server() { return *server_; }
  // Closed once Serve has returned.
  base::Event& served() { return served_; }
  // What Serve returned.
  base::Error serve_err() const { return serve_err_; }

 private:
  std::unique_ptr<httpx::Server> server_;
  int port_ = 0;
  base::CancelFunc cancel_ = [] {};
  base::Error serve_err_;
  base::Event served_;
  base::Thread task_;
};

}  // namespace luram::testutil
