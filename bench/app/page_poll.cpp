// Pages polling a running server's state as the browser page does it: each
// page is a tunnel over a WebSocket to the server's /web/ws (TLS, the
// server's certificate trusted, local mode), asking GET /api/state again
// and again. Prints the median and the 90th percentile of one answer over
// all pages, the recordings the last answer listed and its size.
//
//   app_page_poll PORT CA_PEM_FILE PAGES REQUESTS [PAUSE_MS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/netx/websocket.h"
#include "internal/webtunnel/tunnel_client_testing.h"

using namespace luram;

namespace {

struct Result {
  std::vector<double> ms;
  size_t listed = 0, bytes = 0;
  std::string error;
};

void Poll(int port, const std::string& ca, int requests, int pause_ms, Result& out) {
  base::Context ctx;
  netx::WSDialConfig cfg;
  cfg.tls.ca_pem = ca;
  auto ws = netx::DialWebSocket(ctx, "wss://127.0.0.1:" + std::to_string(port) + "/web/ws", cfg);
  if (!ws) {
    out.error = ws.error().Message();
    return;
  }
  std::unique_ptr<netx::Conn> conn = netx::WebSocketConn(std::move(*ws));
  webtunnel::testing::TunnelClient client(*conn);
  if (std::string refused = client.OpenLocal(); !refused.empty()) {
    out.error = "local mode refused: " + refused;
    return;
  }
  for (uint32_t id = 1; id <= static_cast<uint32_t>(requests); ++id) {
    const auto start = std::chrono::steady_clock::now();
    if (auto err = client.Request(id, "GET", "/api/state")) {
      out.error = err.Message();
      return;
    }
    auto r = client.ReadResponse(id);
    out.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!r || r->head.value("st", 0) != 200) {
      out.error = r ? "status " + r->head.dump() : r.error().Message();
      return;
    }
    out.bytes = r->body.size();
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    out.listed = j.is_object() && j["recordings"].is_array() ? j["recordings"].size() : 0;
    if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  conn->Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: app_page_poll PORT CA_PEM_FILE PAGES REQUESTS [PAUSE_MS]\n");
    return 2;
  }
  const int port = std::stoi(argv[1]), pages = std::stoi(argv[3]), requests = std::stoi(argv[4]);
  const int pause_ms = argc == 6 ? std::stoi(argv[5]) : 0;
  std::ifstream in(argv[2]);
  std::stringstream ca;
  ca << in.rdbuf();
  std::vector<Result> results(pages);
  std::vector<std::thread> threads;
  for (int p = 0; p < pages; ++p) {
    threads.emplace_back([&, p] { Poll(port, ca.str(), requests, pause_ms, results[p]); });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (const auto& r : results) {
    if (!r.error.empty()) {
      std::fprintf(stderr, "page: %s\n", r.error.c_str());
      return 1;
    }
    all.insert(all.end(), r.ms.begin(), r.ms.end());
  }
  std::sort(all.begin(), all.end());
  std::printf("%.3f %.3f %zu %zu\n", all[all.size() / 2], all[all.size() * 9 / 10], results[0].listed,
              results[0].bytes);
  return 0;
}
