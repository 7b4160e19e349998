#include "internal/security/identity.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "internal/platform/platform.h"
#include "internal/store/store.h"
#include "internal/testutil/command.h"
#include "internal/testutil/tempdir.h"

namespace luram::security {
namespace {

using testutil::ReadFile;
using testutil::RunCommand;
using testutil::TempDir;

unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string OpenSSLText(const std::string& cert_path) {
  auto r = RunCommand("openssl x509 -noout -text -nameopt oneline -in '" + cert_path + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

TEST(SanitizeDNSTest, HostLabels) {
  const struct {
    std::string name;
    std::string label;
  } cases[] = {
      {"  My Living Room.PC_2 ", "my-living-room-pc-2"},
      {"localhost", "localhost"},
      {"Гостиная", "luram-server"},  // only letters outside a to z
      {"Éèà", "luram-server"},       // accented letters are dropped too
      {"___", "luram-server"},       // only "_" leaves only "-"
      {"", "luram-server"},
      {"\tTab\tinside\t", "tabinside"},  // white space other than a space goes
      {"a!b@c#", "abc"},
      {"-x-", "x"},
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},  // the Kelvin sign lowers to "k"
      {std::string(100, 'A'), std::string(63, 'a')},
      // The cut comes after the trimming, so a cut label may end in "-".
      {std::string(62, 'b') + "--c", std::string(62, 'b') + "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeDNS(c.name), c.label) << c.name;
}

TEST(IdentityTest, MadeOnFirstStartWithTheCertificateFields) {
  TempDir dir;
  ::mode_t old = ::umask(077);  // the modes must not follow the umask
  auto id = LoadOrCreateIdentity(dir.Path(), "  My Living Room.PC_2 ");
  ::umask(old);
  ASSERT_TRUE(id) << id.error().Message();
  std::string cert = dir.Join("cert.pem"), key = dir.Join("key.pem");
  EXPECT_EQ(Mode(cert), 0644u);
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_EQ(id->CertPath(), cert);

  std::string key_text = ReadFile(key);
  EXPECT_EQ(key_text.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << "SEC 1, not PKCS#8";
  EXPECT_EQ(key_text, id->KeyPEM());
  EXPECT_EQ(ReadFile(cert).rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(ReadFile(cert), id->CertPEM());

  std::string text = OpenSSLText(cert);
  for (const char* want : {
           "Version: 3 (0x2)",
           "Signature Algorithm: ecdsa-with-SHA256",
           "Issuer: O = Luram Server, CN = Luram Server my-living-room-pc-2",
           "Subject: O = Luram Server, CN = Luram Server my-living-room-pc-2",
           "ASN1 OID: prime256v1",
           "X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment",
           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
           "X509v3 Basic Constraints: critical\n                CA:FALSE",
           "DNS:my-living-room-pc-2, DNS:my-living-room-pc-2.local, DNS:localhost, "
           "IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(id->DNSNames(),
            (std::vector<std::string>{"my-living-room-pc-2", "my-living-room-pc-2.local", "localhost"}));
  EXPECT_EQ(text.find("IP Address:169.254."), std::string::npos);
  EXPECT_EQ(text.find("IP Address:FE80:"), std::string::npos);

  // Validity: a day back, ten calendar years on.
  X509* leaf = id->Leaf();
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(leaf)), 1);
  EXPECT_NEAR(days * 86400.0 + secs, -86400.0, 120);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(leaf)), 1);
  EXPECT_GE(days, 3650);
  EXPECT_LE(days, 3653);
  // A serial of at most 120 bits.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf), nullptr);
  EXPECT_LE(BN_num_bits(serial), 120);
  BN_free(serial);
  // Self-signed: its own key verifies it.
  EXPECT_EQ(X509_verify(leaf, X509_get0_pubkey(leaf)), 1);

  auto fp = RunCommand("openssl x509 -noout -fingerprint -sha256 -in '" + cert + "'");
  std::string colons;
  for (size_t i = 0; i < id->Fingerprint().size(); i += 2) {
    if (i) colons += ':';
    colons += id->Fingerprint().substr(i, 2);
  }
  for (char& c : colons) c = static_cast<char>(toupper(c));
  EXPECT_NE(fp.output.find(colons), std::string::npos) << fp.output;
  EXPECT_EQ(id->Fingerprint().size(), 64u);
  EXPECT_EQ(id->ShortFingerprint(), id->Fingerprint().substr(0, 16));
  EXPECT_EQ(Fingerprint(id->CertDER()), id->Fingerprint());

  auto check = RunCommand("openssl ec -noout -check -in '" + key + "'");
  EXPECT_EQ(check.status, 0) << check.output;
}

TEST(IdentityTest, DuplicateNamesAreDroppedInOrder) {
  TempDir dir;
  auto id = LoadOrCreateIdentity(dir.Path(), "localhost");
  ASSERT_TRUE(id) << id.error().Message();
  std::string text = OpenSSLText(id->CertPath());
  EXPECT_NE(text.find("DNS:localhost, DNS:localhost.local, IP Address:127.0.0.1"), std::string::npos) << text;
}

TEST(IdentityTest, KeptForGoodOnceMade) {
  TempDir dir;
  auto first = LoadOrCreateIdentity(dir.Path(), "one");
  ASSERT_TRUE(first);
  std::string cert = ReadFile(dir.Join("cert.pem")), key = ReadFile(dir.Join("key.pem"));
  auto again = LoadOrCreateIdentity(dir.Path(), "another name");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Fingerprint(), first->Fingerprint());
  EXPECT_EQ(ReadFile(dir.Join("cert.pem")), cert);
  EXPECT_EQ(ReadFile(dir.Join("key.pem")), key);
  EXPECT_EQ(again->KeyDER(), first->KeyDER());
  EXPECT_EQ(again->DNSNames(), (std::vector<std::string>{"one", "one.local", "localhost"}))
      << "the names are the certificate's, not the new name's";
}

TEST(IdentityTest, OnlyThePrivateKeysGetThePrivateAccessList) {
  std::vector<std::string> protected_names;
  platform::ProtectPrivateFile = [&](const std::string& path) {
    protected_names.push_back(path.substr(path.find_last_of('/') + 1));
    return base::Error();
  };
  TempDir dir;
  auto st = store::Store::Open(dir.Path());
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(LoadOrCreateIdentity(dir.Path(), "one"));
  (void)(*st)->Close();
  platform::UsePortableDefaults();
  // The certificate stays readable to all, as the tray and the console need it.
  EXPECT_EQ(protected_names, (std::vector<std::string>{"secret.key.tmp", "key.pem.tmp"}));
}

TEST(IdentityTest, MissingCertificateMakesANewPairOverTheOldKey) {
  TempDir dir;
  auto first = LoadOrCreateIdentity(dir.Path(), "x");
  ASSERT_TRUE(first);
  std::string old_key = ReadFile(dir.Join("key.pem"));
  ASSERT_EQ(::unlink(dir.Join("cert.pem").c_str()), 0);
  auto fresh = LoadOrCreateIdentity(dir.Path(), "x");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_NE(fresh->Fingerprint(), first->Fingerprint());
  EXPECT_NE(ReadFile(dir.Join("key.pem")), old_key);
}

TEST(IdentityTest, CertificateWithoutItsKeyFailsAndNothingIsRewritten) {
  TempDir dir;
  ASSERT_TRUE(LoadOrCreateIdentity(dir.Path(), "x"));
  std::string cert = ReadFile(dir.Join("cert.pem"));

  ASSERT_EQ(::unlink(dir.Join("key.pem").c_str()), 0);
  auto missing = LoadOrCreateIdentity(dir.Path(), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("cert present but key unreadable: ", 0), 0u) << missing.error().Message();
  EXPECT_EQ(ReadFile(dir.Join("cert.pem")), cert);

  // Another pair's key beside this certificate.
  TempDir other;
  ASSERT_TRUE(LoadOrCreateIdentity(other.Path(), "y"));
  std::string foreign = ReadFile(other.Join("key.pem"));
  testutil::WriteFile(dir.Join("key.pem"), foreign);
  auto mismatched = LoadOrCreateIdentity(dir.Path(), "x");
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().Message(), dir.Join("key.pem") + " does not belong to " + dir.Join("cert.pem") +
                                              ": tls: private key does not match public key");
  EXPECT_EQ(ReadFile(dir.Join("cert.pem")), cert);
  EXPECT_EQ(ReadFile(dir.Join("key.pem")), foreign);
}

// Only a missing identity is made anew: a pair that is there but cannot be
// used ends the start with the file and the reason, and both files stay as
// they were.
TEST(IdentityTest, AnUnusablePairIsRefusedWithItsFileAndLeftAsItIs) {
  TempDir other;
  ASSERT_TRUE(LoadOrCreateIdentity(other.Path(), "y"));
  const std::string foreign_key = ReadFile(other.Join("key.pem"));
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> spoil;
    std::string want;  // with D for the folder
  };
  const std::vector<Case> cases = {
      {"unreadable certificate",
       [](const TempDir& d) {
         ASSERT_EQ(::unlink(d.Join("cert.pem").c_str()), 0);
         ASSERT_EQ(::mkdir(d.Join("cert.pem").c_str(), 0700), 0);
       },
       "read D/cert.pem: is a directory"},
      {"certificate without a PEM block", [](const TempDir& d) { testutil::WriteFile(d.Join("cert.pem"), "junk"); },
       "D/cert.pem: tls: failed to find any PEM data in certificate input"},
      {"empty certificate", [](const TempDir& d) { testutil::WriteFile(d.Join("cert.pem"), ""); },
       "D/cert.pem: tls: failed to find any PEM data in certificate input"},
      {"damaged certificate",
       [](const TempDir& d) {
         testutil::WriteFile(d.Join("cert.pem"), "-----BEGIN CERTIFICATE-----\nAAECAw==\n-----END CERTIFICATE-----\n");
       },
       "D/cert.pem: x509: malformed certificate"},
      {"key without a PEM block", [](const TempDir& d) { testutil::WriteFile(d.Join("key.pem"), "junk"); },
       "D/key.pem: tls: failed to find any PEM data in key input"},
      {"key of another certificate", [&](const TempDir& d) { testutil::WriteFile(d.Join("key.pem"), foreign_key); },
       "D/key.pem does not belong to D/cert.pem: tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(LoadOrCreateIdentity(dir.Path(), "x"));
    c.spoil(dir);
    struct stat cert_before {};
    ::stat(dir.Join("cert.pem").c_str(), &cert_before);
    const std::string key = ReadFile(dir.Join("key.pem"));
    const std::string cert = S_ISDIR(cert_before.st_mode) ? "" : ReadFile(dir.Join("cert.pem"));

    auto id = LoadOrCreateIdentity(dir.Path(), "x");
    ASSERT_FALSE(id);
    std::string want = c.want;
    for (size_t at = 0; (at = want.find("D/", at)) != std::string::npos; at += dir.Path().size()) {
      want.replace(at, 1, dir.Path());
    }
    EXPECT_EQ(id.error().Message(), want);
    EXPECT_EQ(ReadFile(dir.Join("key.pem")), key);
    if (!S_ISDIR(cert_before.st_mode)) EXPECT_EQ(ReadFile(dir.Join("cert.pem")), cert);
    EXPECT_FALSE(std::filesystem::exists(dir.Join("key.pem.tmp")));
  }
}

TEST(CertPoolTest, PinsTheServersOwnCertificate) {
  TempDir dir;
  auto none = LoadCertPool(dir.Path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "certificate not found");

  testutil::WriteFile(dir.Join("cert.pem"), "no pem here");
  auto empty = LoadCertPool(dir.Path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "certificate not found");

  testutil::WriteFile(dir.Join("cert.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  auto broken = LoadCertPool(dir.Path());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message(), "certificate not found");

  ASSERT_EQ(::unlink(dir.Join("cert.pem").c_str()), 0);
  auto id = LoadOrCreateIdentity(dir.Path(), "x");
  ASSERT_TRUE(id);
  auto pool = LoadCertPool(dir.Path());
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_EQ(pool->fingerprint, id->Fingerprint());
  EXPECT_EQ(pool->pem, id->CertPEM());
  ASSERT_EQ(pool->der.size(), 1u);
}

}  // namespace
}  // namespace luram::security
