/*
 * Answers requests whose bodies are already in memory, writing into a buffered answer. Serve picks
 * a handler by path and method. The two signed POST handlers read the body, verify it, then pass
 * Admit, which charges the address and spends the nonce, before they send or list anything. A push
 * that passes comes back as a closure for the caller to run later; every other request is answered
 * by the time Serve returns. The directory holds what requests share, and the mutex guards only
 * the log throttle.
 */
#include "internal/relay/endpoints.h"

#include <fmt/format.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/dvrproto/proto.h"
#include "internal/relay/apns.h"
#include "internal/relay/directory.h"
#include "internal/relay/signed_request.h"
#include "webui/serve.h"

namespace luram::relay {

BufferedRequest::BufferedRequest(Init init, std::string body)
    : httpx::ServerRequest(std::move(init)), body_(std::move(body)) {}

// pos_ never passes the body's size, so the subtraction cannot wrap. A body of 10 bytes read with
// n = 4 yields 4, 4, 2 and then 0, which marks the end.
base::Result<size_t> BufferedRequest::ReadBodyRaw(char* buf, size_t n) {
  const size_t k = std::min(n, body_.size() - pos_);
  std::memcpy(buf, body_.data() + pos_, k);
  pos_ += k;
  return k;
}

void BufferedWriter::WriteHeader(int status) {
  // Zero means no status chosen yet, and the first one stays: the 200 that Write implies cannot
  // replace a 502 set before it.
  if (status_ == 0) status_ = status;
}

base::Error BufferedWriter::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
  return {};
}

bool OriginAllowed(std::string_view origin, bool has_origin, std::string_view host) {
  if (!has_origin) return true;
  std::string_view authority;
  std::string_view default_port;
  if (origin.starts_with("https://")) {
    authority = origin.substr(8);
    default_port = ":443";
  } else if (origin.starts_with("http://")) {
    authority = origin.substr(7);
    default_port = ":80";
  } else {
    return false;  // "null" and anything else names no host
  }
  auto bare = [&](std::string_view a) {
    // Both sides lose the port of the origin's scheme. Under https a Host of "relay.example:443"
    // equals "relay.example", while "relay.example:80" keeps its port and does not match.
    if (a.ends_with(default_port)) a.remove_suffix(default_port.size());
    return a;
  };
  return !authority.empty() && authority.find_first_of("/?#@") == std::string_view::npos &&
         base::EqualFold(bare(authority), bare(host));
}

