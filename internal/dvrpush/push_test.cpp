// The push request's JSON forms and URL, and Send against a relay of ours
// on loopback that answers as scripted.
#include "internal/dvrpush/push.h"

#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/dvrproto/proto.h"
#include "internal/httpx/client.h"
#include "internal/netx/tcp.h"
#include "internal/security/identity.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/tempdir.h"

namespace luram::dvrpush {
namespace {

using namespace std::chrono_literals;

// A push with every optional member filled. The byte \xff is invalid UTF-8 and data is listed out
// of name order, so that both the replacement and the sorting show in the JSON.
Push Full() {
  Push p;
  p.id = "failed-r1";
  p.targets = {{"ab12", "sandbox"}, {"cd34", "production"}};
  p.title_key = "recording.push.title_failed";
  p.body_key = "recording.push.reason_disk_full";
  p.args = {"News \xff", "One"};
  p.thread = "luram-recordings";
  p.data = {{"recordingId", "r1"}, {"alert", "failed"}};
  return p;
}

// Compares whole strings, because key order and spacing count as much as the values: the signature
// depends on the push's exact bytes.
TEST(PushJSON, KeyOrderOmissionsAndInvalidText) {
  EXPECT_EQ(EncodeJSON(Full()),
            R"({"id":"failed-r1","targets":[{"token":"ab12","env":"sandbox"},{"token":"cd34","env":"production"}],)"
            R"("titleKey":"recording.push.title_failed","bodyKey":"recording.push.reason_disk_full",)"
            R"("args":["News )"
            "\xEF\xBF\xBD"
            R"(","One"],"thread":"luram-recordings",)"
            R"("data":{"alert":"failed","recordingId":"r1"}})");
  // Empty targets, titleKey and bodyKey are still written; args, thread and data drop out.
  Push bare;
  bare.id = "x";
  EXPECT_EQ(EncodeJSON(bare), R"({"id":"x","targets":[],"titleKey":"","bodyKey":""})");

  // EncodeJSON copies the signed fields without checking them, so short values will do here.
  Request req;
  req.room = "aa";
  req.cert = "Y2VydA==";
  req.ts = 1'800'000'000;
  req.nonce = "00ff";
  req.sig = "c2ln";
  req.push = bare;
  EXPECT_EQ(EncodeJSON(req), R"({"room":"aa","cert":"Y2VydA==","ts":1800000000,"nonce":"00ff","sig":"c2ln",)"
                             R"("push":{"id":"x","targets":[],"titleKey":"","bodyKey":""}})");

  // The sent count is written even when it is 0, unlike the three members after it.
  EXPECT_EQ(EncodeJSON(Result{}), R"({"sent":0})");
  EXPECT_EQ(EncodeJSON(Result{2, {"ab"}, "partly", {}}), R"({"sent":2,"invalid":["ab"],"error":"partly"})");
  EXPECT_EQ(EncodeJSON(Result{1, {}, "apns: status 500", {"cd", "ef"}}),
            R"({"sent":1,"error":"apns: status 500","failed":["cd","ef"]})");
}

