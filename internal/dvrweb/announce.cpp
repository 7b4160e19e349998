/*
 * Builds a signed announce, encodes it and posts it to the relay. NewAnnounce gets the signed
 * fields from dvrpush::SignEnvelope, with a text that covers the tag; SendAnnounce reduces the
 * relay's answer to success or an error. An announce should be sent soon after it is made, as the
 * relay accepts its ts only within a window around its own time.
 */
#include "internal/dvrweb/announce.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/dvrproto/proto.h"
#include "internal/dvrpush/envelope.h"
#include "internal/httpx/client.h"
#include "internal/security/identity.h"
#include "internal/security/tokens.h"

namespace luram::dvrweb {
namespace {

using OJ = nlohmann::ordered_json;

constexpr size_t kReplyLimit = 4096;

}  // namespace

std::string EncodeJSON(const Announce& a) {
  OJ j;
  j["room"] = a.room;
  j["cert"] = a.cert;
  j["ts"] = a.ts;
  j["nonce"] = a.nonce;
  j["sig"] = a.sig;
  // Written even when empty: the relay refuses a body without a tag member.
  j["tag"] = a.tag;
  return j.dump(-1, ' ', false, OJ::error_handler_t::replace);
}

base::Result<Announce> NewAnnounce(std::string_view tag, base::Time now, const security::Identity& identity) {
  auto env = dvrpush::SignEnvelope(identity, now, [&](std::string_view room, int64_t ts, std::string_view nonce) {
    return dvrproto::AnnounceMessage(room, ts, nonce, tag);
  });
  if (!env) return base::Fail(env.error());
  // Runs after signing, so an identity that cannot sign is reported ahead of a bad tag.
  if (!tag.empty() && !dvrproto::ValidTag(tag)) return base::Fail(base::Errorf("bad tag"));
  Announce a;
  a.room = env->room;
  a.cert = env->cert;
  a.ts = env->ts;
  a.nonce = env->nonce;
  a.sig = env->sig;
  a.tag = std::string(tag);
  return a;
}

base::Error SendAnnounce(const base::Context& ctx, httpx::Client* client, std::string_view relay_url,
                         const Announce& a) {
  // Declared outside the if so that a default client lives until the answer has been read.
  std::shared_ptr<httpx::Client> own;
  if (!client) {
    own = httpx::Client::New();
    client = own.get();
  }
  httpx::Request hr;
  hr.method = "POST";
  hr.url = URLFor(relay_url);
  hr.headers.Set("Content-Type", "application/json");
  hr.body = EncodeJSON(a);
  auto resp = client->Do(ctx, hr);
  if (!resp) return resp.error();
  auto body = (*resp)->ReadAll(kReplyLimit);
  (*resp)->Close();
  const int status = (*resp)->status();
  // Even a 200 falls through to the error below.
  if (status == 204) return {};
  std::string text;
  if (body) {
    nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
    if (j.is_object()) {
      if (auto it = j.find("error"); it != j.end() && it->is_string()) text = it->get<std::string>();
    }
  }
  if (text.empty()) text = std::string(base::TrimSpace(fmt::format("{} {}", status, (*resp)->reason())));
  return base::Errorf("web announce: {}", text);
}

std::string URLFor(std::string_view relay_url) { return dvrproto::RequestURL(relay_url, "/v1/web/announce"); }

}  // namespace luram::dvrweb
