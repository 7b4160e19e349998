// What the App's tests share: a configuration that keeps the server on
// loopback with discovery, direct access and the relay switched off, an
// HTTPS call to an API pinned to the server's certificate, and a request
// from a home-network peer. Tests only.
//
// Thread-safety: plain functions; CallAPI may run on several tasks at once
// as far as the client allows.
#pragma once

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/media_source.h"
#include "internal/app/scheduling.h"
#include "internal/app/settings_service.h"
#include "internal/app/slot_prober.h"
#include "internal/app/state_view.h"
#include "internal/app/update_gate.h"
#include "internal/base/context.h"
#include "internal/httpx/client.h"
#include "internal/httpx/server.h"
#include "internal/netx/conn.h"
#include "internal/server/app_peer.h"
#include "internal/server/listeners.h"
#include "internal/server/server.h"
#include "internal/testutil/tempdir.h"
#include "internal/webremote/web_access.h"

namespace luram::server::apptest {

// Data and recordings folders in dir, a free API port on 127.0.0.1.
inline app::Config LoopbackConfig(const testutil::TempDir& dir) {
  app::Config c;
  c.data_dir = dir.Join("data");
  c.recordings_dir = dir.Join("rec");
  c.port = 0;
  c.udp_port = -1;
  c.listen_host = "127.0.0.1";
  c.disable_discovery = true;
  c.p2p_port = -1;
  c.relay_url = "off";
  return c;
}

// A port that nothing listens on now and that stays free until the App
// listens on it. A port that a listener on port 0 was given is free only
// while no one else asks: every bind to port 0 and every outgoing
// connection on the machine (other tests' too) takes its port from the
// ephemeral range. This one is taken below that range, which the kernel
// hands to no one by itself. Fails the running test (and gives 0) when
// there is none.
inline int QuietPort() {
  int low = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  constexpr int kFirst = 10000;
  std::mt19937 pick(std::random_device{}());
  for (int i = 0; i < 100 && low > kFirst; ++i) {
    const int port = kFirst + static_cast<int>(pick() % static_cast<unsigned>(low - kFirst));
    // Free on every interface, where the ingress port listens.
    auto ln = Listeners::Listen("", port);
    if (!ln) continue;
    (*ln)->Close();
    return port;
  }
  ADD_FAILURE() << "no free port below the ephemeral range";
  return 0;
}

// Options that read the environment from *env (which must outlive the
// App), keep the machine's own addresses and unit folders out of what the
// server shows, and take the given clock.
inline Options LoopbackOptions(const testutil::TempDir& dir, const std::map<std::string, std::string>* env,
                               const base::Clock* clock) {
  Options o;
  o.getenv = [env](std::string_view name) {
    auto it = env->find(std::string(name));
    return it == env->end() ? std::string() : it->second;
  };
  o.clock = clock;
  o.discovery.local_addresses = [] { return std::vector<std::string>{}; };
  o.update.root = dir.Join("root");
  return o;
}

// A connection whose peer is a home-network address, not loopback.
class HomePeer final : public netx::Conn {
 public:
  explicit HomePeer(std::unique_ptr<netx::Conn> c) : c_(std::move(c)) {}
  base::Result<size_t> Read(char* b, size_t n) override { return c_->Read(b, n); }
  base::Error Write(std::string_view d) override { return c_->Write(d); }
  void Close() override { c_->Close(); }
  base::Error CloseWrite() override { return c_->CloseWrite(); }
  void SetReadDeadline(netx::Deadline t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(netx::Deadline t) override { c_->SetWriteDeadline(t); }
  netx::Addr LocalAddr() const override { return {"tcp", "127.0.0.1", 47820}; }
  netx::Addr RemoteAddr() const override { return {"tcp", "192.168.1.20", 50000}; }

 private:
  std::unique_ptr<netx::Conn> c_;
};

// Sends one request from a home-network peer through handler (plain HTTP
// over an in-memory pipe); the whole reply.
inline std::string FromHomeNetwork(const httpx::Handler& handler, const std::string& request) {
  auto plain = httpx::Server::New(handler);
  EXPECT_TRUE(plain);
  auto [ours, theirs] = netx::Pipe();
  EXPECT_FALSE((*plain)->ServeConn(base::Context(), std::make_unique<HomePeer>(std::move(theirs))));
  EXPECT_FALSE(ours->Write(request));
  ours->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  std::string got;
  char buf[4096];
  while (auto n = ours->Read(buf, sizeof buf)) {
    if (*n == 0) break;
    got.append(buf, *n);
  }
  (*plain)->Close();
  return got;
}

// Ends the run context, shuts the App down within 10 s and releases it;
// nothing when there is none.
inline void StopApp(TestApp& app, const base::CancelFunc& run_cancel) {
  if (!app) return;
  if (run_cancel) run_cancel();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
  app->Shutdown(ctx);
  cancel();
  app.reset();
}

struct APIReply {
  int status = 0;
  std::string body;
  httpx::Headers headers;
  nlohmann::json JSON() const { return nlohmann::json::parse(body, nullptr, false); }
  nlohmann::ordered_json Ordered() const { return nlohmann::ordered_json::parse(body, nullptr, false); }
};

// One request to url; a transport failure fails the running test and
// answers status 0.
inline APIReply CallURL(httpx::Client& client, std::string method, std::string url, std::string body = "",
                        const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  httpx::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  for (const auto& [k, v] : headers) req.headers.Add(k, v);
  auto resp = client.Do(base::Context(), req);
  EXPECT_TRUE(resp) << resp.error().Message();
  if (!resp) return {};
  APIReply out{(*resp)->status(), "", (*resp)->headers()};
  if (auto b = (*resp)->ReadAll(64 << 20)) out.body = *b;
  return out;
}

// One request to https://127.0.0.1:port, as CallURL.
inline APIReply CallAPI(httpx::Client& client, int port, std::string method, const std::string& path,
                        std::string body = "", const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return CallURL(client, std::move(method), "https://127.0.0.1:" + std::to_string(port) + path, std::move(body),
                 headers);
}

}  // namespace luram::server::apptest