// A member of the wrong type must not spoil the others, and no body may raise an exception.
TEST(PushJSON, ResultsAreReadMemberByMember) {
  struct Case {
    std::string body;
    int64_t sent;
    std::vector<std::string> invalid;
    std::string error;
    std::vector<std::string> failed = {};
  };
  // Leniency needs a complete object: the body cut off inside "invalid" yields nothing, not even
  // the sent of 2 that stands before the break.
  const std::vector<Case> cases = {
      {R"({"sent":3,"invalid":["ab","cd"],"error":""})", 3, {"ab", "cd"}, ""},
      {R"({"sent":"3","invalid":["ab",7,null],"error":"apns"})", 0, {"ab"}, "apns"},
      {R"({"sent":1.5,"invalid":"ab","error":5})", 0, {}, ""},
      {R"([1,2])", 0, {}, ""},
      {R"({"sent":2,"invalid":["ab")", 0, {}, ""},
      {"<html>Bad Gateway</html>", 0, {}, ""},
      {R"({"sent":1,"error":"apns: status 500","failed":["cd",3,"ef"]})", 1, {}, "apns: status 500", {"cd", "ef"}},
      {R"({"sent":1,"failed":"cd"})", 1, {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Result r = ParseResult(c.body);
    EXPECT_EQ(r.sent, c.sent);
    EXPECT_EQ(r.invalid, c.invalid);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.failed, c.failed);
  }
}

TEST(PushURL, FromTheRelayURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://relay.example/", "https://relay.example/v1/push"},
      {"ws://127.0.0.1:9000//", "http://127.0.0.1:9000/v1/push"},
      {"https://relay.example/base", "https://relay.example/base/v1/push"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9/v1/push"},
      {"WSS://relay.example", "WSS://relay.example/v1/push"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(URLFor(in), want) << in;
}

// Takes a request the whole way: NewRequest signs it, EncodeJSON writes it, and the relay's
// VerifyPushBody reads it back.
TEST(PushRequest, IsSignedOverThePushBytesAsSentAndTheRelayVerifiesIt) {
  testutil::TempDir dir;
  auto id = security::LoadOrCreateIdentity(dir.Path(), "den");
  ASSERT_TRUE(id) << id.error().Message();
  // One fixed time serves for signing and checking, so ts sits in the middle of the relay's window
  // whatever the clock says.
  const base::Time now = base::FromUnix(1'800'000'000);
  auto req = NewRequest(now, *id, Full());
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->room, id->Fingerprint());
  EXPECT_EQ(req->ts, 1'800'000'000);
  EXPECT_EQ(req->nonce.size(), 32u);

  // The body's "push" member is the very byte string that was hashed, and
  // the relay's own check accepts the body.
  const std::string body = EncodeJSON(*req);
  // Encoded from a second Full(), so the match also shows that encoding equal pushes gives equal
  // bytes.
  const std::string push_json = EncodeJSON(Full());
  // The last brace of the pattern is the request's own, which pins push as the final member.
  EXPECT_NE(body.find("\"push\":" + push_json + "}"), std::string::npos) << body;
  EXPECT_LT(push_json.find("\"alert\""), push_json.find("\"recordingId\"")) << "data sorted by name";
  auto verified = dvrproto::VerifyPushBody(body, now);
  EXPECT_TRUE(verified) << verified.error().Message();

  // A push altered after signing no longer verifies.
  Request altered = *req;
  // Room, certificate, nonce and time stay valid, so the refusal can come from the signature
  // alone.
  altered.push.body_key = "recording.push.reason_other";
  EXPECT_FALSE(dvrproto::VerifyPushBody(EncodeJSON(altered), now));

  // Message only formats, so a room that is no fingerprint is fine. No line break follows the
  // hash.
  EXPECT_EQ(Message("room", 1'800'000'000, "00ff", push_json),
            "luram-dvr/v1 push\nroom\n1800000000\n00ff\n" + security::Fingerprint(push_json));
}

// The status alone decides whether an answered request sets err; the members of the answer come
// back in either case.
TEST(PushSend, StatusesAnswersAndTransportErrors) {
  struct Case {
    std::string name;
    testutil::Reply reply;
    int64_t sent;
    std::vector<std::string> invalid;
    std::string err;  // "" for none
    std::vector<std::string> failed = {};
  };
  // Well-formed JSON of over 70,000 bytes, above the limit of 65,536. Read whole it would give
  // sent 1, so the expected 0 shows that the limit took effect.
  testutil::Reply oversized =
      testutil::TextReply(200, "OK", R"({"sent":1,"error":")" + std::string(70'000, 'x') + "\"}");
  const std::vector<Case> cases = {
      {"delivered", testutil::TextReply(200, "OK", R"({"sent":2,"invalid":["dead","gone"]})"), 2, {"dead", "gone"}, ""},
      {"nothing delivered", testutil::TextReply(200, "OK", R"({"sent":0})"), 0, {}, ""},
      // Delivered to some: no error, and the devices still owed the push.
      {"partly delivered",
       testutil::TextReply(200, "OK", R"({"sent":1,"error":"apns: status 500","failed":["cd"]})"),
       1,
       {},
       "",
       {"cd"}},
      {"not json", testutil::TextReply(200, "OK", "fine"), 0, {}, ""},
      {"over 64 KiB", oversized, 0, {}, ""},
      {"refused with text",
       testutil::TextReply(502, "Bad Gateway", R"({"sent":0,"invalid":["gone"],"error":"apns down"})"),
       0,
       {"gone"},
       "push: apns down"},
      {"refused without text",
       testutil::TextReply(503, "Service Unavailable", "<html>busy</html>"),
       0,
       {},
       "push: 503 Service Unavailable"},
      {"refused with an empty body", testutil::TextReply(502, "Bad Gateway", ""), 0, {}, "push: 502 Bad Gateway"},
  };
  // Guards next, which the test writes and the relay's handler reads, possibly on another thread.
  std::mutex mu;
  testutil::Reply next;
  testutil::HTTPServer relay([&](const testutil::SeenRequest&) {
    std::scoped_lock lock(mu);
    return next;
  });
  auto client = httpx::Client::New();
  // Cert, nonce and sig stay empty: the scripted relay verifies nothing.
  Request req;
  req.room = "room";
  req.ts = 7;
  req.push = Full();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock must be released before Send, which waits for an answer from the handler that
      // takes the same mutex.
      std::scoped_lock lock(mu);
      next = c.reply;
    }
    // The trailing slash of "/base/" must not be doubled in the target checked below.
    SendOutcome out = Send(base::Context(), *client, relay.URL("/base/"), req);
    EXPECT_EQ(out.err ? out.err.Message() : "", c.err);
    EXPECT_EQ(out.result.sent, c.sent);
    EXPECT_EQ(out.result.invalid, c.invalid);
    EXPECT_EQ(out.result.failed, c.failed);
  }
  auto seen = relay.Requests();
  // One request per case also shows that a 502 or 503 is not retried. The assertion stops the test
  // before seen[0] could be read from an empty list.
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/base/v1/push");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, EncodeJSON(req));

  // Nobody listening: the transport's error alone.
  int port;
  {
    // Port 0 lets the system pick a free port. The listener ends with this block, and its number
    // is used for the call below.
    auto ln = netx::ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(ln);
    port = (*ln)->LocalAddr().port;
  }
  SendOutcome out = Send(base::Context(), *client, "ws://127.0.0.1:" + std::to_string(port), req);
  // Only the presence of an error is checked, since its wording is the transport's.
  EXPECT_TRUE(out.err);
  EXPECT_EQ(out.result.sent, 0);
  EXPECT_TRUE(out.result.invalid.empty());
}

}  // namespace
}  // namespace luram::dvrpush
