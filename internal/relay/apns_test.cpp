/*
 * Checks the provider token, the refusal of unfit key files and the exact payload text, without
 * any network. The token tests write a key into a temporary directory, load it through FromKeyFile
 * and pass the time to Get by hand, so renewal needs no waiting. The helpers undo the token's
 * encoding and verify its signature with OpenSSL directly, apart from the code under test.
 */
#include "internal/relay/apns.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/security/tokens.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/test_ca.h"

namespace luram::relay {
namespace {

std::string WriteKey(const std::string& dir, const std::string& name, const std::string& pem, mode_t mode) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << pem;
  // The mode is set explicitly because a newly created file's mode depends on the umask. The
  // stream is a temporary, so the text is already written and the file closed.
  chmod(path.c_str(), mode);
  return path;
}

// Maps the URL alphabet back to the standard one and restores the padding: a 64-byte signature
// arrives as 86 characters and gets two "=" to make 88. Undecodable text gives "", which fails the
// comparisons.
std::string FromB64URL(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s.push_back('=');
  return security::DecodeBase64Std(s).value_or("");
}

// Empty parts are kept, so a stray dot changes the count that the caller checks.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = s.find('.', start)) != std::string::npos; start = dot + 1)
    parts.push_back(s.substr(start, dot - start));
  parts.push_back(s.substr(start));
  return parts;
}

// Whether rs (r || s, 32 bytes each) is a signature of data by the key of
// key_pem.
bool VerifyRS(const std::string& key_pem, const std::string& data, const std::string& rs) {
  // Must come first, as the code below reads 32 bytes at two fixed offsets.
  if (rs.size() != 64) return false;
  BIO* b = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // set0 hands both numbers to sig, so ECDSA_SIG_free releases them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data() + 32), 32, nullptr));
  unsigned char* der = nullptr;
  // EVP_DigestVerify takes DER, so the pair is encoded back; with der null, OpenSSL allocates the
  // buffer, which OPENSSL_free returns.
  int der_len = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(der_len), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  return ok;
}

TEST(ProviderTokenTest, IsAnES256TokenWithA64ByteSignatureRenewedAfterItsLifetime) {
  testutil::TempDir dir;
  const std::string key_pem = testutil::TestCA().IssueServer().key_pem;
  const std::string path = WriteKey(dir.Path(), "AuthKey.p8", key_pem, 0600);
  auto token = ProviderToken::FromKeyFile(path, "KEY123", "TEAM456", std::chrono::minutes(50));
  ASSERT_TRUE(token) << token.error().Message();
  const base::Time t0 = base::FromUnix(1'800'000'000);
  auto jwt = (*token)->Get(t0);
  ASSERT_TRUE(jwt);
  auto parts = Split(*jwt);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(FromB64URL(parts[0]), R"({"alg":"ES256","kid":"KEY123"})");
  EXPECT_EQ(FromB64URL(parts[1]), R"({"iss":"TEAM456","iat":1800000000})");
  const std::string rs = FromB64URL(parts[2]);
  EXPECT_EQ(rs.size(), 64u);  // r || s, not DER
  EXPECT_TRUE(VerifyRS(key_pem, parts[0] + "." + parts[1], rs));

  // ECDSA signatures normally differ from one signing to the next, so an equal string shows that
  // the cached token came back.
  EXPECT_EQ(*(*token)->Get(t0 + std::chrono::minutes(49)), *jwt);
  // Exactly the lifetime: the age must be below it for reuse, so this one is new. Its iat is 3000
  // seconds later, 1800003000.
  auto renewed = (*token)->Get(t0 + std::chrono::minutes(50));
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *jwt);
  EXPECT_EQ(FromB64URL(Split(*renewed)[1]), R"({"iss":"TEAM456","iat":1800003000})");
}

TEST(ProviderTokenTest, KeyFileReadableByOthersOrNotP256IsRefusedWithoutItsContent) {
  testutil::TempDir dir;
  const std::string key_pem = testutil::TestCA().IssueServer().key_pem;
  // A well-formed private key of another type, so the refusal comes from the key type check and
  // not from PEM parsing.
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, ed, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  // Copied because data points into the BIO's own memory, which BIO_free releases.
  const std::string ed_pem(data, static_cast<size_t>(n));
  BIO_free(b);
  EVP_PKEY_free(ed);
  struct Case {
    std::string name;
    std::string content;
    mode_t mode;
    std::string want;
  };
  // The first two rows hold a good key, so only their mode can refuse them; the last two have a
  // good mode and fail on content.
  const std::vector<Case> cases = {
      {"world.p8", key_pem, 0644, "readable by others"},
      {"group.p8", key_pem, 0640, "readable by others"},
      {"ed.p8", ed_pem, 0600, "no P-256 private key"},
      {"junk.p8", "not a key", 0600, "no P-256 private key"},
  };
  for (const Case& c : cases) {
    const std::string path = WriteKey(dir.Path(), c.name, c.content, c.mode);
    auto token = ProviderToken::FromKeyFile(path, "K", "T", std::chrono::minutes(50));
    ASSERT_FALSE(token) << c.name;
    EXPECT_NE(token.error().Message().find(c.want), std::string::npos) << token.error().Message();
    // Searches for the PEM header's wording. The search is case-sensitive, so the message's own
    // "private key" does not match.
    EXPECT_EQ(token.error().Message().find("PRIVATE KEY"), std::string::npos);
  }
  auto missing = ProviderToken::FromKeyFile(dir.Path() + "/none.p8", "K", "T", std::chrono::minutes(50));
  EXPECT_FALSE(missing);
}

TEST(APNsPayloadTest, CarriesTheKeysArgumentsAndData) {
  dvrpush::Push p;
  p.id = "failed-42";
  p.title_key = "recording.push.title_failed";
  p.body_key = "recording.push.reason_http_code";
  p.args = {"News", "BBC", "503"};
  p.data = {{"recordingId", "42"}, {"alert", "failed"}};
  // Compares whole strings, so member order counts too. "alert" comes before "recordingId"
  // although it was given second: the order is that of iterating push.data.
  EXPECT_EQ(
      APNsPayload(p),
      R"({"aps":{"alert":{"title-loc-key":"recording.push.title_failed","loc-key":"recording.push.reason_http_code",)"
      R"("loc-args":["News","BBC","503"]},"sound":"default"},"id":"failed-42","data":{"alert":"failed","recordingId":"42"}})");
  dvrpush::Push bare;
  bare.id = "x";
  bare.thread = "rec";
  // Empty title and body keys are still written, unlike the empty arguments and data.
  EXPECT_EQ(APNsPayload(bare),
            R"({"aps":{"alert":{"title-loc-key":"","loc-key":""},"sound":"default","thread-id":"rec"},"id":"x"})");
}

}  // namespace
}  // namespace luram::relay
