// The page's test server: serves the page on 127.0.0.1 (the port of --port,
// else a free one), prints its address ("http://127.0.0.1:PORT/") on a line
// of its own, and runs until its standard input ends, so that it never
// outlives the test that started it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/thread.h"
#include "internal/httpx/server.h"
#include "internal/netx/tcp.h"
#include "tests/page_routes.h"

int main(int argc, char** argv) {
  using namespace luram;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
      return 2;
    }
  }
  httpx::Router router = pagetest::PageRouter();
  auto server = httpx::Server::New(router.AsHandler());
  if (!server) {
    std::fprintf(stderr, "page server: %s\n", server.error().Message().c_str());
    return 1;
  }
  auto ln = netx::ListenTCP("127.0.0.1", port);
  if (!ln) {
    std::fprintf(stderr, "page server: %s\n", ln.error().Message().c_str());
    return 1;
  }
  std::printf("http://127.0.0.1:%d/\n", (*ln)->LocalAddr().port);
  std::fflush(stdout);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Thread serving(
      "serve", [&, ctx, l = ln->release()] { (void)(*server)->Serve(ctx, std::unique_ptr<netx::Listener>(l)); });
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  (*server)->Close();
  cancel();
  serving.Join();
  return 0;
}
