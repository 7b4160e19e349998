/*
 * Pins down the exact bytes of the protocol and the reason given for each kind of refusal. Two
 * generated identities supply keys and certificates, so a signature by one can be tried against
 * the other. The larger tests run tables of cases: a valid input is built, one thing about it is
 * changed, and the result is compared with an expected value or error text. For signed bodies it
 * matters whether the change comes before or after signing, because that decides which check has
 * to catch it.
 */
#include "internal/dvrproto/proto.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "internal/dvrproto/control.h"
#include "internal/testutil/test_ca.h"

namespace luram::dvrproto {
namespace {

// One identity per test binary: making a key and certificate is the slow
// part, and every test only reads it.
const testutil::TestIdentity& Den() {
  // A function-local static is built at the first call and kept until the program ends, so the
  // tests share one key and certificate.
  static testutil::TestIdentity id("den");
  return id;
}
const testutil::TestIdentity& Other() {
  static testutil::TestIdentity id("other");
  return id;
}

TEST(Room, NormalizeAndFingerprint) {
  const std::string room = Den().Fingerprint();
  EXPECT_EQ(Fingerprint(Den().CertDER()), room);
  std::string colons;
  // Two digits at a time with a colon before each pair but the first: 64 digits become 95
  // characters.
  for (size_t i = 0; i < room.size(); i += 2) {
    if (i) colons += ':';
    colons += room.substr(i, 2);
  }
  std::string upper;
  // std::toupper takes an int that must fit an unsigned char, hence the inner cast.
  for (char c : colons) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The accepted inputs are the plain room and its upper-case colon form with white space around
  // it. The refused ones have 63 digits, 65 digits, 64 characters with a "g" among them, and none
  // at all.
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {room, true},        {" \t" + upper + "\n", true},      {room.substr(0, 63), false},
      {room + "0", false}, {room.substr(0, 63) + "g", false}, {"", false},
  };
  for (const auto& c : cases) {
    auto got = NormalizeRoom(c.in);
    // An assertion rather than an expectation, because the next lines read either the value or the
    // error and the wrong one may not be there to read.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, room);
    } else {
      EXPECT_EQ(got.error().Message(), "room must be a 64-hex SHA-256 certificate fingerprint");
    }
  }
}

TEST(SignedTexts, ExactBytes) {
  EXPECT_EQ(ControlMessage("r00m", "n+/="), "luram-dvr/v1 control\nr00m\nn+/=");
  EXPECT_EQ(DataMessage("r00m", "s 1"), "luram-dvr/v1 data\nr00m\ns 1");
  // The last line is the SHA-256 of the two bytes "{}", not the JSON itself.
  EXPECT_EQ(PushMessage("r00m", 1700000000, "ab", "{}"),
            "luram-dvr/v1 push\nr00m\n1700000000\nab\n"
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(AnnounceMessage("r00m", 5, "ab", ""), "luram-dvr/v1 web-announce\nr00m\n5\nab\n");
  EXPECT_EQ(AnnounceMessage("r00m", 5, "ab", "abcdefghijklmnop"),
            "luram-dvr/v1 web-announce\nr00m\n5\nab\nabcdefghijklmnop");
}

TEST(Signing, IdentityKeyGivesDERThatOnlyItsCertificateAccepts) {
  const std::string msg = ControlMessage(Den().Fingerprint(), "nonce-1");
  auto sig = Sign(Den().PrivateKey(), msg);
  ASSERT_TRUE(sig) << sig.error().Message();
  // The DER SEQUENCE of (r, s), nothing after it.
  const auto* p = reinterpret_cast<const unsigned char*>(sig->data());
  // The parser moves p to the end of what it read; comparing p with the end of the signature shows
  // that no bytes follow the sequence.
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig->size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(sig->data()) + sig->size());
  ECDSA_SIG_free(parsed);

  auto mine = Verifier::FromCertificate(Den().CertDER());
  auto other = Verifier::FromCertificate(Other().CertDER());
  ASSERT_TRUE(mine && other);
  EXPECT_TRUE(mine->Verify(msg, *sig));
  // One changed input at a time: first the message, then the key. Both must fail although the
  // signature is well formed.
  EXPECT_FALSE(mine->Verify(msg + "x", *sig));
  EXPECT_FALSE(other->Verify(msg, *sig));
  // DER only in its strict form: a trailing byte or a truncation fails.
  EXPECT_FALSE(mine->Verify(msg, *sig + std::string(1, '\0')));
  EXPECT_FALSE(mine->Verify(msg, sig->substr(0, sig->size() - 1)));
  EXPECT_FALSE(mine->Verify(msg, ""));

  EXPECT_FALSE(Verifier::FromCertificate("not a certificate"));
  // A valid certificate with one extra byte is refused, which covers the end-of-input check in
  // FromCertificate rather than the parser.
  EXPECT_FALSE(Verifier::FromCertificate(Den().CertDER() + "x"));
  EXPECT_FALSE(Sign(nullptr, msg));
}

