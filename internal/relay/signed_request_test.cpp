/*
 * Writes signed push and announce bodies as text and follows them through the steps of a request:
 * splitting into raw members, parsing, then CheckSigned over signature, time and nonce. Parsing
 * needs the body alone, while CheckSigned also takes the signed text, a clock and a directory that
 * remembers nonces. Cases that share a directory therefore need nonces of their own, unless a
 * replay is what they test.
 */
#include "internal/relay/signed_request.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/relay/directory.h"
#include "internal/relay/test_signer.h"
#include "internal/security/identity.h"
#include "internal/security/tokens.h"

namespace luram::relay {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(TopLevelMembersTest, GivesEachValueExactlyAsItStands) {
  const std::string body =
      "{ \"a\" : 1 ,\"b\":\"x}\\\"y\",\n\"c\":{\"d\":[1,{\"e\":\"]\"}],\"f\":null}, \"\\u0070ush\" :[] }";
  auto m = TopLevelMembers(body);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0].name, "a");
  EXPECT_EQ((*m)[0].raw, "1");
  // The brace and the escaped quote belong to the string, so neither ends the member, and raw
  // keeps quotes and backslash as written.
  EXPECT_EQ((*m)[1].raw, "\"x}\\\"y\"");
  EXPECT_EQ((*m)[2].raw, "{\"d\":[1,{\"e\":\"]\"}],\"f\":null}");
  EXPECT_EQ((*m)[3].name, "push");  // an escaped name is decoded
  EXPECT_EQ((*m)[3].raw, "[]");
  auto empty = TopLevelMembers(" {} ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(TopLevelMembersTest, RefusesAnythingButOneObject) {
  // Valid JSON that is no object fails like broken text. A number may not start with 0 as in 01,
  // and the byte ff never occurs in UTF-8.
  for (const char* text : {"", "[]", "\"x\"", "{\"a\":1", "{\"a\":1} x", "{\"a\":1}{}", "{a:1}", "{\"a\":01}",
                           "{\"a\":\"\xff\"}"}) {
    EXPECT_FALSE(TopLevelMembers(text)) << text;
  }
}

TEST(SignedRequestTest, RoomsAndTagsHaveOneForm) {
  const std::string hex(64, 'a');
  EXPECT_EQ(ParseRoom(" " + std::string(64, 'A') + "\n"), hex);
  std::string colons;
  // 32 pairs with a colon before each but the first: the same 64 digits in colon form.
  for (int i = 0; i < 32; ++i) colons += (i ? ":" : "") + std::string("AA");
  EXPECT_EQ(ParseRoom(colons), hex);
  EXPECT_FALSE(ParseRoom(std::string(63, 'a')));
  EXPECT_FALSE(ParseRoom(std::string(64, 'g')));
  EXPECT_FALSE(ParseRoom(""));
  // A tag is 16 characters of small letters and the digits 2 to 7, so 15 or 17 characters, a 1, an
  // 8 or a capital each spoil it.
  EXPECT_TRUE(ValidTag("abcdefghijklmnop"));
  EXPECT_TRUE(ValidTag("234567zzzzzzzzzz"));
  for (const char* bad : {"abcdefghijklmno", "abcdefghijklmnopq", "abcdefghijklmno1", "abcdefghijklmno8",
                          "Abcdefghijklmnop", ""}) {
    EXPECT_FALSE(ValidTag(bad)) << bad;
  }
}

// A push body signed by holder, with its push member written as push_json.
struct PushFixture {
  testing::Holder holder;
  // A test sets another value before it builds a body that must not count as a replay.
  std::string nonce = std::string(32, '7');

  // sign_over, when given, is what the signature covers while push_json is still what is sent, so
  // the two can be made to disagree. Left empty, push_json itself is signed.
  std::string Body(int64_t ts, const std::string& push_json, const std::string& sign_over = "") {
    const std::string text =
        dvrpush::Message(holder.room(), ts, nonce, sign_over.empty() ? push_json : sign_over);
    return fmt::format(R"({{"room":"{}","cert":"{}","ts":{},"nonce":"{}","sig":"{}","push":{}}})", holder.room(),
                       security::Base64Std(holder.cert_der()), ts, nonce,
                       security::Base64Std(holder.Sign(text)), push_json);
  }
};

