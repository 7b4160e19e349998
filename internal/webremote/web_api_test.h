// The page's API as the page reaches it: a page client over any tunnel
// connection (requests one at a time, a followed stream, a cancel), and
// tunnels into the App's own tunnel server over in-memory pipes. Tests and
// benchmarks only.
//
// Thread-safety: a PageClient and a PageTunnel belong to the task that
// made them; a PageTunnel's server side runs on a task of its own, joined
// when it is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/netx/conn.h"
#include "internal/security/tokens.h"
#include "internal/webremote/web_remote.h"
#include "internal/webtunnel/srp.h"
#include "internal/webtunnel/tunnel_client_testing.h"

namespace luram::webremote::apptest {

// One answer of the page's API.
struct PageReply {
  int status = 0;
  nlohmann::json headers = nlohmann::json::object();  // lower-case names
  std::string body;
  bool ended = false;
  nlohmann::json JSON() const { return nlohmann::json::parse(body, nullptr, false); }
  nlohmann::ordered_json Ordered() const { return nlohmann::ordered_json::parse(body, nullptr, false); }
  std::string Header(const std::string& name) const { return headers.value(name, ""); }
};

// The page's side of one tunnel.
class PageClient {
 public:
  explicit PageClient(netx::Conn& conn) : client_(conn) {}

  webtunnel::testing::TunnelClient& client() { return client_; }
  // A fresh stream id.
  uint32_t NextID() { return next_id_++; }

  // One request, its whole answer.
  PageReply Call(const std::string& method, const std::string& path, const std::string& body = "",
                 const nlohmann::json& headers = nullptr) {
    uint32_t id = NextID();
    PageReply out;
    if (client_.Request(id, method, path, headers, body)) return out;
    auto got = client_.ReadResponse(id);
    if (!got) return out;
    out.status = got->head.value("st", 0);
    out.headers = got->head.value("h", nlohmann::json::object());
    out.body = std::move(got->body);
    out.ended = got->ended;
    return out;
  }

  // GET path on a fresh stream, read to its end with credit returned for
  // every byte; after_head runs once the head has come. The heads of other
  // streams that come meanwhile land in heads().
  PageReply Follow(const std::string& path, const std::function<void()>& after_head = {},
                   const nlohmann::json& headers = nullptr) {
    const uint32_t id = NextID();
    PageReply out;
    if (client_.Request(id, "GET", path, headers)) return out;
    for (;;) {
      auto m = client_.Next();
      if (!m) return out;
      if (m->type == 0x01 && m->json.value("t", "") == "res") {
        const uint32_t of = m->json.value("id", 0u);
        if (of != id) {
          heads_[of] = m->json;
          continue;
        }
        out.status = m->json.value("st", 0);
        out.headers = m->json.value("h", nlohmann::json::object());
        if (after_head) after_head();
      } else if (m->type == 0x01 && m->json.value("t", "") == "ping") {
        (void)client_.SendJSON({{"t", "pong"}});
      } else if (m->type == 0x02 && m->id == id) {
        out.body += m->data;
        if (client_.Credit(id, static_cast<int64_t>(m->data.size()))) return out;
      } else if (m->type == 0x03 && m->id == id) {
        out.ended = true;
        return out;
      }
    }
  }
  const std::map<uint32_t, nlohmann::json>& heads() const { return heads_; }
  // The reply head of stream id, reading on until it comes (a stream's end
  // can overtake the head of a request sent while it ran); null when the
  // tunnel ends first.
  nlohmann::json Head(uint32_t id) {
    while (!heads_.contains(id)) {
      auto m = client_.Next();
      if (!m) return nullptr;
      if (m->type == 0x01 && m->json.value("t", "") == "res") heads_[m->json.value("id", 0u)] = m->json;
    }
    return heads_.at(id);
  }

  // Cancels stream id and measures how long until the id opens a new
  // stream, which proves the old one has left the tunnel (a request on an
  // id still open is ignored); nullopt when that takes over 5 s.
  std::optional<std::chrono::milliseconds> CancelAndReuse(uint32_t id) {
    const auto start = std::chrono::steady_clock::now();
    if (client_.Cancel(id)) return std::nullopt;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
      // The ping's answer ends each round.
      if (client_.Request(id, "GET", "/api/state") || client_.SendJSON({{"t", "ping"}})) return std::nullopt;
      for (bool pong = false; !pong;) {
        auto m = client_.Next();
        if (!m) return std::nullopt;
        const std::string t = m->type == 0x01 ? m->json.value("t", "") : "";
        if (t == "res" && m->json.value("id", 0u) == id && m->json.value("st", 0) == 200) {
          return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        }
        pong = t == "pong";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  webtunnel::testing::TunnelClient client_;
  uint32_t next_id_ = 1;
  std::map<uint32_t, nlohmann::json> heads_;
};

// A tunnel of this trust into web's tunnel server over an in-memory pipe,
// not yet signed in.
class PageTunnel : public PageClient {
 public:
  PageTunnel(WebRuntime& web, webtunnel::Trust trust) : PageTunnel(web, trust, netx::Pipe()) {}
  ~PageTunnel() {
    ours_->Close();
    server_.join();
  }
  PageTunnel(const PageTunnel&) = delete;
  PageTunnel& operator=(const PageTunnel&) = delete;

 private:
  using Ends = std::pair<std::unique_ptr<netx::Conn>, std::unique_ptr<netx::Conn>>;
  PageTunnel(WebRuntime& web, webtunnel::Trust trust, Ends ends)
      : PageClient(*ends.first), ours_(std::move(ends.first)), theirs_(std::move(ends.second)) {
    netx::Conn* conn = theirs_.get();
    server_ = std::thread(
        [&web, conn, trust] { (void)web.ServeWebTunnel(base::Context(), *conn, trust, "peer:203.0.113.9:1"); });
  }
  std::unique_ptr<netx::Conn> ours_, theirs_;
  std::thread server_;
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

}  // namespace luram::webremote::apptest
