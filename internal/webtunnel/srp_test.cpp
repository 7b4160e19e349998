/*
 * Tests the SRP code against a file of reference vectors, and the server against the test client.
 * Cases with a fixed b and a make every intermediate value reproducible, so a mismatch points to
 * the step that went wrong. Further tests cover refused values of A and B, proofs before SetA or
 * of the wrong length, a failing random source, and the hex and padding helpers. Several tests
 * take the vector case at index 2 as their baseline, so the order of the cases in the file
 * matters.
 */
#include "internal/webtunnel/srp.h"

#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/syserr.h"
#include "internal/testutil/command.h"
#include "internal/webtunnel/srp_client_testing.h"
#include "internal/webtunnel/vectors_testing.h"

namespace luram::webtunnel {
namespace {

using testing::SRPClient;
using testing::Unhex;
using testing::Vectors;

BigInt BigOfHex(const std::string& hex) { return BigInt::FromBytes(Unhex(hex)); }

// A random source that hands out the given bytes, as a fixed b.
RandomSource FixedBytes(std::string bytes) {
  // Captures a copy, since the returned function outlives the argument. The size test fails the
  // draw unless the server asks for exactly as many bytes as were given.
  return [bytes](unsigned char* out, size_t n) -> base::Error {
    if (n != bytes.size()) return base::Errorf("fixed source: wanted {} bytes", n);
    std::memcpy(out, bytes.data(), n);
    return {};
  };
}

// b as the 32 bytes the server would have drawn.
std::string ExponentBytes(const std::string& hex) {
  // The hex may stand for fewer than 32 bytes, so zeros are added on the left, which leaves the
  // number unchanged. It must not stand for more than 32, or the subtraction would wrap.
  std::string b = Unhex(hex);
  return std::string(32 - b.size(), '\0') + b;
}

TEST(WebTunnelVectorsTest, ReferenceScriptRewritesTheCommittedFile) {
  // The relative path requires the test to start in the directory that holds internal/. Standard
  // error is merged into the output, so a warning from the script also breaks the comparison.
  auto run = testutil::RunCommand("cd internal/webtunnel/testdata && /usr/bin/python3 make_vectors.py --stdout 2>&1");
  ASSERT_EQ(run.status, 0) << run.output;
  auto committed = base::ReadWholeFile(testing::kVectorsPath);
  ASSERT_TRUE(committed) << committed.error().Message();
  // Compared inside EXPECT_TRUE so that a failure prints the short hint and not both texts.
  EXPECT_TRUE(run.output == *committed) << "the committed vectors are stale: rerun make_vectors.py";
}

TEST(WebTunnelSRPTest, GroupConstantsMatchTheVectors) {
  const auto& v = Vectors();
  EXPECT_EQ(N().Hex(), v["N"].get<std::string>());
  EXPECT_EQ(G().Hex(), v["g"].get<std::string>());
  EXPECT_EQ(Multiplier().Hex(), v["k"].get<std::string>());
  EXPECT_EQ(HexBytes(Pad(G())), v["padG"].get<std::string>());
  // The top byte of N is not zero, so its minimal form already has the full 256 bytes.
  EXPECT_EQ(N().bytes().size(), 256u);
  // A copy: changing it leaves the group alone.
  BigInt n = N();
  n = BigInt::FromUint(7);
  EXPECT_EQ(N().Hex(), v["N"].get<std::string>());
}

// Follows each case in protocol order. The ASSERT checks guard values that later steps build on: a
// wrong p or v would make the rest fail for no reason of its own.
TEST(WebTunnelSRPTest, ServerAndClientAgreeWithEveryVectorCase) {
  for (const auto& c : Vectors()["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    std::string salt = Unhex(c["salt"]);
    std::string p = PasswordKey(c["password"].get<std::string>(), salt, c["iter"]);
    ASSERT_EQ(HexBytes(p), c["p"].get<std::string>());
    EXPECT_EQ(PrivateX(salt, p).Hex(), c["x"].get<std::string>());
    BigInt v = VerifierFromKey(salt, p);
    ASSERT_EQ(v.Hex(), c["v"].get<std::string>());

    // Feeding the case's own b in place of random bytes is what makes B, K and the proofs
    // comparable with the file.
    auto srv = NewSRPServer(v, FixedBytes(ExponentBytes(c["b"])));
    ASSERT_TRUE(srv) << srv.error().Message();
    EXPECT_EQ((*srv)->PublicB().Hex(), c["B"].get<std::string>());
    BigInt A = BigOfHex(c["A"]);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means that A was
    // accepted.
    ASSERT_FALSE((*srv)->SetA(A));
    EXPECT_EQ(HexBytes((*srv)->SharedKey()), c["K"].get<std::string>());
    auto m2 = (*srv)->Verify(Unhex(c["M1"]));
    ASSERT_TRUE(m2);
    EXPECT_EQ(HexBytes(*m2), c["M2"].get<std::string>());
    auto [c2s, s2c] = SessionKeys((*srv)->SharedKey());
    EXPECT_EQ(HexBytes(c2s), c["c2s"].get<std::string>());
    EXPECT_EQ(HexBytes(s2c), c["s2c"].get<std::string>());

    SRPClient client(Unhex(c["a"]));
    // The constructor only yields A below N, so a larger one has to be put in by hand, and before
    // Process hashes it.
    if (client.A() != A) client.set_A(A);  // the case that sends A + 2N
    ASSERT_FALSE(client.Process(salt, p, (*srv)->PublicB()));
    EXPECT_EQ(client.u().Hex(), c["u"].get<std::string>());
    EXPECT_EQ(client.S().Hex(), c["S"].get<std::string>());
    EXPECT_EQ(HexBytes(client.M1()), c["M1"].get<std::string>());
    // The proof checked here came from the server object, so this closes the loop between the two
    // implementations.
    EXPECT_TRUE(client.CheckM2(*m2));
  }
}

TEST(WebTunnelSRPTest, VectorCasesCoverTheEdgesTheyClaim) {
  // The reference chose these; a regenerated file must keep them.
  std::map<std::string, nlohmann::json> by;
  for (const auto& c : Vectors()["cases"]) by[c["name"]] = c;
  // The two passwords differ as bytes yet must reach the same p, which shows that normalisation
  // takes place.
  EXPECT_NE(by["nfc"]["password"], by["nfd"]["password"]);
  EXPECT_EQ(by["nfc"]["p"], by["nfd"]["p"]);
  // A full 2048-bit value has 512 digits. Fewer than 511 means at most 255 bytes, so Pad has at
  // least one whole zero byte to add; 511 digits would still fill 256 bytes.
  EXPECT_LT(by["small-A"]["A"].get<std::string>().size(), 511u);
  EXPECT_LT(by["small-B"]["B"].get<std::string>().size(), 511u);
  EXPECT_LT(by["small-S"]["S"].get<std::string>().size(), 511u);
  // An odd digit count means the top half of the first byte is zero, the case in which Hex drops a
  // digit.
  EXPECT_EQ(by["odd-B"]["B"].get<std::string>().size() % 2, 1u);
  EXPECT_EQ(Pad(BigOfHex(by["257-byte-A"]["A"])).size(), 257u);
  EXPECT_EQ(Unhex(by["setup-iter-5"]["salt"]).size(), 64u);
  EXPECT_EQ(by["setup-iter-5"]["password"].get<std::string>().size(), 256u);
}

TEST(WebTunnelSRPTest, IterationCountsBelowOneMeanTheDefault) {
  std::string salt = "01234567";
  std::string want = PasswordKey("pw", salt, kDefaultIter);
  EXPECT_EQ(PasswordKey("pw", salt, 0), want);
  EXPECT_EQ(PasswordKey("pw", salt, -5), want);
  // A count of 1 is the smallest one taken literally, so it must not fall back to the default.
  EXPECT_NE(PasswordKey("pw", salt, 1), want);
}

TEST(WebTunnelSRPTest, ServerRefusesTheVectorsBadAs) {
  const auto& base = Vectors()["cases"][2];
  BigInt v = BigOfHex(base["v"]);
  for (const auto& r : Vectors()["serverA"]) {
    SCOPED_TRACE(r["A"].get<std::string>().substr(0, 12));
    // A new server for each value, so a key from an accepted A cannot be mistaken for one left by
    // a refused A.
    auto srv = NewSRPServer(v, FixedBytes(ExponentBytes(base["b"])));
    ASSERT_TRUE(srv);
    auto A = ParseBigHex(r["A"].get<std::string>(), kMaxAHexDigits);
    // Each listed value must get through the parser, so that the refusal under test comes from
    // SetA.
    ASSERT_TRUE(A);
    base::Error err = (*srv)->SetA(*A);
    EXPECT_EQ(!err, r["ok"].get<bool>());
    if (err) {
      EXPECT_EQ(err.Message(), "srp: invalid value or proof");
      EXPECT_TRUE((*srv)->SharedKey().empty()) << "a refused A left a key behind";
      // The proof has the right length, 32 bytes, so it is not turned down for being malformed.
      EXPECT_FALSE((*srv)->Verify(std::string(32, '\0')));
    }
  }
}

TEST(WebTunnelSRPTest, ClientRefusesTheVectorsBadBs) {
  const auto& base = Vectors()["cases"][2];
  for (const auto& r : Vectors()["clientB"]) {
    SRPClient client(Unhex(base["a"]));
    // Takes p straight from the file, which skips the slow key derivation.
    base::Error err = client.Process(Unhex(base["salt"]), Unhex(base["p"]), BigOfHex(r["B"]));
    EXPECT_EQ(!err, r["ok"].get<bool>()) << r["B"];
  }
}

TEST(WebTunnelSRPTest, VerifyNeedsSetAAndAProofOfTheRightLength) {
  const auto& c = Vectors()["cases"][2];
  auto srv = NewSRPServer(BigOfHex(c["v"]), FixedBytes(ExponentBytes(c["b"])));
  ASSERT_TRUE(srv);
  std::string m1 = Unhex(c["M1"]);
  EXPECT_FALSE((*srv)->Verify(m1)) << "verified before SetA";
  ASSERT_FALSE((*srv)->SetA(BigOfHex(c["A"])));
  // Lengths 31, 33 and 0, then the right length with wrong content; all must give the same
  // message.
  for (std::string bad : {m1.substr(0, 31), m1 + "x", std::string(), std::string(32, '\0')}) {
    auto r = (*srv)->Verify(bad);
    ASSERT_FALSE(r) << bad.size();
    EXPECT_EQ(r.error().Message(), "srp: invalid value or proof");
  }
  std::string flipped = m1;
  // Changes one bit of the last byte, so a comparison that stopped early would accept it.
  flipped[31] ^= 1;
  EXPECT_FALSE((*srv)->Verify(flipped));
  // The right proof still passes after the failed ones, since Verify changes no state.
  EXPECT_TRUE((*srv)->Verify(m1));
}

TEST(WebTunnelSRPTest, RandomSourceFailureIsReturned) {
  auto srv = NewSRPServer(BigInt::FromUint(5), [](unsigned char*, size_t) { return base::Errorf("no entropy"); });
  ASSERT_FALSE(srv);
  // The source's own message must come through unchanged.
  EXPECT_EQ(srv.error().Message(), "no entropy");
}

TEST(WebTunnelSRPTest, BigHexParserChecksEveryDigitFirst) {
  // The rows of 514 and 515 digits sit on either side of the cap. The last row has 601 digits,
  // under a cap of 1000, and must still shrink to "7".
  struct Case {
    std::string text;
    size_t cap;
    bool ok;
    std::string hex;  // minimal form when ok
  } cases[] = {
      {"1f", 514, true, "1f"},
      {"AbC", 514, true, "abc"},
      {"000000ff", 514, true, "ff"},
      {"0", 514, true, "0"},
      {"-1f", 514, false, ""},
      {"0x1f", 514, false, ""},
      {" 1f", 514, false, ""},
      {"1f ", 514, false, ""},
      {"1f\n", 514, false, ""},
      {"1g", 514, false, ""},
      {"", 514, false, ""},
      {std::string(514, 'f'), 514, true, std::string(514, 'f')},
      {std::string(515, 'f'), 514, false, ""},
      {std::string(600, '0') + "7", 1000, true, "7"},
  };
  for (const auto& c : cases) {
    auto r = ParseBigHex(c.text, c.cap);
    ASSERT_EQ(r.has_value(), c.ok) << c.text.substr(0, 20);
    if (c.ok) {
      EXPECT_EQ(r->Hex(), c.hex);
    } else {
      EXPECT_EQ(r.error().Message(), "srp: bad integer");
    }
  }
  // Leading zeros count towards the cap but not towards the value, so this longer text must equal
  // the baseline A.
  auto padded = ParseBigHex(Vectors()["paddedA"].get<std::string>(), kMaxAHexDigits);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->Hex(), Vectors()["cases"][2]["A"].get<std::string>());
  EXPECT_FALSE(ParseBigHex(Vectors()["tooLongA"].get<std::string>(), kMaxAHexDigits));
}

TEST(WebTunnelSRPTest, HexFormsOfBytesAndIntegers) {
  // The explicit length 3 is needed because the literal begins with a zero byte, where a plain C
  // string would end.
  EXPECT_EQ(HexBytes(std::string("\x00\x0a\xff", 3)), "000aff");
  EXPECT_EQ(BigInt::FromBytes(std::string("\x00\x0a\xff", 3)).Hex(), "aff");
  EXPECT_EQ(BigInt().Hex(), "0");
  EXPECT_EQ(*ParseHexBytes("00AbfF"), std::string("\x00\xab\xff", 3));
  // The three-character inputs fail on their odd length; "zz" and "0x" have an even length and
  // fail on a digit.
  for (const char* bad : {"abc", "zz", "0x", " 0a", "0a "}) {
    auto r = ParseHexBytes(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "srp: bad hex");
  }
  EXPECT_EQ(*ParseHexBytes(""), "");
}

TEST(WebTunnelSRPTest, PadFillsToTheGroupWidthAndNeverTruncates) {
  std::string big(257, '\x01');
  EXPECT_EQ(Pad(BigInt::FromBytes(big)), big);
  // Zero holds no bytes, so the whole width is filling.
  EXPECT_EQ(Pad(BigInt()), std::string(256, '\0'));
  EXPECT_EQ(Pad(N()), N().bytes());
}

}  // namespace
}  // namespace luram::webtunnel
