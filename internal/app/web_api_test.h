// The page's API as the page reaches it: tunnels into the App's own tunnel
// server over in-memory pipes, signed in locally, with the access code or
// with a page password, and one request at a time through them. Tests and
// benchmarks only.
//
// Thread-safety: a PageTunnel belongs to the task that opened it; its
// server side runs on a task of its own, joined when it is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/app/server.h"
#include "internal/app/web_remote.h"
#include "internal/netx/conn.h"
#include "internal/security/tokens.h"
#include "internal/webtunnel/srp.h"
#include "internal/webtunnel/tunnel_client_testing.h"

namespace luram::app::apptest {

// One answer of the page's API.
struct PageReply {
  int status = 0;
  nlohmann::json headers;  // lower-case names
  std::string body;
  bool ended = false;
  nlohmann::json JSON() const { return nlohmann::json::parse(body, nullptr, false); }
  nlohmann::ordered_json Ordered() const { return nlohmann::ordered_json::parse(body, nullptr, false); }
  std::string Header(const std::string& name) const { return headers.value(name, ""); }
};

class PageTunnel {
 public:
  // A tunnel of this trust into web's tunnel server, not yet signed in.
  PageTunnel(WebRuntime& web, webtunnel::Trust trust) {
    auto [ours, theirs] = netx::Pipe();
    ours_ = std::move(ours);
    theirs_ = std::move(theirs);
    netx::Conn* conn = theirs_.get();
    server_ = std::thread([&web, conn, trust] {
      (void)web.ServeWebTunnel(base::Context(), *conn, trust, "peer:203.0.113.9:1");
    });
    client_ = std::make_unique<webtunnel::testing::TunnelClient>(*ours_);
  }
  ~PageTunnel() {
    ours_->Close();
    server_.join();
  }
  PageTunnel(const PageTunnel&) = delete;
  PageTunnel& operator=(const PageTunnel&) = delete;

  webtunnel::testing::TunnelClient& client() { return *client_; }
  // A fresh stream id.
  uint32_t NextID() { return next_id_++; }

  // One request, its whole answer.
  PageReply Call(const std::string& method, const std::string& path, const std::string& body = "",
                 const nlohmann::json& headers = nullptr) {
    uint32_t id = NextID();
    PageReply out;
    if (client_->Request(id, method, path, headers, body)) return out;
    auto got = client_->ReadResponse(id);
    if (!got) return out;
    out.status = got->head.value("st", 0);
    out.headers = got->head.value("h", nlohmann::json::object());
    out.body = std::move(got->body);
    out.ended = got->ended;
    return out;
  }

 private:
  std::unique_ptr<netx::Conn> ours_, theirs_;
  std::thread server_;
  std::unique_ptr<webtunnel::testing::TunnelClient> client_;
  uint32_t next_id_ = 1;
};

// A password record of few iterations (quick sign-ins) stored as the page
// would leave it; returns the password.
inline std::string StorePagePassword(WebRuntime& web, int64_t version = 1) {
  const std::string password = "page password";
  const std::string salt = security::RandomBytes(16);
  WebRemote rec;
  rec.tag = "abcdefghijklmnop";
  rec.kind = "password";
  rec.salt = webtunnel::HexBytes(salt);
  rec.iter = 1000;
  rec.verifier = webtunnel::Verifier(password, salt, static_cast<int>(rec.iter)).Hex();
  rec.version = version;
  rec.changed_at = 1;
  rec.enabled = true;
  (void)web.Save(base::Context(), rec);
  return password;
}

}  // namespace luram::app::apptest
