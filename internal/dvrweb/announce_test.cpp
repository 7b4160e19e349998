// The web announce: its signed body as the relay checks it, and Send
// against a relay of ours on loopback that answers as scripted.
#include "internal/dvrweb/announce.h"

#include <mutex>

#include <gtest/gtest.h>

#include "internal/dvrproto/proto.h"
#include "internal/httpx/client.h"
#include "internal/security/identity.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/tempdir.h"

namespace luram::dvrweb {
namespace {

// The websocket scheme maps to its HTTP twin, wss to https and ws to http, while an https URL
// keeps its scheme. A port survives, and the path gets one leading slash whether or not the relay
// URL ended in one.
TEST(AnnounceURL, FromTheRelayURL) {
  EXPECT_EQ(URLFor("wss://relay.example/"), "https://relay.example/v1/web/announce");
  EXPECT_EQ(URLFor("ws://127.0.0.1:8080"), "http://127.0.0.1:8080/v1/web/announce");
  EXPECT_EQ(URLFor("https://relay.example"), "https://relay.example/v1/web/announce");
}

TEST(NewAnnounce, SignsWhatTheRelayVerifiesAndRefusesBadTags) {
  testutil::TempDir dir;
  auto id = security::LoadOrCreateIdentity(dir.Path(), "den");
  ASSERT_TRUE(id) << id.error().Message();
  // Signing and verifying share this fixed time, so the check does not depend on the machine's
  // clock.
  const base::Time now = base::FromUnix(1'800'000'000);
  for (const std::string tag : {"abcdefghijk23457", ""}) {
    SCOPED_TRACE(tag);
    auto a = NewAnnounce(tag, now, *id);
    ASSERT_TRUE(a) << a.error().Message();
    const std::string body = EncodeJSON(*a);
    EXPECT_LT(body.find("\"room\""), body.find("\"cert\""));
    EXPECT_LT(body.find("\"sig\""), body.find("\"tag\"")) << body;
    EXPECT_NE(body.find("\"tag\":\"" + tag + "\""), std::string::npos) << "a withdrawal names its empty tag";
    auto verified = dvrproto::VerifyAnnounceBody(body, now);
    EXPECT_TRUE(verified) << verified.error().Message();
    // The tag closes the signed message right after a newline. With the good tag the last byte is
    // '7'; with an empty tag it is the newline itself.
    EXPECT_EQ(dvrproto::AnnounceMessage(a->room, a->ts, a->nonce, a->tag).back(), tag.empty() ? '\n' : tag.back());
  }
  // Each bad tag strays from the good one in a single respect: 15 characters instead of 16, an 8,
  // a 1, or capitals.
  for (const std::string tag : {"abcdefghijk2345", "abcdefghijk23458", "abcdefghijk23451", "ABCDEFGHIJK23457"}) {
    auto a = NewAnnounce(tag, now, *id);
    ASSERT_FALSE(a) << tag;
    EXPECT_EQ(a.error().Message(), "bad tag") << tag;
  }
}

TEST(SendAnnounce, OnlyNoContentIsSuccess) {
  struct Case {
    testutil::Reply reply;
    std::string err;  // "" for none
  };
  const std::vector<Case> cases = {
      {testutil::TextReply(204, "No Content", ""), ""},
      {testutil::TextReply(200, "OK", "{}"), "web announce: 200 OK"},
      {testutil::TextReply(409, "Conflict", R"({"error":"nonce seen"})"), "web announce: nonce seen"},
      {testutil::TextReply(502, "Bad Gateway", ""), "web announce: 502 Bad Gateway"},
  };
  // Guards next, which the test swaps between sends while the relay's handler reads it on another
  // thread.
  std::mutex mu;
  testutil::Reply next;
  testutil::HTTPServer relay([&](const testutil::SeenRequest&) {
    std::scoped_lock lock(mu);
    return next;
  });
  Announce a;
  a.room = "room";
  a.tag = "";
  for (const auto& c : cases) {
    {
      std::scoped_lock lock(mu);
      next = c.reply;
    }
    base::Error err = SendAnnounce(base::Context(), nullptr, relay.URL("/"), a);
    // An error field in a JSON reply becomes the message; without one the status line does. Even
    // 200 counts as a failure.
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.reply.status;
  }
  auto seen = relay.Requests();
  // One request for each case shows that a failed send is not repeated, not even after the 502.
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/web/announce");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, EncodeJSON(a));
}

}  // namespace
}  // namespace luram::dvrweb
