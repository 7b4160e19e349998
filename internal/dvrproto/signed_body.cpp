// The relay's side of the signed requests: the signature covers the push
// member's bytes as the client wrote them, so the body is checked where it
// stands, never after a parser wrote it out again.
#include <nlohmann/json.hpp>

#include <map>
#include <vector>

#include "internal/dvrproto/proto.h"

namespace luram::dvrproto {
namespace {

struct Member {
  std::string key;
  std::string_view value;  // the raw bytes of the value within the body
};

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The end of the string that opens at s[i] (one past its closing quote).
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value that starts at s[i]; the text is known to be valid
// JSON, so only nesting and strings need following.
size_t SkipValue(std::string_view s, size_t i) {
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

// The members of the top-level object of a valid JSON text, keys decoded.
std::vector<Member> TopMembers(std::string_view s) {
  std::vector<Member> out;
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return out;
  i = SkipSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    size_t key_end = SkipString(s, i);
    std::string key = nlohmann::json::parse(s.substr(i, key_end - i)).get<std::string>();
    i = SkipSpace(s, key_end);
    i = SkipSpace(s, i + 1);  // ':'
    size_t value_end = SkipValue(s, i);
    out.push_back({std::move(key), s.substr(i, value_end - i)});
    i = SkipSpace(s, value_end);
    if (i < s.size() && s[i] == ',') i = SkipSpace(s, i + 1);
  }
  return out;
}

bool LowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The checks both kinds share; body_member is "push" or "tag".
base::Result<SignedRequest> Check(std::string_view body, base::Time now, const char* body_member,
                                  nlohmann::json& parsed, std::map<std::string, std::string_view>& raw) {
  parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return base::Fail(base::Errorf("body is not a JSON object"));
  for (auto& m : TopMembers(body)) {
    if (!raw.emplace(m.key, m.value).second) return base::Fail(base::Errorf("member {} given twice", m.key));
  }
  for (const char* key : {"room", "cert", "nonce", "sig", body_member}) {
    auto it = parsed.find(key);
    bool ok = it != parsed.end() && (std::string_view(key) == "push" ? it->is_object() : it->is_string());
    if (!ok) return base::Fail(base::Errorf("missing or bad {}", key));
  }
  auto ts = parsed.find("ts");
  if (ts == parsed.end() || !ts->is_number_integer() ||
      (ts->is_number_unsigned() && ts->get<uint64_t>() > INT64_MAX)) {
    return base::Fail(base::Errorf("missing or bad ts"));
  }
  SignedRequest req;
  req.room = parsed["room"].get<std::string>();
  req.ts = ts->get<int64_t>();
  req.nonce = parsed["nonce"].get<std::string>();
  auto cert = DecodeStd(parsed["cert"].get<std::string>());
  if (!cert || cert->empty()) return base::Fail(base::Errorf("cert is not standard Base64"));
  req.cert_der = std::move(*cert);
  if (req.room != Fingerprint(req.cert_der)) return base::Fail(base::Errorf("room is not the certificate's"));
  const int64_t skew = base::UnixSeconds(now) - req.ts;
  if (skew > kRequestWindow.count() || skew < -kRequestWindow.count()) {
    return base::Fail(base::Errorf("ts outside the allowed window"));
  }
  if (req.nonce.size() != 32 || !LowerHex(req.nonce)) return base::Fail(base::Errorf("bad nonce"));
  return req;
}

base::Error CheckSignature(const SignedRequest& req, const nlohmann::json& parsed, const std::string& message) {
  auto sig = DecodeStd(parsed["sig"].get<std::string>());
  if (!sig) return base::Errorf("sig is not standard Base64");
  auto verifier = Verifier::FromCertificate(req.cert_der);
  if (!verifier) return verifier.error();
  if (!verifier->Verify(message, *sig)) return base::Errorf("bad signature");
  return {};
}

}  // namespace

base::Result<SignedRequest> VerifyPushBody(std::string_view body, base::Time now) {
  nlohmann::json parsed;
  std::map<std::string, std::string_view> raw;
  auto req = Check(body, now, "push", parsed, raw);
  if (!req) return req;
  req->push_json = std::string(raw.at("push"));
  if (auto err = CheckSignature(*req, parsed, PushMessage(req->room, req->ts, req->nonce, req->push_json))) {
    return base::Fail(err);
  }
  return req;
}

base::Result<SignedRequest> VerifyAnnounceBody(std::string_view body, base::Time now) {
  nlohmann::json parsed;
  std::map<std::string, std::string_view> raw;
  auto req = Check(body, now, "tag", parsed, raw);
  if (!req) return req;
  req->tag = parsed["tag"].get<std::string>();
  if (!req->tag.empty() && !ValidTag(req->tag)) return base::Fail(base::Errorf("bad tag"));
  if (auto err = CheckSignature(*req, parsed, AnnounceMessage(req->room, req->ts, req->nonce, req->tag))) {
    return base::Fail(err);
  }
  return req;
}

}  // namespace luram::dvrproto
