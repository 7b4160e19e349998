/*
 * Builds the texts that get signed, signs and checks them with OpenSSL, and reads and writes the
 * query of a data link. A signing side makes a text from a normalised room and passes it to Sign;
 * the checking side must rebuild the same bytes and pass them to a Verifier taken from the
 * certificate. Both sides choose the digest through one helper, so they cannot disagree on it. The
 * OpenSSL error queue belongs to the thread and outlives a call, so the failure paths empty it.
 */
#include "internal/dvrproto/proto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <vector>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/httpx/client.h"
#include "internal/httpx/handler.h"

namespace luram::dvrproto {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Takes the oldest queued error, usually the root cause, and drops the rest so that a later
// failure on this thread does not report them. It must run right after the failing call.
std::string OpenSSLReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Ed25519 signs the message itself; every other key signs its SHA-256.
const EVP_MD* DigestFor(EVP_PKEY* key) {
  // OpenSSL requires a null digest for these one-shot schemes; naming SHA-256 would make the init
  // call fail. Ed448 is handled like Ed25519.
  return EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448") ? nullptr : EVP_sha256();
}

// Upper-case digits are refused here, so callers must lower the text first, as NormalizeRoom does.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

base::Result<std::string> NormalizeRoom(std::string_view text) {
  std::string room;
  for (char c : base::TrimSpace(text)) {
    if (c != ':') room += c;
  }
  room = base::Lower(room);
  // The length is counted after the colons are gone: 32 pairs joined by 31 colons are 95
  // characters and leave 64. Colons may stand anywhere, not just between pairs.
  bool ok = room.size() == 64;
  for (char c : room) ok = ok && IsHex(c);
  if (!ok) return base::Fail(base::Errorf("room must be a 64-hex SHA-256 certificate fingerprint"));
  return room;
}

std::string Fingerprint(std::string_view der) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), sum);
  return base::Hex(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum));
}

std::string ControlMessage(std::string_view room, std::string_view nonce) {
  // The first line differs by kind, so a signature made for one kind of text does not verify as
  // another. The line ends keep neighbouring fields apart, which holds only while the fields
  // contain none themselves.
  return fmt::format("luram-dvr/v1 control\n{}\n{}", room, nonce);
}

std::string DataMessage(std::string_view room, std::string_view id) {
  return fmt::format("luram-dvr/v1 data\n{}\n{}", room, id);
}

std::string PushMessage(std::string_view room, int64_t ts, std::string_view nonce, std::string_view push_json) {
  // Fingerprint is used here simply as a lowercase hex SHA-256, so the signed text stays short
  // however long the push is.
  return fmt::format("luram-dvr/v1 push\n{}\n{}\n{}\n{}", room, ts, nonce, Fingerprint(push_json));
}

std::string AnnounceMessage(std::string_view room, int64_t ts, std::string_view nonce, std::string_view tag) {
  return fmt::format("luram-dvr/v1 web-announce\n{}\n{}\n{}\n{}", room, ts, nonce, tag);
}

base::Result<std::string> Sign(evp_pkey_st* signer, std::string_view message) {
  if (signer == nullptr) return base::Fail(base::Errorf("sign: no private key"));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, DigestFor(signer), nullptr, signer) != 1) {
    return base::Fail(base::Errorf("sign: {}", OpenSSLReason()));
  }
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  size_t len = 0;
  // With a null buffer this call only reports the largest possible signature size. An ECDSA
  // signature in DER varies in length, so the second call sets len to the real size and the string
  // is cut to it; otherwise zero bytes could trail the signature.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, msg, message.size()) != 1) {
    return base::Fail(base::Errorf("sign: {}", OpenSSLReason()));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, msg, message.size()) != 1) {
    return base::Fail(base::Errorf("sign: {}", OpenSSLReason()));
  }
  sig.resize(len);
  return sig;
}

base::Result<Verifier> Verifier::FromCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509 moves p past what it consumed, so p must land exactly on the end; a certificate
  // followed by one more byte is refused. X509_free accepts null, which lets both cases share this
  // branch.
  if (cert == nullptr || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(cert);
    ERR_clear_error();
    return base::Fail(base::Errorf("certificate does not parse"));
  }
  // The returned key holds its own reference, so the certificate can be freed before the key is
  // checked or used.
  EVP_PKEY* key = X509_get_pubkey(cert);
  X509_free(cert);
  if (key == nullptr) {
    ERR_clear_error();
    return base::Fail(base::Errorf("certificate without a usable public key"));
  }
  return Verifier(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

bool Verifier::Verify(std::string_view message, std::string_view sig) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // OpenSSL returns 0 for a wrong signature and may return a negative number for other errors, so
  // only exactly 1 counts as valid. A context that could not be allocated also gives false.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, DigestFor(key_.get()), nullptr, key_.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::string EncodeStd(std::string_view bytes) { return base::Base64Encode(bytes, base::Base64Form::kStd); }
std::optional<std::string> DecodeStd(std::string_view text) { return base::Base64Decode(text, base::Base64Form::kStd); }
std::string EncodeDataSig(std::string_view sig) { return base::Base64Encode(sig, base::Base64Form::kURLRaw); }
std::optional<std::string> DecodeDataSig(std::string_view text) {
  return base::Base64Decode(text, base::Base64Form::kURLRaw);
}

std::string DataQuery(std::string_view id, std::string_view room, std::string_view sig) {
  return "id=" + httpx::QueryEscape(id) + "&room=" + httpx::QueryEscape(room) +
         "&sig=" + httpx::QueryEscape(EncodeDataSig(sig));
}

base::Result<DataParams> ParseDataQuery(std::string_view raw_query) {
  // Taken exactly as written: a broken escape is refused, never read as
  // a "%" of the value.
  auto members = httpx::ParseQuery(raw_query);
  if (!members) return base::Fail(members.error());
  std::optional<std::string> id, room, sig;
  for (auto& [key, value] : *members) {
    // Unknown names are skipped, while a second value for a known one fails even if the first was
    // empty, as in "id=&id=1".
    std::optional<std::string>* slot = key == "id" ? &id : key == "room" ? &room : key == "sig" ? &sig : nullptr;
    if (slot == nullptr) continue;
    if (slot->has_value()) return base::Fail(base::Errorf("{} given twice", key));
    *slot = std::move(value);
  }
  if (!id || id->empty()) return base::Fail(base::Errorf("missing id"));
  // An empty room needs no test of its own here, since NormalizeRoom refuses it.
  if (!room) return base::Fail(base::Errorf("missing room"));
  if (!sig || sig->empty()) return base::Fail(base::Errorf("missing sig"));
  auto normal = NormalizeRoom(*room);
  if (!normal) return base::Fail(normal.error());
  auto raw_sig = DecodeDataSig(*sig);
  if (!raw_sig) return base::Fail(base::Errorf("sig is not URL-safe Base64 without padding"));
  return DataParams{std::move(*id), std::move(*normal), std::move(*raw_sig)};
}

bool ValidTag(std::string_view tag) {
  if (tag.size() != 16) return false;
  for (char c : tag) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

std::string RequestURL(std::string_view relay_url, std::string_view path) {
  std::string_view u = relay_url;
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  std::string out;
  if (u.starts_with("wss://")) {
    out = "https://" + std::string(u.substr(6));
  } else if (u.starts_with("ws://")) {
    out = "http://" + std::string(u.substr(5));
  } else {
    out = std::string(u);
  }
  return out + std::string(path);
}

}  // namespace luram::dvrproto
