// Fuzzes what a stranger can send to the direct-access port: a run of
// datagrams (each behind a two-byte length) goes over loopback to a real
// QUIC endpoint behind the demultiplexer, which reads them as it reads the
// internet: probes and STUN messages to their handlers, the rest to the QUIC
// library. Admission lets a few connections in, so first packets reach the
// handshake. After each input a probe that only this harness sends must
// come out of the other end: the endpoint read everything before it, and
// neither crashed nor stopped.
//
// Built with afl++ by scripts/fuzz.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/p2p/mux_conn.h"
#include "internal/p2p/quic.h"
#include "internal/p2p/wire.h"

using namespace luram;
using namespace std::chrono_literals;
using luram::fuzz::Check;

namespace {

// A throwaway identity: the endpoint needs one to answer a first packet.
std::pair<std::string, std::string> MakeIdentity() {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  Check(gnutls_x509_privkey_init(&key) == 0 && gnutls_x509_crt_init(&crt) == 0);
  Check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) == 0);
  const unsigned char serial[] = {1};
  gnutls_x509_crt_set_version(crt, 3);
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  gnutls_x509_crt_set_activation_time(crt, time(nullptr) - 3600);
  gnutls_x509_crt_set_expiration_time(crt, time(nullptr) + 86400);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "fuzz", 4);
  gnutls_x509_crt_set_key(crt, key);
  Check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0) == 0);
  gnutls_datum_t c{}, k{};
  Check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &c) == 0);
  Check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &k) == 0);
  std::pair<std::string, std::string> out{std::string(reinterpret_cast<char*>(c.data), c.size),
                                          std::string(reinterpret_cast<char*>(k.data), k.size)};
  gnutls_free(c.data);
  gnutls_free(k.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return out;
}

// A few slots at once, as the service grants them.
struct Slots {
  std::atomic<int> n{0};
};
class Slot final : public p2p::Admission {
 public:
  explicit Slot(std::shared_ptr<Slots> s) : s_(std::move(s)) {}
  ~Slot() override { s_->n.fetch_sub(1); }

 private:
  std::shared_ptr<Slots> s_;
};

struct Rig {
  Rig() {
    auto [cert, key] = MakeIdentity();
    p2p::MuxConfig mc;
    mc.host = "127.0.0.1";
    mc.on_probe = [this](std::string d, const p2p::Path&) {
      if (d.size() != p2p::kProbeSize || d.compare(8, 8, "harness!") != 0) return;
      uint64_t n = 0;
      std::memcpy(&n, d.data() + 16, sizeof n);
      std::scoped_lock lock(mu);
      seen = std::max(seen, n);
      cv.notify_all();
    };
    mc.on_stun = [](std::string d, const p2p::Path&) { (void)p2p::DecodeBindingResponse(d); };
    auto m = p2p::MuxConn::Listen(mc);
    Check(m.has_value());
    mux = std::move(*m);
    auto slots = std::make_shared<Slots>();
    auto admit = [slots](const p2p::AddrPort&) -> base::Result<std::shared_ptr<p2p::Admission>> {
      if (slots->n.fetch_add(1) >= 4) {
        slots->n.fetch_sub(1);
        return base::Fail(base::Errorf("too many sessions"));
      }
      return std::shared_ptr<p2p::Admission>(std::make_shared<Slot>(slots));
    };
    p2p::QuicOptions o{.cert_pem = cert, .key_pem = key};
    o.handshake_timeout = 200ms;
    o.idle_timeout = 500ms;
    auto ep = p2p::QuicEndpoint::Listen(*mux, admit, o);
    Check(ep.has_value());
    endpoint = std::move(*ep);
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    Check(fd >= 0);
    to.sin_family = AF_INET;
    to.sin_port = htons(mux->LocalAddr().port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }

  void Send(std::string_view d) {
    (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // The endpoint's answers are read and dropped, so that they never fill
  // this socket.
  void DrainAnswers() {
    char buf[2048];
    while (::recv(fd, buf, sizeof buf, 0) >= 0) {
    }
  }
  // Sends the harness's probe number n until it comes out of the other end.
  bool ReadUpTo(uint64_t n) {
    std::string probe = std::string(p2p::kProbeMagic) + "harness!";
    probe.append(reinterpret_cast<const char*>(&n), sizeof n);
    probe.resize(p2p::kProbeSize, '\0');
    for (int attempt = 0; attempt < 20; ++attempt) {
      Send(probe);
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, 500ms, [&] { return seen >= n; })) return true;
    }
    return false;
  }

  std::unique_ptr<p2p::MuxConn> mux;
  std::unique_ptr<p2p::QuicEndpoint> endpoint;
  int fd = -1;
  sockaddr_in to{};
  std::mutex mu;
  std::condition_variable cv;
  uint64_t seen = 0;
  uint64_t inputs = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig();  // lives for the whole run, as a server's endpoint does
  size_t pos = 0;
  for (int n = 0; size - pos >= 2 && n < 64; ++n) {
    size_t len = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    rig->Send(std::string_view(reinterpret_cast<const char*>(data) + pos, len));
    pos += len;
  }
  // A stopped or stuck read loop is a finding like a crash.
  Check(rig->ReadUpTo(++rig->inputs));
  rig->DrainAnswers();
  const p2p::QuicStats st = rig->endpoint->Stats();
  Check(st.unacked == 0);  // nobody wrote
  return 0;
}
