// One media file served by the same handler over HTTPS on TCP and over a
// direct-access QUIC stream, for quic_media.sh.
//
// Usage: p2p_media_server DATA_DIR FILE PEER_PORT
// Prints "ready https=PORT quic=PORT pin=SHA256" once both listen, with an
// offer accepted for 127.0.0.1:PEER_PORT; stops on SIGTERM or SIGINT.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/thread.h"
#include "internal/httpx/server.h"
#include "internal/netx/tcp.h"
#include "internal/p2p/quic.h"
#include "internal/p2p/service.h"
#include "internal/security/identity.h"
#include "internal/security/tokens.h"

using namespace luram;

namespace {

// The file in 256 KiB writes, as the media route streams a part file.
void ServeFile(const std::string& path, httpx::ResponseWriter& w, httpx::ServerRequest&) {
  // Opened anew for each request, so that simultaneous requests each have their own read offset.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    w.WriteHeader(500);
    if (fd >= 0) ::close(fd);
    return;
  }
  w.header().Set("Content-Type", "video/mp2t");
  w.header().Set("Content-Length", std::to_string(st.st_size));
  w.WriteHeader(200);
  std::string buf(256 * 1024, '\0');
  for (;;) {
    // A 600 KiB file on disk typically goes out as 256, 256 and 88 KiB, then read gives 0. A read
    // error or a failed Write also ends the loop. The test of n comes first because -1 cast to
    // size_t would be a huge length.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0 || w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DATA_DIR FILE PEER_PORT\n", argv[0]);
    return 2;
  }
  // Blocked before any thread is started so that they all inherit the mask and the signals wait
  // for sigwait at the end.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // Both transports present this one identity, so the single pin printed below holds for HTTPS and
  // QUIC alike.
  auto id = security::LoadOrCreateIdentity(argv[1], "bench");
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().Message().c_str());
    return 1;
  }
  const std::string file = argv[2];
  httpx::Handler handler = [file](httpx::ResponseWriter& w, httpx::ServerRequest& r) { ServeFile(file, w, r); };

  httpx::ServerOptions opts;
  opts.tls = id->TLSConfig();
  auto https = httpx::Server::New(handler, opts);
  auto ln = netx::ListenTCP("127.0.0.1", 0);
  if (!https || !ln) {
    std::fprintf(stderr, "https: cannot listen\n");
    return 1;
  }
  // Port 0 above lets the kernel choose, so the real port is read back here, before release()
  // empties ln.
  const int https_port = (*ln)->LocalAddr().port;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Thread serve("serve",
                     [&, l = ln->release()] { (void)(*https)->Serve(ctx, std::unique_ptr<netx::Listener>(l)); });

  p2p::Config c;
  c.port = -1;
  c.bind_host = "127.0.0.1";
  c.stun_servers = std::vector<std::string>{};
  c.cert_pem = id->CertPEM();
  c.key_pem = id->KeyPEM();
  c.cert_sha256 = id->Fingerprint();
  c.handler = handler;
  c.enabled = true;
  // Copies the PEM strings out of c, so it must come after they are set and before c is moved into
  // the service.
  c.transport = p2p::QuicTransportFactory({.cert_pem = c.cert_pem, .key_pem = c.key_pem});
  auto svc = p2p::Service::New(std::move(c));
  if (!svc) {
    std::fprintf(stderr, "%s\n", svc.error().Message().c_str());
    return 1;
  }
  (*svc)->Start(ctx);
  const std::string secret(32, 'k');
  // The nested braces matter: nlohmann::json turns a list of string-keyed pairs into an object,
  // and the extra pair of braces around the candidate makes "candidates" an array of one object.
  nlohmann::json offer = {{"v", 1},
                          {"deviceId", "bench"},
                          {"nonce", security::Base64Std(std::string(16, 'b'))},
                          {"createdAt", base::UnixSeconds(base::SystemClock().Now())},
                          {"candidates", {{{"addr", "127.0.0.1"}, {"port", std::atoi(argv[3])}, {"kind", "host"}}}}};
  auto ex = (*svc)->Accept(secret, "bench", offer.dump());
  // Two outcomes count as refusal: an error, and a result that holds nothing.
  if (!ex || !*ex) {
    std::fprintf(stderr, "offer not accepted\n");
    return 1;
  }
  std::printf("ready https=%d quic=%d pin=%s\n", https_port, (*svc)->port(), id->Fingerprint().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&sigs, &sig);
  (*svc)->Close();
  // The service is closed first, then the HTTPS server gets up to five seconds on a context of its
  // own. Only then is ctx, which both were started with, cancelled. The join comes last because
  // the thread uses main's locals by reference.
  auto [sctx, scancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
  (void)(*https)->Shutdown(sctx);
  cancel();
  serve.Join();
  return 0;
}
