// How fast a handler's body streams through a sealed web tunnel on loopback
// TCP (the client returning credit every 256 KiB, as the page does), beside
// the same body over HTTPS through the HTTP server in the same run; and what
// one SRP handshake costs the server.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>

#include "internal/base/thread.h"
#include "internal/httpx/server.h"
#include "internal/netx/tcp.h"
#include "internal/netx/tls.h"
#include "internal/testutil/test_ca.h"
#include "internal/webtunnel/server.h"
#include "internal/webtunnel/srp.h"
#include "internal/webtunnel/srp_client_testing.h"
#include "internal/webtunnel/tunnel_client_testing.h"

using namespace luram;

namespace {

constexpr size_t kBodyBytes = 256u << 20;
constexpr size_t kWriteBytes = 1u << 20;

// Both streaming benchmarks send their body through this function, so they differ only in the
// transport. The body is a whole number of blocks, 256 writes of 1 MiB, so the loop ends at
// exactly kBodyBytes. A failed write ends it early, which the readers report as a short body.
void WriteBody(httpx::ResponseWriter& w) {
  static const std::string block(kWriteBytes, 'm');
  for (size_t sent = 0; sent < kBodyBytes; sent += block.size()) {
    if (w.Write(block)) return;
  }
}

void BM_SealedTunnelStream(benchmark::State& state) {
  webtunnel::Config cfg;
  std::string salt = "bench-salt-16byt";
  auto v = webtunnel::Verifier("bench", salt, 1);
  // The callback refers to salt and v, so both must outlive the server. The salt and the number
  // must be the ones v was made with, or the client would derive a different key and its sign-in
  // would fail.
  cfg.credential = [&](webtunnel::Trust) {
    return std::make_pair(std::optional<webtunnel::Credential>({"password", salt, v, 1}), std::string());
  };
  cfg.handler = [](httpx::ResponseWriter& w, httpx::ServerRequest&) { WriteBody(w); };
  auto server = webtunnel::NewServer(cfg);
  auto ln = std::move(*netx::ListenTCP("127.0.0.1", 0));
  int port = ln->LocalAddr().port;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Accepts a single connection and serves it on this thread until it ends, while the benchmark
  // thread plays the client.
  base::Thread accept("bench-accept", [&, c = ctx] {
    auto conn = ln->Accept(c);
    if (conn) (void)server->Serve(c, **conn, webtunnel::Trust::kRemote, "bench");
  });
  auto conn = std::move(*netx::DialTCP(ctx, "127.0.0.1", port));
  webtunnel::testing::TunnelClient client(*conn);
  if (client.SignIn("bench") != "") {
    state.SkipWithError("sign-in failed");
    return;
  }
  uint32_t id = 1;
  for (auto _ : state) {
    (void)client.Request(id, "GET", "/stream");
    // The body is checked by its length alone, which must be exactly kBodyBytes.
    auto r = client.ReadResponse(id, /*keep_body=*/false);
    if (!r || r->body_bytes != kBodyBytes) {
      state.SkipWithError("short body");
      break;
    }
    ++id;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
  // Closing the client's end lets Serve return. Joining first would wait on a server that is still
  // waiting for the next request.
  conn->Close();
  accept.Join();
  cancel();
}

void BM_HttpsStream(benchmark::State& state) {
  auto pair = testutil::SelfSignedServer();
  httpx::ServerOptions opts;
  netx::TLSServerConfig tls;
  tls.cert_pem = pair.cert_pem;
  tls.key_pem = pair.key_pem;
  opts.tls = tls;
  auto server =
      std::move(*httpx::Server::New([](httpx::ResponseWriter& w, httpx::ServerRequest&) { WriteBody(w); }, opts));
  auto ln = std::move(*netx::ListenTCP("127.0.0.1", 0));
  int port = ln->LocalAddr().port;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The listener moves to the serving task; this one only reads port.
  base::Thread serve("bench-https", [&, c = ctx] { (void)server->Serve(c, std::move(ln)); });
  netx::TLSClientConfig ccfg;
  ccfg.server_name = "localhost";
  // The certificate is self-signed, so it serves as its own root here.
  ccfg.ca_pem = pair.cert_pem;
  auto client_tls = std::move(*netx::NewClientTLS(ccfg));
  auto conn = netx::TLSClient(std::move(*netx::DialTCP(ctx, "127.0.0.1", port)), client_tls);
  if (conn->Handshake(ctx)) {
    state.SkipWithError("handshake failed");
    return;
  }
  std::string buf(256 * 1024, '\0');
  for (auto _ : state) {
    (void)conn->Write("GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // Chunked framing adds a few bytes per megabyte: read until the body's
    // bytes and the closing chunk are in.
    size_t got = 0;
    // The closing chunk may be split between two reads, so the end of the stream is carried over.
    // Sixteen bytes are enough for the seven-byte ending.
    std::string tail;
    for (;;) {
      auto n = conn->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      got += *n;
      tail.append(buf.data(), *n);
      if (tail.size() > 16) tail.erase(0, tail.size() - 16);
      // The count includes response headers and chunk framing, so it passes kBodyBytes slightly
      // before the body is complete. The ending decides, and it cannot occur within a body made
      // only of one letter.
      if (got > kBodyBytes && tail.ends_with("\r\n0\r\n\r\n")) break;
    }
    if (got < kBodyBytes) {
      state.SkipWithError("short body");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
  // The serving thread is joined last, after the connection, the context and the server have all
  // been told to stop.
  conn->Close();
  cancel();
  server->Close();
  serve.Join();
}

void BM_SRPHandshakeServerSide(benchmark::State& state) {
  std::string salt = "bench-salt-16byt";
  std::string p = webtunnel::PasswordKey("bench", salt, 1);
  auto v = webtunnel::VerifierFromKey(salt, p);
  std::string b(32, '\x42');
  // Copies from a 32-byte string, so n must not be greater than 32.
  auto fixed = [&](unsigned char* out, size_t n) -> base::Error {
    std::memcpy(out, b.data(), n);
    return {};
  };
  // With b fixed the client's proof is the same every round.
  webtunnel::testing::SRPClient client(std::string(32, '\x17'));
  // This server exists only to give the client a public value. The servers in the loop use the
  // same v and b, so the one proof computed here fits them all and the client's work stays out of
  // the timing.
  auto probe = std::move(*webtunnel::NewSRPServer(v, fixed));
  (void)client.Process(salt, p, probe->PublicB());
  for (auto _ : state) {
    auto srv = std::move(*webtunnel::NewSRPServer(v, fixed));
    // SetA returns an error, so true means failure, while Verify returns true on success. A must
    // be set first because the proof depends on it.
    if (srv->SetA(client.A()) || !srv->Verify(client.M1())) {
      state.SkipWithError("proof refused");
      break;
    }
    benchmark::DoNotOptimize(webtunnel::SessionKeys(srv->SharedKey()));
  }
}

}  // namespace

// The two streams are measured in real time because the server works on another thread, which the
// benchmark thread's CPU time would miss. The handshake runs on one thread and does not need it.
BENCHMARK(BM_SealedTunnelStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_HttpsStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_SRPHandshakeServerSide)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
