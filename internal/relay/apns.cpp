/*
 * Signs provider tokens and posts push notifications to Apple's push service, sorting each device
 * token by the outcome. APNs::New builds the ProviderToken from the key file first and the HTTP
 * client second, so a bad key stops the start. Deliver then renders the payload once and, for each
 * target, asks ProviderToken::Get for the current token and sends one request. The signed token is
 * the state that concurrent deliveries share, and it changes only under the mutex in
 * ProviderToken::State.
 */
#include "internal/relay/apns.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "internal/base/base64.h"
#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/httpx/client.h"

namespace luram::relay {
namespace {

using OJ = nlohmann::ordered_json;

// A key file is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxKeyFile = 16 * 1024;
// Bounds how much of a reply is read; only its short "reason" member is used.
constexpr size_t kMaxAnswer = 4096;
// The service refuses a collapse id longer than this.
constexpr size_t kMaxCollapseId = 64;

// Compact JSON. The replace handler matters because dump would otherwise throw on a string that is
// not valid UTF-8; here the bad bytes become U+FFFD.
std::string PayloadText(const OJ& j) { return j.dump(-1, ' ', false, OJ::error_handler_t::replace); }

// Reads the key file through one descriptor, so the mode checked is the
// mode of the file read.
base::Result<std::string> ReadSecretFile(const std::string& path) {
  // O_CLOEXEC keeps the key's descriptor from passing to a program the process may exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  struct stat st {};
  std::string out;
  base::Error err;
  if (::fstat(fd, &st) != 0) {
    err = base::ErrnoError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = base::Errorf("apns key {}: not a regular file", path);
  } else if ((st.st_mode & 077) != 0) {
    // Any group or other bit refuses the file: 0640 & 077 is 040, while 0600 & 077 is 0.
    err = base::Errorf("apns key {}: readable by others (mode {:o}); make it mode 600", path, st.st_mode & 0777);
  } else if (static_cast<size_t>(st.st_size) > kMaxKeyFile) {
    err = base::Errorf("apns key {}: too large for a key", path);
  } else {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // read may return less than asked, so the loop goes on until the size from fstat is filled. An
    // end of file before that means the file shrank meanwhile, and is an error, not a shorter key.
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? base::ErrnoError("read", path, errno) : base::Errorf("apns key {}: short read", path);
        break;
      }
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  if (err) {
    // A failed read may have left part of the key in the buffer, so it is wiped before the memory
    // is freed.
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail(err);
  }
  return out;
}

std::string B64URL(std::string_view bytes) { return base::Base64Encode(bytes, base::Base64Form::kURLRaw); }

// The token becomes part of the request path in Deliver, so only hex digits pass: a slash or a
// question mark would change the URL.
bool IsToken(std::string_view t) {
  return !t.empty() && t.size() <= 200 && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

// mu guards token and made. The other members are set in FromKeyFile before the object is handed
// out and only read afterwards, so they need no lock.
struct ProviderToken::State {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  std::string key_id;
  std::string team_id;
  base::Duration lifetime;
  std::mutex mu;
  std::string token;
  base::Time made{};
};

ProviderToken::ProviderToken(std::unique_ptr<State> s) : s_(std::move(s)) {}
ProviderToken::~ProviderToken() = default;

base::Result<std::unique_ptr<ProviderToken>> ProviderToken::FromKeyFile(const std::string& path, std::string key_id,
                                                                        std::string team_id, base::Duration lifetime) {
  auto pem = ReadSecretFile(path);
  if (!pem) return base::Fail(pem.error());
  auto s = std::make_unique<State>();
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio != nullptr) {
    s->key.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
  }
  // Wiped before the checks below, so that the PEM text goes on the refusal path as well as on
  // success; from here on only the parsed key is held.
  OPENSSL_cleanse(pem->data(), pem->size());
  char curve[32] = {};
  size_t curve_len = 0;
  // The order counts: a null key must stop the chain before its type is asked, and the group is
  // asked only of an EC key. "prime256v1" is OpenSSL's name for P-256.
  if (!s->key || EVP_PKEY_get_base_id(s->key.get()) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(s->key.get(), "group", curve, sizeof curve, &curve_len) != 1 ||
      std::string_view(curve, curve_len) != "prime256v1") {
    return base::Fail(base::Errorf("apns key {}: no P-256 private key", path));
  }
  s->key_id = std::move(key_id);
  s->team_id = std::move(team_id);
  s->lifetime = lifetime;
  return std::unique_ptr<ProviderToken>(new ProviderToken(std::move(s)));
}

base::Result<std::string> ProviderToken::Get(base::Time now) {
  std::scoped_lock lock(s_->mu);
  // With a lifetime of 50 minutes, a token 49 minutes old is reused and one exactly 50 minutes old
  // is not. A clock set back to before made also forces a new token, since the age would be
  // negative.
  if (!s_->token.empty() && now >= s_->made && now - s_->made < s_->lifetime) return s_->token;
  const std::string signing_input = B64URL(PayloadText(OJ{{"alg", "ES256"}, {"kid", s_->key_id}})) + "." +
                                    B64URL(PayloadText(OJ{{"iss", s_->team_id}, {"iat", base::UnixSeconds(now)}}));
  const base::Error failed = base::Errorf("apns: signing the provider token failed");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t der_len = 0;
  // The first EVP_DigestSign, with no output buffer, only reports the largest size the signature
  // may take. The second call signs and lowers der_len to the real length, which the parsing below
  // relies on.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, s_->key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &der_len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return base::Fail(failed);
  }
  std::string der(der_len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &der_len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1) {
    return base::Fail(failed);
  }
  // JOSE wants the two numbers side by side, each 32 bytes, not the DER
  // sequence OpenSSL gives.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_ECDSA_SIG moves the pointer it is given, hence the separate p.
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)),
                                                            &ECDSA_SIG_free);
  if (!sig) return base::Fail(failed);
  std::string rs(64, '\0');
  // Pads on the left with zeros: a number that fits in 31 bytes gets one leading zero byte, so s
  // always starts at offset 32.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(rs.data()), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(rs.data() + 32), 32) != 32) {
    return base::Fail(failed);
  }
  // Stored only once every step has succeeded; a failure above leaves the cache as it was and the
  // next call signs again.
  s_->token = signing_input + "." + B64URL(rs);
  s_->made = now;
  return s_->token;
}