TEST(Signing, Ed25519SignsTheMessageItself) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(key, nullptr);
  auto sig = Sign(key, "luram-dvr/v1 data\nr\n1");
  ASSERT_TRUE(sig);
  // Ed25519 signatures have a fixed size of 64 bytes, unlike the DER form of ECDSA.
  EXPECT_EQ(sig->size(), 64u);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Verified with OpenSSL directly, because a Verifier is made from a certificate and this is a
  // bare key. The null digest proves that Sign did not hash the message first: a signature over
  // its SHA-256 would fail here.
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key), 1);
  const std::string msg = "luram-dvr/v1 data\nr\n1";
  EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
}

TEST(Control, EncodingOrderAndOmissions) {
  // Empty texts, a zero v and absent limits leave nothing behind, so only t is written.
  EXPECT_EQ(EncodeControl({.t = "ready"}), R"({"t":"ready"})");
  Control auth{.t = "auth", .v = 1, .cert = "Y2VydA==", .sig = "c2ln", .version = "1.0.33"};
  EXPECT_EQ(EncodeControl(auth), R"({"t":"auth","v":1,"cert":"Y2VydA==","sig":"c2ln","version":"1.0.33"})");
  // Each member has a value of its own, so two members swapped in the encoder would show in the
  // expected text. Decoding that text again must give an equal struct, which covers the decoder's
  // key names too.
  Control all{.t = "x",
              .nonce = "n",
              .v = 2,
              .cert = "c",
              .sig = "s",
              .version = "v",
              .id = "i",
              .ip = "p",
              .code = "k",
              .message = "m",
              .limits = Limits{128, 65536, 600}};
  EXPECT_EQ(EncodeControl(all), R"({"t":"x","nonce":"n","v":2,"cert":"c","sig":"s","version":"v","id":"i","ip":"p",)"
                                R"("code":"k","message":"m","limits":{"maxStreamsPerRoom":128,"maxFrameBytes":65536,)"
                                R"("idleSeconds":600}})");
  auto back = DecodeControl(EncodeControl(all));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
}

