#include "internal/relay/signed_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/text.h"
#include "internal/relay/directory.h"
#include "internal/relay/keys.h"
#include "internal/security/identity.h"
#include "internal/security/tokens.h"

namespace luram::relay {
namespace {

using json = nlohmann::json;

constexpr size_t kNoEnd = std::string_view::npos;
// A server names at most 10 devices per push; a few more leave room for
// change without letting one request fan out without bound.
constexpr size_t kMaxTargets = 100;

size_t SkipBlank(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The end of the JSON string that opens at s[i].
size_t StringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kNoEnd;
}

// The end of the JSON value that starts at s[i]. The text was parsed
// whole before, so only strings need care inside nested values.
size_t ValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return kNoEnd;
  const char c = s[i];
  if (c == '"') return StringEnd(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char d = s[i];
      if (d == '"') {
        i = StringEnd(s, i);
        if (i == kNoEnd) return kNoEnd;
        continue;
      }
      if (d == '{' || d == '[') {
        depth++;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return kNoEnd;
  }
  size_t j = i;
  while (j < s.size() && std::strchr(",}] \t\r\n", s[j]) == nullptr) ++j;
  return j == i ? kNoEnd : j;
}

bool LowerHex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Refusal BadRequest(std::string text) { return Refusal{400, std::move(text)}; }

const std::string* StringMember(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The parts every signed request shares, from the body's top level.
std::expected<Envelope, Refusal> ReadEnvelope(const json& j) {
  const std::string* room = StringMember(j, "room");
  const std::string* cert = StringMember(j, "cert");
  const std::string* nonce = StringMember(j, "nonce");
  const std::string* sig = StringMember(j, "sig");
  auto ts = j.find("ts");
  if (!room || !cert || !nonce || !sig || ts == j.end() || !ts->is_number_integer()) {
    return std::unexpected(BadRequest("bad request"));
  }
  Envelope env;
  // The room is signed as sent: only the exact form the server sends.
  if (!LowerHex(*room, 64)) return std::unexpected(BadRequest("bad room"));
  env.room = *room;
  auto der = security::DecodeBase64Std(*cert);
  if (!der || der->empty()) return std::unexpected(BadRequest("bad cert"));
  env.cert = std::move(*der);
  if (ts->is_number_unsigned() && ts->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return std::unexpected(BadRequest("bad request"));
  }
  env.ts = ts->get<int64_t>();
  if (!LowerHex(*nonce, 32)) return std::unexpected(BadRequest("bad nonce"));
  env.nonce = *nonce;
  auto raw_sig = security::DecodeBase64Std(*sig);
  if (!raw_sig) return std::unexpected(Refusal{403, "bad signature"});
  env.sig = std::move(*raw_sig);
  return env;
}

// The body's top level as a parsed object and its raw members, refusing
// anything but one object whose member names are all different (two
// "push" members would let the hashed span and the delivered one differ).
std::expected<std::pair<json, std::vector<RawMember>>, Refusal> ReadBody(std::string_view body) {
  auto members = TopLevelMembers(body);
  if (!members) return std::unexpected(BadRequest("bad request"));
  std::set<std::string_view> names;
  for (const RawMember& m : *members) {
    if (!names.insert(m.name).second) return std::unexpected(BadRequest("duplicate member"));
  }
  json j = json::parse(body, nullptr, false);
  return std::make_pair(std::move(j), std::move(*members));
}

bool ReadStrings(const json& j, std::vector<std::string>& out) {
  if (!j.is_array()) return false;
  for (const json& v : j) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

std::optional<dvrpush::Push> ReadPush(const json& j) {
  if (!j.is_object()) return std::nullopt;
  dvrpush::Push p;
  const std::string* id = StringMember(j, "id");
  const std::string* title = StringMember(j, "titleKey");
  const std::string* body = StringMember(j, "bodyKey");
  auto targets = j.find("targets");
  if (!id || !title || !body || targets == j.end() || !targets->is_array()) return std::nullopt;
  p.id = *id;
  p.title_key = *title;
  p.body_key = *body;
  for (const json& t : *targets) {
    if (!t.is_object()) return std::nullopt;
    const std::string* token = StringMember(t, "token");
    const std::string* env = StringMember(t, "env");
    if (!token || !env || (*env != "sandbox" && *env != "production")) return std::nullopt;
    p.targets.push_back({*token, *env});
  }
  if (auto a = j.find("args"); a != j.end() && !ReadStrings(*a, p.args)) return std::nullopt;
  if (auto t = j.find("thread"); t != j.end()) {
    if (!t->is_string()) return std::nullopt;
    p.thread = t->get<std::string>();
  }
  if (auto d = j.find("data"); d != j.end()) {
    if (!d->is_object()) return std::nullopt;
    for (const auto& [k, v] : d->items()) {
      if (!v.is_string()) return std::nullopt;
      p.data[k] = v.get<std::string>();
    }
  }
  return p;
}

}  // namespace

base::Result<std::vector<RawMember>> TopLevelMembers(std::string_view text) {
  const base::Error bad = base::Errorf("not a JSON object");
  json whole = json::parse(text, nullptr, false);
  if (whole.is_discarded() || !whole.is_object()) return base::Fail(bad);
  std::vector<RawMember> out;
  size_t i = SkipBlank(text, 0);
  if (i >= text.size() || text[i] != '{') return base::Fail(bad);
  i = SkipBlank(text, i + 1);
  if (i < text.size() && text[i] == '}') return out;
  while (i < text.size()) {
    const size_t name_end = text[i] == '"' ? StringEnd(text, i) : kNoEnd;
    if (name_end == kNoEnd) return base::Fail(bad);
    json name = json::parse(text.substr(i, name_end - i), nullptr, false);
    if (!name.is_string()) return base::Fail(bad);
    i = SkipBlank(text, name_end);
    if (i >= text.size() || text[i] != ':') return base::Fail(bad);
    const size_t start = SkipBlank(text, i + 1);
    const size_t end = ValueEnd(text, start);
    if (end == kNoEnd) return base::Fail(bad);
    out.push_back({name.get<std::string>(), text.substr(start, end - start)});
    i = SkipBlank(text, end);
    if (i < text.size() && text[i] == '}') return out;
    if (i >= text.size() || text[i] != ',') return base::Fail(bad);
    i = SkipBlank(text, i + 1);
  }
  return base::Fail(bad);
}

std::optional<std::string> ParseRoom(std::string_view text) {
  std::string room;
  for (char c : base::TrimSpace(text)) {
    if (c != ':') room.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (!LowerHex(room, 64)) return std::nullopt;
  return room;
}

bool ValidTag(std::string_view tag) {
  return tag.size() == 16 && std::all_of(tag.begin(), tag.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
         });
}

std::expected<PushRequest, Refusal> ParsePushRequest(std::string_view body) {
  auto read = ReadBody(body);
  if (!read) return std::unexpected(read.error());
  auto& [j, members] = *read;
  auto env = ReadEnvelope(j);
  if (!env) return std::unexpected(env.error());
  PushRequest req;
  req.env = std::move(*env);
  auto raw = std::find_if(members.begin(), members.end(), [](const RawMember& m) { return m.name == "push"; });
  if (raw == members.end()) return std::unexpected(BadRequest("bad request"));
  auto push = ReadPush(j["push"]);
  if (!push) return std::unexpected(BadRequest("bad push"));
  if (push->targets.size() > kMaxTargets) return std::unexpected(BadRequest("too many targets"));
  req.push_raw = std::string(raw->raw);
  req.push = std::move(*push);
  return req;
}

std::expected<Announce, Refusal> ParseAnnounce(std::string_view body) {
  auto read = ReadBody(body);
  if (!read) return std::unexpected(read.error());
  const json& j = read->first;
  auto env = ReadEnvelope(j);
  if (!env) return std::unexpected(env.error());
  const std::string* tag = StringMember(j, "tag");
  if (!tag) return std::unexpected(BadRequest("bad request"));
  if (!tag->empty() && !ValidTag(*tag)) return std::unexpected(BadRequest("bad tag"));
  return Announce{std::move(*env), *tag};
}

std::string PushText(const PushRequest& req) {
  return dvrpush::Message(req.env.room, req.env.ts, req.env.nonce, req.push_raw);
}

std::string AnnounceText(const Announce& a) {
  return fmt::format("luram-dvr/v1 web-announce\n{}\n{}\n{}\n{}", a.env.room, a.env.ts, a.env.nonce, a.tag);
}

std::optional<Refusal> CheckSigned(const Envelope& env, std::string_view text, base::Time now,
                                   base::Duration window, Directory& directory) {
  if (security::Fingerprint(env.cert) != env.room) {
    return Refusal{403, "certificate does not match the room"};
  }
  const int64_t now_s = base::UnixSeconds(now);
  const int64_t w = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  if (env.ts < now_s - w || env.ts > now_s + w) return Refusal{403, "stale request"};
  auto key = PublicKeyOfCert(env.cert);
  if (!key) return Refusal{400, "bad cert"};
  if (!VerifySignature(*key, text, env.sig)) return Refusal{403, "bad signature"};
  // A request is taken until its ts leaves the window; its nonce needs
  // remembering exactly that long.
  if (!directory.RememberNonce(env.room, env.nonce, base::FromUnix(env.ts) + window, now)) {
    return Refusal{409, "nonce already used"};
  }
  return std::nullopt;
}

}  // namespace luram::relay
