#include "internal/relay/relay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/dvrproto/proto.h"
#include "internal/httpx/client.h"
#include "internal/netx/websocket.h"
#include "internal/security/identity.h"
#include "internal/testutil/netns.h"
#include "internal/testutil/sockets.h"
#include "internal/testutil/test_ca.h"

namespace luram::relay {
namespace {

// A directory that passes every call to another; tests change the calls
// they watch or break.
class ForwardingDirectory : public Directory {
 public:
  explicit ForwardingDirectory(std::unique_ptr<Directory> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<ControlPeer> SetLink(const std::string& room, RoomLink link) override {
    return inner_->SetLink(room, std::move(link));
  }
  std::vector<std::shared_ptr<StreamWaiter>> DropLink(const std::string& room, uint64_t serial) override {
    return inner_->DropLink(room, serial);
  }
  bool HasLink(const std::string& room) const override { return inner_->HasLink(room); }
  base::Result<OpenedStream> OpenStream(const std::string& room, const std::string& ip,
                                        std::shared_ptr<StreamWaiter> waiter) override {
    return inner_->OpenStream(room, ip, std::move(waiter));
  }
  std::optional<PendingStream> FindPending(const std::string& room, const std::string& id) const override {
    return inner_->FindPending(room, id);
  }
  std::shared_ptr<StreamWaiter> TakePending(const std::string& room, const std::string& id) override {
    return inner_->TakePending(room, id);
  }
  void EndStream(const std::string& room, const std::string& id) override { inner_->EndStream(room, id); }
  int StreamCount(const std::string& room) const override { return inner_->StreamCount(room); }
  NonceVerdict RememberNonce(const std::string& room, const std::string& ip, const std::string& nonce,
                             base::Time expires, base::Time now) override {
    return inner_->RememberNonce(room, ip, nonce, expires, now);
  }
  bool ClaimRoom(const std::string& ip, const std::string& room, base::Time until, base::Time now) override {
    return inner_->ClaimRoom(ip, room, until, now);
  }
  bool SetListing(const std::string& room, const std::string& tag, base::Time now, base::Duration lifetime) override {
    return inner_->SetListing(room, tag, now, lifetime);
  }
  std::vector<std::string> Listed(const std::string& tag, base::Time now) const override {
    return inner_->Listed(tag, now);
  }
  void NoteRefused(const std::string& tag, base::Time until, base::Time now) override {
    inner_->NoteRefused(tag, until, now);
  }
  bool Refused(const std::string& tag, base::Time now) const override { return inner_->Refused(tag, now); }
  void Sweep(base::Time now) override { inner_->Sweep(now); }

 private:
  std::unique_ptr<Directory> inner_;
};

// A directory whose listing fails as no directory should: the work of one
// request throws on an event loop.
class ThrowingListings final : public ForwardingDirectory {
 public:
  using ForwardingDirectory::ForwardingDirectory;
  std::vector<std::string> Listed(const std::string&, base::Time) const override {
    throw std::runtime_error("listing store gone");
  }
};

// The streams that ended, for a test to wait on.
class EndWatch final : public ForwardingDirectory {
 public:
  using ForwardingDirectory::ForwardingDirectory;
  void EndStream(const std::string& room, const std::string& id) override {
    ForwardingDirectory::EndStream(room, id);
    std::scoped_lock lock(mu_);
    ended_.insert(id);
    cv_.notify_all();
  }
  // Whether stream id ends within a generous while.
  bool Ends(const std::string& id) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_.contains(id); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> ended_;
};

// A room's server as the directory keeps it, without a link: the streams it
// is asked to open wait in a queue.
class FakeServer final : public ControlPeer {
 public:
  void SendOpen(std::string id, std::string) override { (void)opens_.TryPush(std::move(id)); }
  void Replaced() override {}
  // The id of the next stream asked for; "" when none comes within a
  // generous while.
  std::string NextOpen() {
    auto id = opens_.Pop(base::Context(), std::chrono::seconds(10));
    return id ? *id : "";
  }

