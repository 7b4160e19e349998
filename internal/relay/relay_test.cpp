#include "internal/relay/relay.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/httpx/client.h"

namespace luram::relay {
namespace {

// A directory whose listing fails as no directory should: the work of one
// request throws on an event loop.
class ThrowingListings final : public Directory {
 public:
  explicit ThrowingListings(std::unique_ptr<Directory> inner) : inner_(std::move(inner)) {}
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
  bool RememberNonce(const std::string& room, const std::string& nonce, base::Time expires,
                     base::Time now) override {
    return inner_->RememberNonce(room, nonce, expires, now);
  }
  void SetListing(const std::string& room, const std::string& tag, base::Time now,
                  base::Duration lifetime) override {
    inner_->SetListing(room, tag, now, lifetime);
  }
  std::vector<std::string> Listed(const std::string&, base::Time) const override {
    throw std::runtime_error("listing store gone");
  }
  void Sweep(base::Time now) override { inner_->Sweep(now); }

 private:
  std::unique_ptr<Directory> inner_;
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

}  // namespace
}  // namespace luram::relay
