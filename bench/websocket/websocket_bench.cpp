// Bytes through our WebSocket (client to server, masked, in 64 KiB binary
// messages as the relay link writes them, read back as a byte stream) beside
// the same bytes copied over a plain TCP connection, in one run on loopback.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/base/thread.h"
#include "internal/netx/tcp.h"
#include "internal/netx/websocket.h"

namespace {

using namespace luram;

constexpr size_t kTotal = 64 << 20;
constexpr size_t kPiece = 64 << 10;

struct Ends {
  std::unique_ptr<netx::Conn> a;
  std::unique_ptr<netx::Conn> b;
};

Ends Loopback() {
  auto ln = netx::ListenTCP("127.0.0.1", 0);
  auto a = netx::DialTCP(base::Context(), "127.0.0.1", (*ln)->LocalAddr().port);
  auto b = (*ln)->Accept(base::Context());
  return {std::move(*a), std::move(*b)};
}

// Reads until kTotal bytes came.
void Drain(netx::Conn& c) {
  std::string buf(kPiece, '\0');
  size_t got = 0;
  while (got < kTotal) {
    auto n = c.Read(buf.data(), buf.size());
    if (!n || *n == 0) return;
    got += *n;
  }
}

void BM_TCPCopy(benchmark::State& state) {
  const std::string piece(kPiece, 'x');
  for (auto _ : state) {
    Ends e = Loopback();
    base::Thread reader("bench-read", [&] { Drain(*e.b); });
    for (size_t sent = 0; sent < kTotal; sent += kPiece) (void)e.a->Write(piece);
    reader.Join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_WebSocketStream(benchmark::State& state) {
  const std::string piece(kPiece, 'x');
  for (auto _ : state) {
    Ends e = Loopback();
    netx::WebSocket client(std::move(e.a), netx::WebSocket::Role::kClient);
    auto server =
        netx::WebSocketConn(std::make_unique<netx::WebSocket>(std::move(e.b), netx::WebSocket::Role::kServer));
    base::Thread reader("bench-read", [&] { Drain(*server); });
    for (size_t sent = 0; sent < kTotal; sent += kPiece) (void)client.WriteMessage(netx::WSType::kBinary, piece);
    reader.Join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

BENCHMARK(BM_TCPCopy)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_WebSocketStream)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