std::string APNsPayload(const dvrpush::Push& push) {
  OJ alert;
  alert["title-loc-key"] = push.title_key;
  alert["loc-key"] = push.body_key;
  if (!push.args.empty()) alert["loc-args"] = push.args;
  OJ aps;
  aps["alert"] = std::move(alert);
  aps["sound"] = "default";
  if (!push.thread.empty()) aps["thread-id"] = push.thread;
  OJ j;
  j["aps"] = std::move(aps);
  j["id"] = push.id;
  if (!push.data.empty()) {
    OJ data = OJ::object();
    for (const auto& [k, v] : push.data) data[k] = v;
    // The caller's pairs sit under their own member, so a key named "aps" or "id" cannot overwrite
    // the ones above.
    j["data"] = std::move(data);
  }
  return PayloadText(j);
}

APNs::APNs(APNsConfig config, const base::Clock& clock, std::unique_ptr<ProviderToken> token,
           std::shared_ptr<httpx::Client> client)
    : config_(std::move(config)), clock_(clock), token_(std::move(token)), client_(std::move(client)) {}
APNs::~APNs() = default;

base::Result<std::unique_ptr<APNs>> APNs::New(APNsConfig config, const base::Clock& clock) {
  if (config.key_id.empty() || config.team_id.empty() || config.topic.empty()) {
    return base::Fail(base::Errorf("apns: the key id, team id and topic are all needed"));
  }
  auto token = ProviderToken::FromKeyFile(config.key_file, config.key_id, config.team_id, config.token_lifetime);
  if (!token) return base::Fail(token.error());
  httpx::ClientOptions opts;
  opts.http1_only = false;  // the service speaks HTTP/2 only
  opts.tls12_minimum = true;
  opts.refuse_https_to_http = true;
  opts.header_timeout = config.timeout;
  if (!config.ca_file.empty()) {
    auto ca = base::ReadWholeFile(config.ca_file, 1 << 20);
    // An unreadable CA file fails the start rather than falling back to the system's roots.
    if (!ca) return base::Fail(ca.error());
    opts.ca_pem = std::move(*ca);
  }
  auto client = httpx::Client::New(std::move(opts));
  return std::unique_ptr<APNs>(new APNs(std::move(config), clock, std::move(*token), std::move(client)));
}

