// One authenticated JSON route over HTTPS, for https.sh: the server's own
// stack (TCP, TLS over Conn, the HTTP/1.1 server and the router) with a
// bearer-token check in front, as the API's device routes have.
//
// Usage: httpx_https_server PORT CERT_PEM KEY_PEM TOKEN
// Prints "ready" once listening; stops on SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "internal/base/syserr.h"
#include "internal/base/thread.h"
#include "internal/httpx/router.h"
#include "internal/httpx/server.h"
#include "internal/netx/limits.h"
#include "internal/netx/tcp.h"

using namespace luram;

namespace {

// Ors together the XOR of every byte pair, so the time spent depends on the length and not on
// where the strings first differ. d stays 0 only if all pairs match. The sizes must be equal
// before the loop, because it indexes b by a's length.
bool SameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT CERT KEY TOKEN\n", argv[0]);
    return 2;
  }
  (void)netx::RaiseOpenFileLimit();

  // Blocked before the serving thread starts, because a new thread inherits the mask. If a thread
  // had these signals unblocked, their default action could end the process before sigwait below
  // takes them and the orderly stop runs.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto cert = base::ReadWholeFile(argv[2]);
  auto key = base::ReadWholeFile(argv[3]);
  if (!cert || !key) {
    std::fprintf(stderr, "cannot read the certificate or key\n");
    return 1;
  }
  // The whole header value, scheme included, so the comparison is exact down to the case of
  // "Bearer" and the single space. The route captures it by reference, so it must outlive the
  // serving thread, which is joined before main returns.
  const std::string want = std::string("Bearer ") + argv[4];
  httpx::Router router;
  (void)router.Handle("GET /v1/info", [&](httpx::ResponseWriter& w, httpx::ServerRequest& r) {
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    w.header().Set("Cache-Control", "no-store");
    if (!SameToken(r.headers().Get("Authorization"), want)) {
      w.header().Set("WWW-Authenticate", "Bearer realm=\"luram-server\"");
      w.WriteHeader(401);
      (void)w.Write("{\"code\":\"unauthorized\",\"message\":\"device token missing or revoked\"}\n");
      return;
    }
    w.WriteHeader(200);
    (void)w.Write(
        "{\"name\":\"Luram Server\",\"version\":\"0.1.0\",\"api\":1,\"paired\":true,"
        "\"pairingOpen\":false}\n");
  });
  httpx::ServerOptions opts;
  netx::TLSServerConfig tls;
  tls.cert_pem = *cert;
  tls.key_pem = *key;
  opts.tls = tls;
  auto server = httpx::Server::New(router.AsHandler(), opts);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  auto ln = netx::ListenTCP("127.0.0.1", std::atoi(argv[1]));
  if (!ln) {
    std::fprintf(stderr, "%s\n", ln.error().Message().c_str());
    return 1;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // release() hands the listener over as a bare pointer that the lambda wraps again for Serve, so
  // the lambda may run only once.
  base::Thread serve("serve",
                     [&, l = ln->release()] { (void)(*server)->Serve(ctx, std::unique_ptr<netx::Listener>(l)); });
  std::printf("ready\n");
  // Into a pipe stdout is fully buffered, so without the flush a waiting script would not see
  // "ready".
  std::fflush(stdout);
  int sig = 0;
  sigwait(&sigs, &sig);
  auto [sctx, scancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
  (void)(*server)->Shutdown(sctx);
  cancel();
  serve.Join();
  return 0;
}