const base::Time kNow = base::FromUnix(1'800'000'000);
const int64_t kNowS = 1'800'000'000;

TEST(SignedRequestTest, PushIsVerifiedOverTheBytesAsSent) {
  PushFixture f;
  // What a sender whose JSON escapes every non-ASCII letter writes: the
  // text decodes to "é", but its hash is the hash of these bytes.
  const std::string push =
      R"({"id":"a-1","targets":[{"token":"ab12","env":"sandbox"}],"titleKey":"t","bodyKey":"b","args":["Caf\u00e9"],)"
      R"("data":{"recordingId":"9","alert":"x"}})";
  auto req = ParsePushRequest(f.Body(kNowS, push));
  ASSERT_TRUE(req) << req.error().error;
  // The escape stays six characters in push_raw, while the decoded argument below holds the
  // letter's two UTF-8 bytes.
  EXPECT_EQ(req->push_raw, push);
  EXPECT_EQ(req->push.args, (std::vector<std::string>{"Caf\xc3\xa9"}));
  EXPECT_EQ(req->push.data.at("alert"), "x");
  ASSERT_EQ(req->push.targets.size(), 1u);
  EXPECT_EQ(req->push.targets[0].env, "sandbox");
  auto dir = NewMemoryDirectory();
  // CheckSigned returns a refusal or nothing, so false means the request was taken.
  EXPECT_FALSE(CheckSigned(req->env, PushText(*req), kNow, minutes(5), *dir));

  // Signed over the re-encoded push ("é" as UTF-8): that is not what was
  // sent, and the relay does not re-encode.
  f.nonce = std::string(32, '8');
  // The body still parses, since its shape is right; the mismatch shows only in CheckSigned. The
  // new nonce rules out a replay as the cause.
  auto re = ParsePushRequest(f.Body(kNowS, push, dvrpush::EncodeJSON(req->push)));
  ASSERT_TRUE(re);
  auto refused = CheckSigned(re->env, PushText(*re), kNow, minutes(5), *dir);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->error, "bad signature");
}

TEST(SignedRequestTest, MalformedBodiesAreRefusedWithTheirReason) {
  PushFixture f;
  const std::string push = R"({"id":"a","targets":[],"titleKey":"t","bodyKey":"b"})";
  const std::string good = f.Body(kNowS, push);
  // Changes the first match only. from must occur in good: otherwise find gives npos and
  // std::string::replace throws.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string b = good;
    b.replace(b.find(from), from.size(), to);
    return b;
  };
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The second case cuts the closing brace and appends another push member. The ts case yields
  // "ts":"1","x":1800000000, so ts becomes text and the number moves to an unknown member. An
  // asterisk is outside the base64 alphabet, which spoils cert and sig alike, yet sig answers 403
  // and cert 400.
  const std::vector<Case> cases = {
      {"not json", 400, "bad request"},
      {good.substr(0, good.size() - 1) + R"(,"push":{}})", 400, "duplicate member"},
      {replace("\"room\":\"", "\"room\":\"X"), 400, "bad room"},
      {replace("\"ts\":", "\"ts\":\"1\",\"x\":"), 400, "bad request"},
      {replace("\"nonce\":\"", "\"nonce\":\"z"), 400, "bad nonce"},
      {replace("\"cert\":\"", "\"cert\":\"*"), 400, "bad cert"},
      {replace("\"sig\":\"", "\"sig\":\"*"), 403, "bad signature"},
      {replace("\"targets\":[]", "\"targets\":[{\"token\":\"ab\",\"env\":\"moon\"}]"), 400, "bad push"},
      {replace("\"titleKey\":\"t\"", "\"titleKey\":7"), 400, "bad push"},
  };
  for (const Case& c : cases) {
    auto r = ParsePushRequest(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_EQ(r.error().error, c.error) << c.body;
  }
}