// Each target ends up in exactly one of sent, invalid and failed. One deadline covers the whole
// loop, so a slow target leaves less time for those after it.
dvrpush::Result APNs::Deliver(const base::Context& ctx, const dvrpush::Push& push) {
  dvrpush::Result out;
  auto [tctx, cancel] = base::WithTimeout(ctx, config_.timeout);
  const std::string payload = APNsPayload(push);
  for (const dvrpush::Target& t : push.targets) {
    if (!IsToken(t.token)) {
      out.invalid.push_back(t.token);
      continue;
    }
    // Asked per target, since the token's lifetime may run out during the loop; otherwise this
    // returns the cached one.
    auto jwt = token_->Get(clock_.Now());
    if (!jwt) {
      if (out.error.empty()) out.error = jwt.error().Message();
      out.failed.push_back(t.token);
      continue;
    }
    httpx::Request req;
    req.method = "POST";
    // Any env other than "sandbox", an empty one included, goes to production.
    req.url = (t.env == "sandbox" ? config_.sandbox_url : config_.production_url) + "/3/device/" + t.token;
    req.headers.Set("authorization", "bearer " + *jwt);
    req.headers.Set("apns-topic", config_.topic);
    req.headers.Set("apns-push-type", "alert");
    req.headers.Set("apns-priority", "10");
    // An id of 65 bytes or more is left out rather than cut, and the push still goes, just without
    // a collapse id.
    if (!push.id.empty() && push.id.size() <= kMaxCollapseId) req.headers.Set("apns-collapse-id", push.id);
    req.headers.Set("content-type", "application/json");
    req.body = payload;
    auto resp = client_->Do(tctx, req);
    if (!resp) {
      if (out.error.empty()) out.error = "apns: " + resp.error().Message();
      out.failed.push_back(t.token);
      continue;
    }
    auto body = (*resp)->ReadAll(kMaxAnswer);
    (*resp)->Close();
    const int status = (*resp)->status();
    std::string reason;
    if (body) {
      // With exceptions off, text that is not JSON yields a discarded value, which is_object
      // rejects; the reason then stays empty and the status alone decides.
      auto j = nlohmann::json::parse(*body, nullptr, false);
      if (j.is_object() && j.contains("reason") && j["reason"].is_string()) {
        // The text comes from outside and ends up in out.error, so control characters are dropped
        // and its length is limited.
        reason = base::Excerpt(base::WithoutControls(j["reason"].get<std::string>()), 64);
      }
    }
    if (status == 200) {
      out.sent++;
    } else if (status == 410 || reason == "BadDeviceToken") {
      // Either sign is enough: a 410 with any reason, or "BadDeviceToken" with any status but 200.
      out.invalid.push_back(t.token);
    } else {
      // Keeps the first failure only; later targets still land in failed. A 403 with reason "X"
      // reads "apns: 403 X", and a 500 without one "apns: status 500".
      if (out.error.empty()) {
        out.error =
            reason.empty() ? fmt::format("apns: status {}", status) : fmt::format("apns: {} {}", status, reason);
      }
      out.failed.push_back(t.token);
    }
  }
  cancel();
  return out;
}

}  // namespace luram::relay
