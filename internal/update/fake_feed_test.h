// A release feed of a test's own making on loopback: an Ed25519 key that
// signs the checksum lists, the files of each published version, and a TLS
// server (the test CA's) that serves them and records what was asked.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "internal/security/tokens.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/test_ca.h"
#include "internal/update/feed.h"

namespace luram::update {

class TestKey {
 public:
  // A fresh key pair.
  TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  // The private key of a PEM file (the build tree's test key).
  static std::optional<TestKey> FromFile(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return std::nullopt;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!k) return std::nullopt;
    return TestKey(k);
  }

  std::string Public() const {
    std::string out(32, '\0');
    size_t n = out.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &n);
    return out;
  }
  // The raw 64-byte signature of data.
  std::string SignRaw(std::string_view data) const {
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    return sig;
  }
  std::string Sign(std::string_view data) const { return security::Base64Std(SignRaw(data)); }

 private:
  explicit TestKey(EVP_PKEY* k) : key_(k, EVP_PKEY_free) {}
  std::shared_ptr<EVP_PKEY> key_;
};

inline std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

class FakeFeed {
 public:
  // Answers a request before the files do (stalls, hang-ups, redirects).
  using Override = std::function<std::optional<testutil::Reply>(const testutil::SeenRequest&)>;

  FakeFeed()
      : issued_(ca_.IssueServer()),
        server_([this](const testutil::SeenRequest& r) { return Serve(r); }, TLS(issued_)) {}

  // Publishes version as the latest, with a checksum list over files signed
  // by key (the feed's own key when none is given).
  void Publish(const std::string& version, const std::map<std::string, std::string>& files,
               const TestKey* key = nullptr) {
    std::string list;
    for (const auto& [name, data] : files) {
      list += Sha256Hex(data) + "  " + name + "\n";
      Set("dl/" + version + "/" + name, data);
    }
    Set("dl/" + version + "/SHA256SUMS", list);
    Set("dl/" + version + "/SHA256SUMS.sig", (key ? *key : key_).Sign(list) + "\n");
    Set("dl/latest/VERSION", version + "\n");
  }
  void Set(const std::string& path, std::string data) {
    std::scoped_lock lock(mu_);
    files_[path] = std::move(data);
  }
  void Remove(const std::string& path) {
    std::scoped_lock lock(mu_);
    files_.erase(path);
  }
  void SetOverride(Override o) {
    std::scoped_lock lock(mu_);
    override_ = std::move(o);
  }

  // A client of this feed that trusts the feed's key and the test CA.
  Client MakeClient(const std::string& version = "1.0.33") const {
    httpx::ClientOptions opts = FeedHTTPOptions();
    opts.ca_pem = ca_.cert_pem();
    Client c = NewClient(version, "linux", opts);
    c.base = Base();
    c.public_key = key_.Public();
    return c;
  }
  std::string Base() const { return server_.URL(""); }
  const TestKey& key() const { return key_; }
  const testutil::TestCA& ca() const { return ca_; }
  std::vector<testutil::SeenRequest> Requests() const { return server_.Requests(); }
  size_t RequestCount() const { return server_.Requests().size(); }
  testutil::HTTPServer& server() { return server_; }

 private:
  static testutil::HTTPServerOptions TLS(const testutil::CertAndKey& c) {
    testutil::HTTPServerOptions o;
    o.tls = std::make_pair(c.cert_pem, c.key_pem);
    return o;
  }
  testutil::Reply Serve(const testutil::SeenRequest& r) {
    Override o;
    {
      std::scoped_lock lock(mu_);
      o = override_;
    }
    if (o) {
      if (auto reply = o(r)) return *reply;
    }
    std::scoped_lock lock(mu_);
    auto it = files_.find(r.target.substr(1));
    if (it == files_.end()) return testutil::TextReply(404, "Not Found", "not found");
    return testutil::TextReply(200, "OK", it->second);
  }

  TestKey key_;
  testutil::TestCA ca_;
  testutil::CertAndKey issued_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  Override override_;
  testutil::HTTPServer server_;
};

}  // namespace luram::update