TEST(SignedRequestTest, ChecksRefuseForeignCertsStaleTimesAndReplays) {
  PushFixture f;
  testing::Holder stranger;
  auto dir = NewMemoryDirectory();
  const std::string push = R"({"id":"a","targets":[],"titleKey":"t","bodyKey":"b"})";
  auto check = [&](const std::string& body, base::Time now) -> std::optional<Refusal> {
    auto req = ParsePushRequest(body);
    EXPECT_TRUE(req) << body;
    if (!req) return Refusal{};
    return CheckSigned(req->env, PushText(*req), now, minutes(5), *dir);
  };
  struct Case {
    std::string name;
    // A function rather than text, so each body is built when its case runs and the nonce counter
    // moves on in that order.
    std::function<std::string()> body;
    base::Time now;
    int status;  // 0: taken
  };
  int n = 0;
  auto fresh = [&] {
    f.nonce = fmt::format("{:032x}", ++n);
    return f.Body(kNowS, push);
  };
  // The window is 300 s to either side: exactly 300 s old is taken, 301 s old or ahead is not. The
  // last case swaps in the stranger's certificate after signing, so the room and the signature no
  // longer belong to it.
  const std::vector<Case> cases = {
      {"fresh", fresh, kNow, 0},
      {"ts 5 minutes old", [&] { f.nonce = fmt::format("{:032x}", ++n); return f.Body(kNowS - 300, push); }, kNow, 0},
      {"ts 301 s old", [&] { f.nonce = fmt::format("{:032x}", ++n); return f.Body(kNowS - 301, push); }, kNow, 403},
      {"ts 301 s ahead", [&] { f.nonce = fmt::format("{:032x}", ++n); return f.Body(kNowS + 301, push); }, kNow, 403},
      {"another holder's cert", [&] {
         std::string b = fresh();
         const std::string mine = security::Base64Std(f.holder.cert_der());
         return b.replace(b.find(mine), mine.size(), security::Base64Std(stranger.cert_der()));
       }, kNow, 403},
  };
  for (const Case& c : cases) {
    auto r = check(c.body(), c.now);
    EXPECT_EQ(r ? r->status : 0, c.status) << c.name;
  }
  // The same request again, four minutes later: its nonce is still known.
  f.nonce = std::string(32, 'c');
  const std::string once = f.Body(kNowS, push);
  EXPECT_FALSE(check(once, kNow));
  // Four minutes lie within the five-minute window, so the time still passes and the spent nonce
  // alone refuses, with 409 instead of 403.
  auto replay = check(once, kNow + minutes(4));
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 409);
  EXPECT_EQ(replay->error, "nonce already used");
  // A refused request spends no nonce.
  f.nonce = std::string(32, 'd');
  EXPECT_TRUE(check(f.Body(kNowS - 400, push), kNow));
  // This reuses the nonce of the body above, refused for being 400 s old. Had that nonce been
  // recorded, this one would be a replay.
  EXPECT_FALSE(check(f.Body(kNowS, push), kNow));
}

TEST(SignedRequestTest, AnnounceTakesAnEmptyTagAndRefusesABadOne) {
  testing::Holder h;
  auto body = [&](const std::string& tag, const std::string& nonce) {
    // AnnounceText makes the text to sign from an Announce, so one is filled first with its last
    // envelope field empty, and the signature goes into the JSON afterwards.
    Announce a{{h.room(), h.cert_der(), kNowS, nonce, ""}, tag};
    const std::string sig = security::Base64Std(h.Sign(AnnounceText(a)));
    return fmt::format(R"({{"room":"{}","cert":"{}","ts":{},"nonce":"{}","sig":"{}","tag":"{}"}})", h.room(),
                       security::Base64Std(h.cert_der()), kNowS, nonce, sig, tag);
  };
  auto dir = NewMemoryDirectory();
  auto withdraw = ParseAnnounce(body("", std::string(32, '1')));
  ASSERT_TRUE(withdraw);
  EXPECT_TRUE(AnnounceText(*withdraw).ends_with("\n"));
  EXPECT_FALSE(CheckSigned(withdraw->env, AnnounceText(*withdraw), kNow, minutes(5), *dir));
  auto listed = ParseAnnounce(body("abcdefghijklmnop", std::string(32, '2')));
  ASSERT_TRUE(listed);
  EXPECT_FALSE(CheckSigned(listed->env, AnnounceText(*listed), kNow, minutes(5), *dir));
  for (const char* tag : {"abcdefghijklmno", "abcdefghijklmno8"}) {
    // Parsing refuses the tag before any nonce is recorded, so both bad tags can use the same one.
    auto bad = ParseAnnounce(body(tag, std::string(32, '3')));
    ASSERT_FALSE(bad) << tag;
    EXPECT_EQ(bad.error().error, "bad tag");
  }
}

}  // namespace
}  // namespace luram::relay
