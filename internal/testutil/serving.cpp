/*
 * Runs an HTTP server on a thread of its own. The port is bound before that thread starts, so
 * port_ is known when the constructor returns. The destructor closes the server and cancels its
 * context before joining, so that Serve can return.
 */
#include "internal/testutil/serving.h"

#include <utility>

#include <gtest/gtest.h>

#include "internal/netx/tcp.h"

namespace luram::testutil {

ServingHTTP::ServingHTTP(httpx::Handler handler, httpx::ServerOptions opts, const std::string& host) {
  auto s = httpx::Server::New(std::move(handler), std::move(opts));
  if (!s) {
    ADD_FAILURE() << "http server: " << s.error().Message();
    return;
  }
  server_ = std::move(*s);
  auto ln = netx::ListenTCP(host, 0);
  if (!ln) {
    ADD_FAILURE() << "listen on " << host << ": " << ln.error().Message();
    return;
  }
  port_ = (*ln)->LocalAddr().port;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel_ = cancel;
  task_ = base::Thread("serve", [this, ctx, l = ln->release()] {
    serve_err_ = server_->Serve(ctx, std::unique_ptr<netx::Listener>(l));
    served_.Close();
  });
}

ServingHTTP::~ServingHTTP() {
  if (server_) server_->Close();
  cancel_();
  // A constructor that returned early never started the thread.
  if (task_.Joinable()) task_.Join();
}

}  // namespace luram::testutil