TEST(Control, Decoding) {
  // Accepted cases show that unknown members are ignored, null counts as absent, partial limits
  // keep 0 for the rest, and even {} decodes, so a caller cannot rely on t being set. Refused ones
  // cover wrong types (a number for t, a text or 1.5 for v, a number for limits), an array,
  // cut-off JSON and empty input.
  struct Case {
    std::string json;
    bool ok;
    Control want;
  } cases[] = {
      {R"({"t":"challenge","nonce":"abc"})", true, {.t = "challenge", .nonce = "abc"}},
      {R"({"t":"open","id":"7","ip":"203.0.113.9","extra":[1,2]})",
       true,
       {.t = "open", .id = "7", .ip = "203.0.113.9"}},
      {R"({"t":"error","code":null,"message":"m"})", true, {.t = "error", .message = "m"}},
      {R"({"t":"ready","limits":{"idleSeconds":600}})", true, {.t = "ready", .limits = Limits{0, 0, 600}}},
      {R"({})", true, {}},
      {R"({"t":1})", false, {}},
      {R"({"t":"auth","v":"1"})", false, {}},
      {R"({"t":"auth","v":1.5})", false, {}},
      {R"({"t":"ready","limits":3})", false, {}},
      {R"(["t"])", false, {}},
      {R"({"t":"ready")", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto got = DecodeControl(c.json);
    ASSERT_EQ(got.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.json;
    }
  }
}

TEST(DataQuery, OrderAlphabetAndReadingBack) {
  const std::string room = Den().Fingerprint();
  // 0xfb 0xff is "+/8=" in standard Base64: here "-_8", never escaped.
  EXPECT_EQ(DataQuery("a b&c", room, "\xfb\xff"), "id=a+b%26c&room=" + room + "&sig=-_8");
  auto back = ParseDataQuery(DataQuery("a b&c", room, "\xfb\xff"));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->id, "a b&c");
  EXPECT_EQ(back->room, room);
  EXPECT_EQ(back->sig, "\xfb\xff");

  // Order is free and unknown members are ignored when reading. The refused queries lack a member,
  // leave id empty or repeat it, carry sig in another Base64 form, shorten the room to 63 digits,
  // or hold a broken escape. A broken escape counts even in a member that would be ignored, as in
  // "x=%G1".
  struct Case {
    std::string query;
    bool ok;
  } cases[] = {
      {"room=" + room + "&sig=-_8&id=1&other=x", true},
      {"id=1&room=" + room, false},
      {"room=" + room + "&sig=-_8", false},
      {"id=&room=" + room + "&sig=-_8", false},
      {"id=1&id=2&room=" + room + "&sig=-_8", false},
      {"id=1&room=" + room + "&sig=%2B%2F8%3D", false},  // the standard form
      {"id=1&room=" + room + "&sig=-_8=", false},
      {"id=1&room=" + room.substr(1) + "&sig=-_8", false},
      {"id=%zz&room=" + room + "&sig=-_8", false},
      {"id=%4&room=" + room + "&sig=-_8", false},
      // A "%" that starts no escape is refused wherever it stands.
      {"id=1%&room=" + room + "&sig=-_8", false},
      {"id=1&room=" + room + "&sig=-_8%", false},
      {"id=%%41&room=" + room + "&sig=-_8", false},
      {"id=1&room=" + room + "&sig=-_8&x=%G1", false},
      {"i%64=1&room=" + room + "&sig=-_8", true},  // an escaped name reads as the name
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDataQuery(c.query).has_value(), c.ok) << c.query;
}

TEST(Base64, WireForms) {
  // The bits of 0xfb 0xff split into 62, 63 and 60, which the standard alphabet writes "+/8" and
  // the URL-safe one "-_8". The first two values are exactly where the alphabets differ, so these
  // two bytes tell them apart.
  EXPECT_EQ(EncodeStd("\xfb\xff"), "+/8=");
  EXPECT_EQ(DecodeStd("+/8="), "\xfb\xff");
  // Each decoder takes only its own form: the standard one insists on the fill and its alphabet,
  // the URL-safe one refuses both.
  EXPECT_FALSE(DecodeStd("+/8"));
  EXPECT_FALSE(DecodeStd("-_8="));
  EXPECT_EQ(EncodeDataSig("\xfb\xff"), "-_8");
  EXPECT_EQ(DecodeDataSig("-_8"), "\xfb\xff");
  EXPECT_FALSE(DecodeDataSig("-_8="));
  EXPECT_FALSE(DecodeDataSig("+/8"));
}

// A push body as a client of another stack might write it: spaces after
// the separators and "é" escaped, which no re-serialising gives back.
struct Body {
  // The first three members are set by position when a Body is made, so their order matters to the
  // tests below.
  std::string room{};
  std::string cert{};
  int64_t ts = 0;
  std::string nonce = "0123456789abcdef0123456789abcdef";
  // In a raw string the escape stays as six literal characters, and those are the bytes that get
  // hashed and signed.
  std::string push = R"({"id": "failed-7", "targets": [], "titleKey": "t", "bodyKey": "b", "args": ["Caf\u00e9"]})";
  // This text is not covered by the signature, so a case can add members and still have a valid
  // sig.
  std::string extra{};  // put before the closing brace
  const testutil::TestIdentity* signer = &Den();

  // Signs the fields as they are at the time of the call. A field changed before Text() therefore
  // gives a correctly signed body, and only a later edit of the text breaks the signature. The key
  // must be able to sign, since the result is used unchecked.
  std::string Sig() const { return EncodeStd(*Sign(signer->PrivateKey(), PushMessage(room, ts, nonce, push))); }
  std::string Text(std::string sig) const {
    // Doubled braces are how fmt writes a literal brace; the last pair closes the JSON object
    // after extra.
    return fmt::format(R"({{"room": "{}", "cert": "{}", "ts": {}, "nonce": "{}", "sig": "{}", "push": {}{}}})", room,
                       cert, ts, nonce, sig, push, extra);
  }
  std::string Text() const { return Text(Sig()); }
};

