/*
 * Turns a push into signed JSON, posts it to the relay and reads the answer. NewRequest encodes
 * the push for signing, and Send later encodes it again inside the whole request. Both go through
 * PushObject and Dump, so the two encodings agree byte for byte; the relay hashes the member as it
 * stands in the body, and any difference would fail the signature.
 */
#include "internal/dvrpush/push.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/dvrproto/proto.h"
#include "internal/dvrpush/envelope.h"
#include "internal/httpx/client.h"
#include "internal/security/identity.h"
#include "internal/security/tokens.h"

namespace luram::dvrpush {
namespace {

using OJ = nlohmann::ordered_json;

constexpr size_t kResultLimit = 64 * 1024;

// The replace handler keeps dump from throwing on invalid UTF-8. The substitution is the same each
// time, so a repaired title still matches its signature.
std::string Dump(const OJ& j) { return j.dump(-1, ' ', false, OJ::error_handler_t::replace); }

// An ordered_json keeps insertion order, so the order of the assignments is the order of the keys
// on the wire.
OJ PushObject(const Push& p) {
  OJ j;
  j["id"] = p.id;
  OJ targets = OJ::array();
  for (const auto& t : p.targets) targets.push_back(OJ{{"token", t.token}, {"env", t.env}});
  j["targets"] = std::move(targets);
  j["titleKey"] = p.title_key;
  j["bodyKey"] = p.body_key;
  if (!p.args.empty()) j["args"] = p.args;
  if (!p.thread.empty()) j["thread"] = p.thread;
  if (!p.data.empty()) {
    OJ data = OJ::object();
    for (const auto& [k, v] : p.data) data[k] = v;  // std::map: sorted by name
    j["data"] = std::move(data);
  }
  return j;
}

}  // namespace

std::string EncodeJSON(const Push& push) { return Dump(PushObject(push)); }

std::string EncodeJSON(const Request& req) {
  OJ j;
  j["room"] = req.room;
  j["cert"] = req.cert;
  j["ts"] = req.ts;
  j["nonce"] = req.nonce;
  j["sig"] = req.sig;
  j["push"] = PushObject(req.push);
  return Dump(j);
}

std::string EncodeJSON(const Result& result) {
  OJ j;
  j["sent"] = result.sent;
  if (!result.invalid.empty()) j["invalid"] = result.invalid;
  if (!result.error.empty()) j["error"] = result.error;
  if (!result.failed.empty()) j["failed"] = result.failed;
  return Dump(j);
}

Result ParseResult(std::string_view body) {
  Result r;
  // With exceptions off, broken JSON gives a discarded value, which is no object and so ends at
  // the next check.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return r;
  if (auto it = j.find("sent"); it != j.end() && it->is_number_integer()) r.sent = it->get<int64_t>();
  // Skips elements that are not strings instead of dropping the list: ["ab",7,null] gives just
  // "ab".
  auto tokens = [&j](const char* key, std::vector<std::string>& into) {
    if (auto it = j.find(key); it != j.end() && it->is_array()) {
      for (const auto& t : *it) {
        if (t.is_string()) into.push_back(t.get<std::string>());
      }
    }
  };
  tokens("invalid", r.invalid);
  if (auto it = j.find("error"); it != j.end() && it->is_string()) r.error = it->get<std::string>();
  tokens("failed", r.failed);
  return r;
}

std::string Message(std::string_view room, int64_t ts, std::string_view nonce, std::string_view push_json) {
  return dvrproto::PushMessage(room, ts, nonce, push_json);
}

base::Result<Request> NewRequest(base::Time now, const security::Identity& identity, const Push& push) {
  Request req;
  req.push = push;
  const std::string push_json = EncodeJSON(push);
  // The callback borrows push_json, which outlives the call to SignEnvelope.
  auto env = SignEnvelope(identity, now, [&](std::string_view room, int64_t ts, std::string_view nonce) {
    return Message(room, ts, nonce, push_json);
  });
  if (!env) return base::Fail(env.error());
  req.room = env->room;
  req.cert = env->cert;
  req.ts = env->ts;
  req.nonce = env->nonce;
  req.sig = env->sig;
  return req;
}

SendOutcome Send(const base::Context& ctx, httpx::Client& client, std::string_view relay_url, const Request& req) {
  httpx::Request hr;
  hr.method = "POST";
  hr.url = URLFor(relay_url);
  hr.headers.Set("Content-Type", "application/json");
  hr.body = EncodeJSON(req);
  auto resp = client.Do(ctx, hr);
  if (!resp) return {{}, resp.error()};
  // An answer that breaks off or is no JSON leaves the result empty; the
  // status still decides.
  auto body = (*resp)->ReadAll(kResultLimit);
  SendOutcome out;
  if (body) out.result = ParseResult(*body);
  (*resp)->Close();
  const int status = (*resp)->status();
  // A 200 may still carry an error text, as after a partial delivery; it stays in result.error and
  // err is left unset.
  if (status == 200) return out;
  std::string text = out.result.error;
  // Trimming drops the space left behind when the status line has no reason.
  if (text.empty()) text = std::string(base::TrimSpace(fmt::format("{} {}", status, (*resp)->reason())));
  out.err = base::Errorf("push: {}", text);
  return out;
}

std::string URLFor(std::string_view relay_url) { return dvrproto::RequestURL(relay_url, "/v1/push"); }

}  // namespace luram::dvrpush
