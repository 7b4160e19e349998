#include "internal/security/tokens.h"

#include <set>

#include <gtest/gtest.h>

namespace luram::security {
namespace {

TEST(TokenTest, FortyThreeURLSafeCharactersAndNeverTheSame) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = NewToken();
    ASSERT_EQ(t.size(), 43u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(TokenTest, HashIsTheRawSHA256OfTheCharacters) {
  std::string h = HashToken("abc");
  ASSERT_EQ(h.size(), 32u);
  const unsigned char want[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(h, std::string(reinterpret_cast<const char*>(want), 32));
}

TEST(TokenTest, Base64Forms) {
  EXPECT_EQ(Base64Std(""), "");
  EXPECT_EQ(Base64Std("f"), "Zg==");
  EXPECT_EQ(Base64Std("fo"), "Zm8=");
  EXPECT_EQ(Base64Std("foo"), "Zm9v");
  EXPECT_EQ(Base64Std("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64URL("\xfb\xff"), "-_8");
}

// Turns standard base64 into the other three forms.
std::string Unpadded(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}
std::string URLForm(std::string s) {
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

TEST(InheritProofTest, AnyOfTheFourBase64FormsOfTheHMAC) {
  const std::string secret(32, '\x07');
  const std::string nonce = "n0nce-text";
  const std::string device = "device-1";
  // Find an HMAC whose base64 carries "+" or "/" and padding, so that the
  // four forms differ.
  std::string mac;
  std::string dev = device;
  for (int i = 0;; ++i) {
    dev = device + std::to_string(i);
    mac = Base64Std(HmacSHA256(secret, nonce + dev));
    if (mac.find_first_of("+/") != std::string::npos) break;
  }
  ASSERT_EQ(mac.back(), '=');
  for (const std::string& form : {mac, Unpadded(mac), URLForm(mac), URLForm(Unpadded(mac))}) {
    EXPECT_TRUE(VerifyInheritProof(secret, nonce, dev, form)) << form;
  }

  std::string raw = HmacSHA256(secret, nonce + dev);
  const struct {
    const char* what;
    std::string proof;
  } refused[] = {
      {"31 bytes", Base64Std(raw.substr(0, 31))},
      {"33 bytes", Base64Std(raw + "x")},
      {"device id before the nonce", Base64Std(HmacSHA256(secret, dev + nonce))},
      {"another secret", Base64Std(HmacSHA256(std::string(32, '\x08'), nonce + dev))},
      {"not base64", "!!!!"},
      {"empty", ""},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(VerifyInheritProof(secret, nonce, dev, c.proof)) << c.what;
  }
}

TEST(ConstantTimeEqualTest, LengthsAndBytes) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

}  // namespace
}  // namespace luram::security