TEST(SignedBodies, PushVerifiesOverTheBytesAsReceived) {
  const base::Time now = base::FromUnix(1'700'000'000);
  Body good{Den().Fingerprint(), EncodeStd(Den().CertDER()), 1'700'000'000};
  auto ok = VerifyPushBody(good.Text(), now);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->push_json, good.push);
  EXPECT_EQ(ok->room, Den().Fingerprint());
  EXPECT_EQ(ok->cert_der, Den().CertDER());
  EXPECT_EQ(ok->nonce, good.nonce);
  EXPECT_EQ(ok->ts, 1'700'000'000);

  // An empty error means the body must be accepted.
  struct Case {
    const char* name;
    std::string body;
    std::string error;
    std::string push{};  // on success: the push member's bytes, when given
  };
  std::vector<Case> cases;
  {
    Body b = good;
    std::string text = b.Text();
    // The same push with "é" as a raw character: another byte span.
    size_t at = text.find("\\u00e9");
    cases.push_back({"push re-serialised", text.replace(at, 6, "\xc3\xa9"), "bad signature"});
  }
  {
    Body b = good;
    // These bodies are signed with the shifted ts, so only the time check can refuse them. The
    // window is 300 seconds and includes its edge: 301 either way fails, 300 passes.
    b.ts += 301;
    cases.push_back({"ts in the future", b.Text(), "ts outside the allowed window"});
    b.ts = good.ts - 301;
    cases.push_back({"stale ts", b.Text(), "ts outside the allowed window"});
    b.ts = good.ts - 300;
    cases.push_back({"ts at the window's edge", b.Text(), ""});
  }
  {
    Body b = good;
    // The signature covers the wrong room and is valid for it, so the mismatch with the
    // certificate must be caught on its own. Once the certificate is swapped too, room and
    // certificate agree and only the signature, still made by the first key, gives it away.
    b.room = Other().Fingerprint();
    cases.push_back({"room of another certificate", b.Text(), "room is not the certificate's"});
    b.cert = EncodeStd(Other().CertDER());
    cases.push_back({"another certificate's room, signed by the first key", b.Text(), "bad signature"});
  }
  {
    Body b = good;
    // The nonce is signed as written, so it is its form that fails: upper-case digits here, too
    // few below.
    b.nonce = "0123456789ABCDEF0123456789ABCDEF";
    cases.push_back({"upper-case nonce", b.Text(), "bad nonce"});
    b.nonce = "abc";
    cases.push_back({"short nonce", b.Text(), "bad nonce"});
  }
  {
    Body b = good;
    // The escaped name decodes to "push", so repeats must be found by the decoded name and not by
    // comparing raw text.
    b.extra = R"(, "p\u0075sh": {})";
    cases.push_back({"push given twice", b.Text(), "member push given twice"});
  }
  {
    Body b = good;
    cases.push_back({"sig not Base64", b.Text("!!"), "sig is not standard Base64"});
    // The text decodes as Base64 but does not hash to the room, and that is the error expected
    // rather than one about parsing a certificate.
    b.cert = "Y2VydA==";
    cases.push_back({"cert not a certificate", b.Text(), "room is not the certificate's"});
  }
  cases.push_back({"not JSON", "{\"room\":", "body is not a JSON object"});
  cases.push_back({"an array", "[]", "body is not a JSON object"});
  {
    Body b = good;
    std::string text = b.Text();
    size_t at = text.find("\"ts\": ");
    // The offset 6 skips the name, colon and space; the 10 digits after it are replaced by the
    // same digits in quotes.
    cases.push_back({"ts as text", std::string(text).replace(at + 6, 10, "\"1700000000\""), "missing or bad ts"});
  }
  {
    // A byte-order mark that a lenient parser skips: no member may be read
    // from the text differently than the parser read it.
    cases.push_back({"behind a byte-order mark", "\xef\xbb\xbf" + good.Text(), "body is not a JSON object"});
    Body b = good;
    std::string text = b.Text();
    size_t at = text.find("\"room\": ");
    // The offset 8 skips the name, colon and space, and 66 is the 64 digits plus their two quotes.
    cases.push_back({"room as a number", std::string(text).replace(at + 8, 66, "7"), "missing or bad room"});
    at = text.find("\"push\": ");
    // Push is the last member, so everything to the end is replaced, and each replacement must
    // bring its own closing brace.
    cases.push_back(
        {"push as text", std::string(text).replace(at + 8, std::string::npos, "\"{}\"}"), "missing or bad push"});
    cases.push_back(
        {"push as an array", std::string(text).replace(at + 8, std::string::npos, "[{}]}"), "missing or bad push"});
  }
  {
    // Braces and quotes inside texts, nesting and white space: the span is
    // the object as it stands.
    Body b = good;
    // A search that merely counts braces would stop at the "}" inside the id text. The line end
    // and uneven spaces must also come back unchanged in push_json.
    b.push =
        "{ \"id\" : \"a}{\\\"b\" ,\"targets\":[{\"token\":\"{\",\"env\":\"sandbox\"}],\n"
        "\"titleKey\":\"t\",\"bodyKey\":\"b\",\"data\":{\"x\":\"}\"} }";
    // Another object after push checks that the span ends with push and does not run on to the
    // body's last brace.
    b.extra = R"(, "later": {"a": [1, {"b": "}"}]})";
    cases.push_back({"braces inside texts", b.Text(), "", b.push});
    // Subtracting this ts from now would overflow a signed 64-bit integer, so the window check has
    // to refuse it without relying on that difference.
    b.ts = INT64_MIN;
    cases.push_back({"ts at the integers' end", b.Text(), "ts outside the allowed window"});
  }
  for (const auto& c : cases) {
    auto got = VerifyPushBody(c.body, now);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      // The bytes are compared only in cases that give them; other accepted cases just have to
      // pass.
      if (!c.push.empty()) EXPECT_EQ(got->push_json, c.push) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

TEST(SignedBodies, AnnounceWithTagOrWithdrawal) {
  const base::Time now = base::FromUnix(1'700'000'000);
  const std::string room = Den().Fingerprint();
  const std::string nonce = "fedcba9876543210fedcba9876543210";
  // The tag in the body and the tag in the signature are separate arguments, so a case can make
  // them differ.
  auto body = [&](std::string tag, std::string signed_tag) {
    auto sig = Sign(Den().PrivateKey(), AnnounceMessage(room, 1'700'000'000, nonce, signed_tag));
    return fmt::format(R"({{"room":"{}","cert":"{}","ts":1700000000,"nonce":"{}","sig":"{}","tag":"{}"}})", room,
                       EncodeStd(Den().CertDER()), nonce, EncodeStd(*sig), tag);
  };
  auto listed = VerifyAnnounceBody(body("abcdefghijklmn27", "abcdefghijklmn27"), now);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->tag, "abcdefghijklmn27");
  auto withdrawn = VerifyAnnounceBody(body("", ""), now);
  ASSERT_TRUE(withdrawn) << withdrawn.error().Message();
  EXPECT_EQ(withdrawn->tag, "");
  // A withdrawal was signed but the body carries a tag, so the signature must not carry over.
  EXPECT_EQ(VerifyAnnounceBody(body("abcdefghijklmn27", ""), now).error().Message(), "bad signature");
  // Both tags are correctly signed, so their form decides: the first has 16 characters but uses 1
  // and 8, outside 2-7, and the second has only 15.
  EXPECT_EQ(VerifyAnnounceBody(body("abcdefghijklmn18", "abcdefghijklmn18"), now).error().Message(), "bad tag");
  EXPECT_EQ(VerifyAnnounceBody(body("abcdefghijklmn2", "abcdefghijklmn2"), now).error().Message(), "bad tag");
  EXPECT_EQ(VerifyAnnounceBody("\xef\xbb\xbf" + body("", ""), now).error().Message(), "body is not a JSON object");
  std::string numeric = body("", "");
  // The eight characters of the empty tag member are replaced by one holding a number. It must be
  // refused for its type and not be taken for a withdrawal.
  numeric.replace(numeric.find("\"tag\":\"\""), 8, "\"tag\":16");
  EXPECT_EQ(VerifyAnnounceBody(numeric, now).error().Message(), "missing or bad tag");
  EXPECT_TRUE(ValidTag("abcdefghijklmn27"));
  EXPECT_FALSE(ValidTag("Abcdefghijklmn27"));
}

}  // namespace
}  // namespace luram::dvrproto
