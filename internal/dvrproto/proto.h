// The relay protocol as both of its ends speak it: the server's relay link
// and its push and web-announce requests on one side, the relay service on
// the other. A room names one server (the SHA-256 of its certificate); every
// message the server sends the relay is signed with its identity key over a
// text made here, and the relay checks it with the key of the certificate
// that names the room. Also the control messages of the link and the query
// with which a data link joins its stream.
//
// Thread-safety: pure functions; a Verifier is immutable and may be used by
// any number of tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, kept out of this header

namespace luram::dvrproto {

// The protocol version of the control link's "auth".
inline constexpr int64_t kProtocolVersion = 1;

// room with surrounding white space trimmed, every ":" removed and letters
// lowered; "room must be a 64-hex SHA-256 certificate fingerprint" unless
// that leaves 64 hexadecimal digits.
base::Result<std::string> NormalizeRoom(std::string_view text);

// The 64-character lowercase hex SHA-256 of der: the room of a certificate.
std::string Fingerprint(std::string_view der);

// The signed texts: a first line naming the version and the kind, then one
// field a line, the last without a line end. Nonces, ids and tags go in
// exactly as given.
std::string ControlMessage(std::string_view room, std::string_view nonce);
std::string DataMessage(std::string_view room, std::string_view id);
// push_json: the bytes of the request's "push" member exactly as they stand
// in the body; the text carries their lowercase hex SHA-256.
std::string PushMessage(std::string_view room, int64_t ts, std::string_view nonce, std::string_view push_json);
// An empty tag (a withdrawal) leaves the text ending in "\n".
std::string AnnounceMessage(std::string_view room, int64_t ts, std::string_view nonce, std::string_view tag);

// The signature of message by signer: pure Ed25519 over the message for an
// Ed25519 key; for any other key the SHA-256 of the message, which for the
// identity's ECDSA P-256 key gives the DER form of (r, s). The raw bytes;
// the key's failure is returned as it is.
base::Result<std::string> Sign(evp_pkey_st* signer, std::string_view message);

// The public key of a certificate, for checking what its holder signed.
class Verifier {
 public:
  // der: one X.509 certificate in DER. Fails when it does not parse or its
  // key is of no kind Sign makes.
  static base::Result<Verifier> FromCertificate(std::string_view der);

  // Whether sig is a valid signature of message under the rule of Sign
  // (ECDSA signatures only in their strict DER form).
  bool Verify(std::string_view message, std::string_view sig) const;

 private:
  explicit Verifier(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

// The encodings of the wire: the control link's cert and sig and the signed
// requests' are standard Base64 with "=" fill; a data link's sig is URL-safe
// Base64 without it.
std::string EncodeStd(std::string_view bytes);
std::optional<std::string> DecodeStd(std::string_view text);
std::string EncodeDataSig(std::string_view sig);
std::optional<std::string> DecodeDataSig(std::string_view text);

// The query of a data link's dial: id, room and sig (the signature's bytes,
// written with EncodeDataSig) in this order, form-encoded: "id=...&room=...&sig=...".
std::string DataQuery(std::string_view id, std::string_view room, std::string_view sig);

// What a data link's query carries, read back by the relay; sig holds the
// signature's bytes. Fails when a member is missing or repeated, a value does
// not decode, or the room is not a room (NormalizeRoom).
struct DataParams {
  std::string id;
  std::string room;
  std::string sig;
};
base::Result<DataParams> ParseDataQuery(std::string_view raw_query);

// How far a signed request's ts may lie from the relay's clock, either way.
inline constexpr std::chrono::seconds kRequestWindow{300};

// A push or web-announce request whose room, certificate, time and
// signature checked out. The nonce is for the relay's memory of nonces seen
// within kRequestWindow; ParsePush leaves that check to it.
struct SignedRequest {
  std::string room;      // normalised
  std::string cert_der;  // the certificate whose SHA-256 is the room
  int64_t ts = 0;
  std::string nonce;
  std::string push_json;  // push: the "push" member's bytes as received
  std::string tag;        // announce: the tag, "" for a withdrawal
};

// Checks the body of POST /v1/push as received: a JSON object with room,
// cert, ts, nonce (32 lowercase hex digits), sig and push, no member twice;
// room = Fingerprint(cert); ts within kRequestWindow of now; sig valid for
// PushMessage over the SHA-256 of the raw bytes of "push" as they stand in
// the body (never written out again, so a client's own escapes still
// verify). The error says which check failed.
base::Result<SignedRequest> VerifyPushBody(std::string_view body, base::Time now);

// The same for POST /v1/web/announce over AnnounceMessage; a non-empty tag
// must be 16 characters of a-z and 2-7.
base::Result<SignedRequest> VerifyAnnounceBody(std::string_view body, base::Time now);

// Whether tag is a page tag: 16 characters of a-z and 2-7.
bool ValidTag(std::string_view tag);

// The URL of a signed request's path ("/v1/push") under a relay URL:
// trailing "/" removed, "wss://" as "https://" and "ws://" as "http://",
// any other text unchanged, then the path.
std::string RequestURL(std::string_view relay_url, std::string_view path);

}  // namespace luram::dvrproto