 private:
  base::Queue<std::string> opens_{16};
};

TEST(RelayTest, ARequestThatThrowsEndsItsConnectionAndTheRelayServesOn) {
  std::mutex mu;
  std::vector<std::string> lines;
  Options o;
  o.listen = "127.0.0.1:0";
  o.threads = 1;
  o.logf = [&](const std::string& line) {
    std::scoped_lock lock(mu);
    lines.push_back(line);
  };
  auto relay = Relay::New(std::move(o), std::make_unique<ThrowingListings>(NewMemoryDirectory()));
  ASSERT_TRUE(relay) << relay.error().Message();
  std::thread run([&] { (*relay)->Run(); });
  const std::string base = "http://" + (*relay)->Address();
  auto client = httpx::Client::New();
  auto get = [&](const std::string& path) {
    httpx::Request req;
    req.url = base + path;
    return client->Do(base::Context(), req);
  };
  for (int i = 0; i < 3; ++i) {
    // A valid tag reaches the listing, which throws: no answer, the
    // connection closed.
    EXPECT_FALSE(get("/v1/web/rooms?tag=abcdefghijklmnop"));
    // The same loop still serves what does not throw.
    auto ok = get("/v1/web/rooms?tag=not-a-tag");
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ((*ok)->status(), 200);
  }
  (*relay)->Stop();
  run.join();
  std::scoped_lock lock(mu);
  int failed = 0;
  for (const auto& l : lines) failed += l.find("relay/session_failed in=request") != std::string::npos;
  EXPECT_GE(failed, 3);  // the client may try a request again on a closed connection
}

// A host holds a whole IPv6 /64 and may dial from a fresh address of it
// each time: its connections count as one address's, while another /64 and
// an IPv4 host (arriving mapped on the dual-stack listener) have their own.
TEST(RelayTest, TheAddressesOfOneSlash64ShareOneAddresssConnections) {
  LURAM_IN_NET_NAMESPACE();
  ASSERT_EQ(std::system("ip link set lo up && ip addr add 10.9.0.1/16 dev lo && "
                        "ip -6 addr add fd0a::1/64 dev lo nodad && ip -6 route replace local fd0a::/48 dev lo"),
            0);
  Options o;
  o.listen = "[::]:0";
  o.threads = 1;
  o.limits.max_connections_per_ip = 4;
  auto relay = Relay::New(std::move(o));
  ASSERT_TRUE(relay) << relay.error().Message();
  std::thread run([&] { (*relay)->Run(); });
  const std::string addr = (*relay)->Address();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  struct Case {
    const char* name;
    std::vector<std::string> from;
    int closed;
  };
  std::vector<Case> cases = {
      {"twenty addresses of one /64", {}, 16},
      {"another /64", {"fd0a:0:0:1::2", "fd0a:0:0:1::3", "fd0a:0:0:1::4", "fd0a:0:0:1::5"}, 0},
      {"one IPv4 host", std::vector<std::string>(6, "10.9.0.5"), 2},
  };
  for (int i = 2; i < 22; ++i) cases[0].from.push_back(fmt::format("fd0a::{:x}", i));
  std::vector<std::vector<int>> fds;
  for (const Case& c : cases) {
    fds.emplace_back();
    for (const std::string& src : c.from) {
      fds.back().push_back(testutil::DialAny(src, src.find(':') == std::string::npos ? "10.9.0.1" : "fd0a::1", port));
      EXPECT_GE(fds.back().back(), 0) << src;
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(testutil::ClosedOf(fds[i], std::chrono::milliseconds(500)), cases[i].closed) << cases[i].name;
  }
  for (const auto& group : fds) {
    for (int fd : group) ::close(fd);
  }
  (*relay)->Stop();
  run.join();
}

// A relay whose one room has a server that is never linked: the test
// answers the server's part, dialling data links signed with its key.
class StreamRelay {
 public:
  StreamRelay() {
    const testutil::CertAndKey ck = testutil::TestCA().IssueServer();
    auto id = security::Identity::FromPEM(ck.cert_pem, ck.key_pem, "");
    EXPECT_TRUE(id) << id.error().Message();
    id_.emplace(std::move(*id));
    Options o;
    o.listen = "127.0.0.1:0";
    o.threads = 2;
    // Far beyond every wait here: no stream ends for want of its server.
    o.limits.join_timeout = std::chrono::hours(1);
    auto watch = std::make_unique<EndWatch>(NewMemoryDirectory({.max_streams_per_client_per_room = 2}));
    dir_ = watch.get();
    auto relay = Relay::New(std::move(o), std::move(watch));
    EXPECT_TRUE(relay) << relay.error().Message();
    relay_ = std::move(*relay);
    run_ = std::thread([this] { relay_->Run(); });
    dir_->SetLink(room(), RoomLink{server_, id_->CertDER(), 1});
  }

  ~StreamRelay() {
    relay_->Stop();
    run_.join();
  }

  const std::string& room() const { return id_->Fingerprint(); }
  EndWatch& dir() { return *dir_; }
  FakeServer& server() { return *server_; }

  base::Result<std::unique_ptr<netx::WebSocket>> Dial(const std::string& path) {
    return netx::DialWebSocket(base::Context(), "ws://" + relay_->Address() + path, {});
  }
  base::Result<std::unique_ptr<netx::WebSocket>> DialClient() { return Dial("/v1/app?room=" + room()); }
  // The server's data link of stream id, signed as the server signs it.
  base::Result<std::unique_ptr<netx::WebSocket>> DialData(const std::string& id) {
    auto sig = dvrproto::Sign(id_->PrivateKey(), dvrproto::DataMessage(room(), id));
    if (!sig) return base::Fail(sig.error());
    return Dial("/v1/data?" + dvrproto::DataQuery(id, room(), *sig));
  }

 private:
  std::optional<security::Identity> id_;
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  EndWatch* dir_ = nullptr;
  std::unique_ptr<Relay> relay_;
  std::thread run_;
};

// A page whose socket dropped while its server was dialling comes back at
// once: the stream it left no longer counts against its address, and the
// server's late data link finds nothing to join.
TEST(RelayTest, AClientThatLeavesBeforeTheJoinGivesBackItsStreamAtOnce) {
  StreamRelay relay;
  // Two waiting streams fill the address's share of the room.
  std::vector<std::unique_ptr<netx::WebSocket>> waiting;
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto ws = relay.DialClient();
    ASSERT_TRUE(ws) << ws.error().Message();
    waiting.push_back(std::move(*ws));
    ids.push_back(relay.server().NextOpen());
    ASSERT_FALSE(ids.back().empty());
  }
  {
    auto ws = relay.DialClient();
    ASSERT_TRUE(ws) << ws.error().Message();
    auto m = (*ws)->ReadMessage();
    ASSERT_FALSE(m);
    const auto* closed = base::As<netx::WSClosed>(m.error());
    ASSERT_TRUE(closed) << m.error().Message();
    EXPECT_EQ(closed->code, kCloseTooManyStreams);
  }

  // One leaves with a closing handshake, the other drops its socket.
  waiting[0]->Close();
  waiting[1]->CloseNow();
  for (const auto& id : ids) EXPECT_TRUE(relay.dir().Ends(id)) << "stream " << id << " still counted";

  auto again = relay.DialClient();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(relay.server().NextOpen().empty());
  auto late = relay.DialData(ids[0]);
  ASSERT_FALSE(late);
  const auto* refused = base::As<netx::WSUpgradeRefused>(late.error());
  ASSERT_TRUE(refused) << late.error().Message();
  EXPECT_EQ(refused->status, 404);
}

// What a client sends while its server dials waits for the data link and
// reaches it once joined; the stream then runs both ways.
TEST(RelayTest, WhatAClientSendsBeforeTheJoinReachesTheServer) {
  StreamRelay relay;
  auto client = relay.DialClient();
  ASSERT_TRUE(client) << client.error().Message();
  const std::string id = relay.server().NextOpen();
  ASSERT_FALSE(id.empty());
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_FALSE((*client)->WriteMessage(netx::WSType::kBinary, request));
  auto data = relay.DialData(id);
  ASSERT_TRUE(data) << data.error().Message();
  std::string got;
  while (got.size() < request.size()) {
    auto m = (*data)->ReadMessage();
    ASSERT_TRUE(m) << m.error().Message();
    got += m->data;
  }
  EXPECT_EQ(got, request);
  ASSERT_FALSE((*data)->WriteMessage(netx::WSType::kBinary, "HTTP/1.1 204"));
  auto back = (*client)->ReadMessage();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->data, "HTTP/1.1 204");
}

}  // namespace
}  // namespace luram::relay