// The text may hold bytes that are not UTF-8: the replace handler substitutes them, where a plain
// dump would throw.
void JSONError(httpx::ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(nlohmann::json{{"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

void MethodNotAllowed(httpx::ResponseWriter& w, std::string_view allow) {
  w.header().Set("Allow", std::string(allow));
  JSONError(w, 405, "method not allowed");
}

std::string Short(const std::string& room) { return room.substr(0, 12); }

}  // namespace

LaterPush Endpoints::Serve(httpx::ServerRequest& r, BufferedWriter& w) {
  const std::string& path = r.path();
  const bool get = r.method() == "GET" || r.method() == "HEAD";
  if (path == "/v1/push") {
    if (r.method() != "POST") {
      MethodNotAllowed(w, "POST");
      return {};
    }
    return Push(r, w);
  }
  if (path == "/v1/web/announce") {
    if (r.method() == "POST")
      Announce(r, w);
    else
      MethodNotAllowed(w, "POST");
    return {};
  }
  if (path == "/v1/web/rooms") {
    if (get)
      Rooms(r, w);
    else
      MethodNotAllowed(w, "GET, HEAD");
    return {};
  }
  // The page: its document under each tag, its files under /web/, served
  // like the server's own page so the two cannot drift apart.
  if (get && path.starts_with("/web/")) {
    // Drops the five characters of "/web/", so "/web/app.js" asks for "app.js".
    webui::ServeAsset(w, r, std::string_view(path).substr(5), "");
    return {};
  }
  // A slash and 16 characters make 17. The size is tested first, so substr(1) never meets an empty
  // path. Other methods on a page path fall through to the 404.
  if (get && path.size() == 17 && dvrproto::ValidTag(std::string_view(path).substr(1))) {
    webui::ServeIndex(w, r, "");
    return {};
  }
  httpx::NotFound(w);
  return {};
}

// The room is claimed before the nonce is remembered, so an address refused for its rooms spends
// no nonce.
bool Endpoints::Admit(httpx::ServerRequest& r, BufferedWriter& w, const std::string& room, const std::string& nonce,
                      int64_t ts, base::Time now) {
  const std::string& ip = r.remote_addr().ip;
  // The claim lasts for the longer of the two spans: with a lifetime of one minute and a window of
  // five, it would be held for five.
  const base::Time until = now + std::max<base::Duration>(d_.limits.listing_lifetime, dvrproto::kRequestWindow);
  if (!d_.directory->ClaimRoom(ip, room, until, now)) {
    RefusedLog(fmt::format("relay/signed_refused why=rooms ip={} room={}", ip, Short(room)));
    JSONError(w, 429, "too many rooms from this address");
    return false;
  }
  // A request is taken while its ts lies within the window; its nonce
  // needs remembering exactly that long.
  switch (d_.directory->RememberNonce(room, ip, nonce, base::FromUnix(ts) + dvrproto::kRequestWindow, now)) {
    case NonceVerdict::kFresh:
      return true;
    case NonceVerdict::kSeen:
      JSONError(w, 409, "nonce already used");
      return false;
    case NonceVerdict::kTooMany:
      RefusedLog(fmt::format("relay/signed_refused why=requests ip={} room={}", ip, Short(room)));
      JSONError(w, 429, "too many requests from this address");
      return false;
  }
  return false;
}

void Endpoints::RefusedLog(const std::string& line) {
  const auto now = std::chrono::steady_clock::now();
  std::scoped_lock lock(log_mu_);
  // A zero time point means nothing was logged yet. The steady clock's epoch may lie close to now,
  // so the difference alone could swallow the first line.
  if (logged_refusal_ != std::chrono::steady_clock::time_point{} && now - logged_refusal_ < kRefusedLogEvery) {
    ++refusals_left_out_;
    return;
  }
  // Refusals at 0, 3, 7 and 12 seconds log the first, count two, and log the fourth with
  // repeated=2. The count covers whatever rooms and addresses were left out. logf runs under the
  // lock, so it must not lead back here.
  d_.logf(refusals_left_out_ ? fmt::format("{} repeated={}", line, refusals_left_out_) : line);
  logged_refusal_ = now;
  refusals_left_out_ = 0;
}

LaterPush Endpoints::Push(httpx::ServerRequest& r, BufferedWriter& w) {
  auto body = r.ReadAllBody(static_cast<int64_t>(d_.limits.max_request_body));
  if (!body) {
    JSONError(w, r.body_too_large() ? 413 : 400, r.body_too_large() ? "request too large" : "bad request");
    return {};
  }
  // One reading of the clock serves both the verification and Admit, so the request's age is
  // judged against the same moment.
  const base::Time now = d_.clock->Now();
  auto req = dvrproto::VerifyPushBody(*body, now);
  if (!req) {
    d_.logf(fmt::format("relay/push_refused error={}", base::Quote(req.error().Message())));
    JSONError(w, 403, req.error().Message());
    return {};
  }
  auto push = ParsePush(req->push_json);
  if (!push) {
    JSONError(w, 400, "bad push");
    return {};
  }
  // Unconfigured push is said before the nonce is spent, so the server
  // may send the same request to a relay that offers it.
  if (d_.apns == nullptr) {
    JSONError(w, 503, "push not configured");
    return {};
  }
  if (!Admit(r, w, req->room, req->nonce, req->ts, now)) return {};
  // std::function copies its callable; through the shared pointer such copies share one parsed
  // push.
  auto shared = std::make_shared<std::pair<std::string, dvrpush::Push>>(req->room, std::move(*push));
  // The writer is captured by reference: the caller must keep it alive until run has returned.
  return {req->room, [this, shared, &w](const base::Context& ctx) {
            const auto& [room, p] = *shared;
            dvrpush::Result result = d_.apns->Deliver(ctx, p);
            d_.logf(fmt::format("relay/push room={} targets={} sent={} invalid={} failed={}{}", Short(room),
                                p.targets.size(), result.sent, result.invalid.size(), result.failed.size(),
                                result.error.empty() ? "" : " error=" + result.error));
            // Three sent and one failed with an error text gives 200, none sent with an error
            // gives 502, and none sent without an error gives 200.
            w.header().Set("Content-Type", "application/json");
            w.header().Set("Cache-Control", "no-store");
            // A push delivered to some devices is answered as delivered, naming
            // those it failed for: the server sends again to those alone, not to
            // every device once more. Only a push that reached none fails, and
            // still says which tokens to forget.
            w.WriteHeader(result.error.empty() || result.sent > 0 ? 200 : 502);
            (void)w.Write(dvrpush::EncodeJSON(result));
          }};
}

void Endpoints::Announce(httpx::ServerRequest& r, BufferedWriter& w) {
  auto body = r.ReadAllBody(static_cast<int64_t>(d_.limits.max_request_body));
  if (!body) {
    JSONError(w, r.body_too_large() ? 413 : 400, r.body_too_large() ? "request too large" : "bad request");
    return;
  }
  const base::Time now = d_.clock->Now();
  auto a = dvrproto::VerifyAnnounceBody(*body, now);
  if (!a) {
    d_.logf(fmt::format("relay/announce_refused error={}", base::Quote(a.error().Message())));
    JSONError(w, 403, a.error().Message());
    return;
  }
  // The page of a tag whose announce was turned away says so, instead of
  // knowing no server; the server tries again within seconds, renewing
  // the note while the refusal lasts.
  auto refused = [&] {
    if (!a->tag.empty()) d_.directory->NoteRefused(a->tag, now + kRefusalNoted, now);
  };
  if (!Admit(r, w, a->room, a->nonce, a->ts, now)) {
    // Admit has already written the answer, so its status tells the causes apart: a cap (429) is
    // noted for the page, a repeated nonce (409) is not.
    if (w.status() == 429) refused();
    return;
  }
  // The nonce is spent by now, so a server turned away here needs a fresh one to try again.
  if (!d_.directory->SetListing(a->room, a->tag, now, d_.limits.listing_lifetime)) {
    refused();
    JSONError(w, 429, "too many rooms under this tag");
    return;
  }
  d_.logf(fmt::format("relay/announce room={} listed={}", Short(a->room), !a->tag.empty()));
  w.WriteHeader(204);
}

void Endpoints::Rooms(httpx::ServerRequest& r, BufferedWriter& w) {
  const std::string tag = r.Query("tag");
  nlohmann::json rooms = nlohmann::json::array();
  bool refused = false;
  // A missing or malformed tag is no error: it gets 200 with an empty list, and the directory is
  // not asked.
  if (dvrproto::ValidTag(tag)) {
    const base::Time now = d_.clock->Now();
    for (std::string& room : d_.directory->Listed(tag, now)) rooms.push_back(std::move(room));
    refused = d_.directory->Refused(tag, now);
  }
  // The ordered type keeps "rooms" ahead of "refused", which appears only when true and may stand
  // beside listed rooms.
  nlohmann::ordered_json reply{{"rooms", rooms}};
  if (refused) reply["refused"] = true;
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  if (r.method() != "HEAD") (void)w.Write(reply.dump());
}

}  // namespace luram::relay
