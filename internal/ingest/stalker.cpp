#include "internal/ingest/stalker.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/thread.h"
#include "internal/httpx/answer_json.h"
#include "internal/httpx/url.h"
#include "internal/ingest/http_body.h"

namespace luram::ingest {
namespace {

using base::Duration;
using base::Time;
using Params = std::map<std::string, std::string>;

// Table order matters: "/server/load.php" is tried before
// "/stb/server/load.php", so a portal given with the latter keeps "stb" in
// its base.
constexpr std::array<std::string_view, 4> kEndpoints = {"/stalker_portal/server/load.php", "/server/load.php",
                                                        "/portal.php", "/stb/server/load.php"};
constexpr size_t kAnswerLimit = 8 << 20;
constexpr int64_t kDefaultWatchdog = 120;
constexpr int64_t kPingFloor = 30;
constexpr int64_t kPingCeiling = 24 * 3600;
constexpr int kMaxForcedReconnects = 2;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The MAC as the box's cookie writes it: "00%3A1A%3A...".
std::string CookieMAC(std::string_view mac) {
  std::string out;
  for (char c : mac) {
    if (c == ':') {
      out += "%3A";
    } else {
      out += c;
    }
  }
  return out;
}

bool ValidMAC(std::string_view mac) {
  if (mac.size() != 17) return false;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i % 3 == 2) {
      if (mac[i] != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(mac[i]))) {
      return false;
    }
  }
  return true;
}

// The parts of an absolute http(s) URL with a host that a link is checked
// and repaired by.
struct URLParts {
  std::string scheme, hostport, host, path, query;
};

std::optional<URLParts> ParseURL(const std::string& url) {
  // libcurl takes "http:///c/" for the host "c"; an empty authority names
  // no host.
  if (size_t sep = url.find("://"); sep != std::string::npos && sep + 3 < url.size() &&
                                    (url[sep + 3] == '/' || url[sep + 3] == '?' || url[sep + 3] == '#')) {
    return std::nullopt;
  }
  httpx::Url u;
  if (u.Set(url) != CURLUE_OK) return std::nullopt;
  URLParts parts{base::Lower(u.Get(CURLUPART_SCHEME)), httpx::HostPort(url).value_or(""), u.Get(CURLUPART_HOST),
                 u.Get(CURLUPART_PATH), u.Get(CURLUPART_QUERY)};
  if ((parts.scheme != "http" && parts.scheme != "https") || parts.host.empty()) return std::nullopt;
  return parts;
}

// url with one part replaced by libcurl; url unchanged when it cannot be.
std::string WithPart(const std::string& url, CURLUPart part, const std::string& value) {
  httpx::Url u;
  if (u.Set(url) != CURLUE_OK || u.SetPart(part, value) != CURLUE_OK) return url;
  std::string out = u.Get(CURLUPART_URL);
  return out.empty() ? url : out;
}

using Query = std::map<std::string, std::vector<std::string>>;

// A query key or value decoded; one with a broken escape is kept as the
// portal wrote it, since the link is passed on rather than checked.
std::string QueryMember(std::string_view s) { return base::PercentDecode(s, true).value_or(std::string(s)); }

// A query in its decoded form.
Query ParseQuery(std::string_view q) {
  Query out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    out[QueryMember(pair.substr(0, eq))].push_back(
        QueryMember(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1)));
  }
  return out;
}

// Keys in byte order, values query-escaped.
std::string EncodeQuery(const Query& q) {
  std::string out;
  for (const auto& [k, values] : q) {
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return out;
}

std::string FirstValue(const Query& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? "" : it->second.front();
}

// The value of "stream=" in a command: the first that follows "?" or "&",
// up to the next "&" or blank.
std::optional<std::string> StreamFromCmd(std::string_view cmd) {
  for (size_t at = cmd.find("stream="); at != std::string_view::npos; at = cmd.find("stream=", at + 1)) {
    if (at == 0 || (cmd[at - 1] != '?' && cmd[at - 1] != '&')) continue;
    size_t from = at + 7;
    size_t end = from;
    while (end < cmd.size() && cmd[end] != '&' && !IsBlank(cmd[end])) ++end;
    if (end > from) return std::string(cmd.substr(from, end - from));
  }
  return std::nullopt;
}

// A member of the "js" object as text: a string unchanged, a number with no
// decimals, anything else empty.
std::string JSString(const nlohmann::json& js, const char* key) {
  auto it = js.find(key);
  if (it == js.end()) return "";
  switch (it->type()) {
    case nlohmann::json::value_t::string:
      return it->get<std::string>();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(it->get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(it->get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("{:.0f}", it->get<double>());
    default:
      return "";
  }
}

std::optional<int64_t> JSInt(const nlohmann::json& js, const char* key) {
  auto it = js.find(key);
  return it == js.end() ? std::nullopt : LenientInt(*it);
}

class StalkerSource final : public Source {
 public:
  StalkerSource(SourceHost& host, std::string portal_text, URLParts portal, std::string cleaned_base, std::string cmd,
                std::string tz)
      : h_(host),
        gov_(host.governor()),
        portal_text_(std::move(portal_text)),
        portal_(std::move(portal)),
        cleaned_base_(std::move(cleaned_base)),
        gov_host_(portal_.hostport),
        portal_key_(base::Lower(cleaned_base_)),
        cmd_(std::move(cmd)),
        mac_(base::Upper(host.account().mac)),
        stb_type_(host.account().stb_type),
        cookie_(fmt::format("mac={}; stb_lang=en; timezone={};", CookieMAC(mac_), base::WithoutControls(tz))) {}

  ~StalkerSource() override { StopWatchdog(); }

  base::Result<Opened> Open(const base::Context& ctx) override;
  void Close() override { StopWatchdog(); }
  std::string HostFor(const std::string& where) override {
    if (where == "cdn" && !cdn_host_.empty()) return cdn_host_;
    return gov_host_;
  }

 private:
  base::Result<PortalAnswer> Request(const base::Context& ctx, const std::string& type, const std::string& action,
                                     const Params& params, bool with_token, const std::string& api_url = "");
  base::Error DetectEndpoint(const base::Context& ctx);
  base::Error Handshake(const base::Context& ctx, const std::string& api_url = "");
  base::Error Profile(const base::Context& ctx);
  base::Error Modules(const base::Context& ctx);
  base::Error Connect(const base::Context& ctx);
  base::Error EnsureSession(const base::Context& ctx);
  base::Result<std::string> CreateLink(const base::Context& ctx);
  void StartWatchdog();
  void StopWatchdog();
  void Ping(const base::Context& ctx, Duration period);

  void SetToken(std::string token) {
    std::scoped_lock lock(mu_);
    token_ = base::WithoutControls(token);
    token_at_ = h_.clock().Now();
  }
  std::optional<Duration> TokenAge() {
    std::scoped_lock lock(mu_);
    if (token_.empty()) return std::nullopt;
    return h_.clock().Now() - token_at_;
  }

  SourceHost& h_;
  const std::shared_ptr<GovImpl> gov_;
  const std::string portal_text_;
  const URLParts portal_;
  // Written only by the first detection, which the keep-alive task never
  // overlaps: it starts after it.
  std::string cleaned_base_;
  std::string api_url_;
  const std::string gov_host_;
  const std::string portal_key_;
  const std::string cmd_;
  const std::string mac_;
  const std::string stb_type_;
  const std::string cookie_;

  // Owned by the run task.
  bool full_connected_ = false;
  int64_t watchdog_timeout_ = kDefaultWatchdog;
  int stream_unauth_ = 0;
  int force_reconnects_ = 0;
  std::string cdn_host_;

  std::mutex mu_;
  std::string token_;
  Time token_at_{};
  base::CancelFunc wd_cancel_;
  base::Thread wd_task_;
};

base::Result<PortalAnswer> StalkerSource::Request(const base::Context& ctx, const std::string& type,
                                                  const std::string& action, const Params& params, bool with_token,
                                                  const std::string& api_url) {
  auto permit = gov_->Acquire(ctx, gov_host_, GovProfile::kStalker, GovClass::kPlayback);
  if (!permit) return base::Fail(permit.error());

  Query query{{"type", {type}}, {"action", {action}}, {"JsHttpRequest", {"1-xml"}}};
  for (const auto& [k, v] : params) query[k] = {v};
  HeaderMap headers{{"User-Agent", std::string(kStalkerUserAgent)},
                    {"X-User-Agent", "Model: MAG250; Link: Ethernet"},
                    {"Accept-Language", "en-GB,en;q=0.9"},
                    {"Cookie", cookie_},
                    {"Referer", cleaned_base_ + "/c/"}};
  if (with_token) {
    std::scoped_lock lock(mu_);
    if (!token_.empty()) headers["Authorization"] = "Bearer " + token_;
  }
  std::string url = (api_url.empty() ? api_url_ : api_url) + "?" + EncodeQuery(query);

  auto got = DoGET(ctx, *h_.client(), url, headers);
  permit->Release();
  if (!got) {
    if (base::Error done = ctx.Err()) return base::Fail(done);
    UpstreamError u = *base::As<UpstreamError>(TransportErr("api", got.error()));
    // The engine's policy must not note the same failure a second time.
    if (!u.resolver) u.governor_pause = gov_->NoteTransportFailure(gov_host_, GovProfile::kStalker, u.dns);
    u.governor_noted = true;
    return base::Fail(NewUpstreamError(std::move(u)));
  }
  httpx::Response& resp = *got->response;
  if (resp.status() == 200) {
    auto body = resp.ReadAll(kAnswerLimit);
    resp.Close();
    if (!body) {
      if (base::Error done = ctx.Err()) return base::Fail(done);
      return base::Fail(TransportErr("api", body.error()));
    }
    gov_->NoteSuccess(gov_host_);
    return ReadPortalAnswer(*body, type, action);
  }

  base::Error err = StatusErr("api", resp, h_.clock().Now());
  const UpstreamError* u = base::As<UpstreamError>(err);
  switch (u->status) {
    case 401:
    case 403:
      if (u->json_body) return base::Fail(ErrSessionExpired());
      return base::Fail(NewGovernorError(gov_host_, gov_->PenalizeBan(gov_host_, GovProfile::kStalker), "banned"));
    case 404:
      gov_->ForgetEndpoint(portal_key_);
      return base::Fail(err);
    case 429:
      return base::Fail(
          NewGovernorError(gov_host_, gov_->Penalize429(gov_host_, GovProfile::kStalker, u->retry_after), "429"));
    default:
      return base::Fail(err);
  }
}

base::Error StalkerSource::DetectEndpoint(const base::Context& ctx) {
  if (!api_url_.empty()) return {};
  for (std::string_view path : kEndpoints) {
    if (cleaned_base_.ends_with(path)) {
      api_url_ = cleaned_base_;
      cleaned_base_.resize(cleaned_base_.size() - path.size());
      return {};
    }
  }
  if (std::string remembered = gov_->Endpoint(portal_key_); !remembered.empty()) {
    api_url_ = cleaned_base_ + remembered;
    return {};
  }
  for (std::string_view path : kEndpoints) {
    std::string url = cleaned_base_ + std::string(path);
    auto answer = Request(ctx, "stb", "handshake", {{"token", ""}}, false, url);
    if (!answer) {
      const UpstreamError* u = base::As<UpstreamError>(answer.error());
      if (u && (u->status == 404 || u->status == 0)) continue;
      return answer.error();
    }
    std::string token = std::move(answer->token);
    if (token.empty()) continue;
    api_url_ = url;
    SetToken(std::move(token));
    gov_->RememberEndpoint(portal_key_, std::string(path));
    h_.Logf(fmt::format("stalker endpoint {} (memoised)", path));
    return {};
  }
  return StatusErrOf(404, "api", base::Errorf("no Stalker endpoint answered"));
}

base::Error StalkerSource::Handshake(const base::Context& ctx, const std::string& api_url) {
  auto answer = Request(ctx, "stb", "handshake", {{"token", ""}}, false, api_url);
  if (!answer) return answer.error();
  std::string token = std::move(answer->token);
  if (token.empty()) return base::Errorf("stalker handshake without token");
  SetToken(std::move(token));
  return {};
}

base::Error StalkerSource::Profile(const base::Context& ctx) {
  nlohmann::ordered_json metrics;
  metrics["mac"] = mac_;
  metrics["model"] = stb_type_;
  metrics["type"] = "STB";
  Params params{{"hd", "1"},
                {"num_banks", "2"},
                {"video_out", "hdmi"},
                {"not_valid_token", "0"},
                {"auth_second_step", "1"},
                {"stb_type", stb_type_},
                {"metrics", metrics.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)}};
  auto answer = Request(ctx, "stb", "get_profile", params, true);
  if (!answer) return answer.error();
  if (answer->watchdog_timeout && *answer->watchdog_timeout > 0) watchdog_timeout_ = *answer->watchdog_timeout;
  if (answer->status == 2) {
    return NewTerminalError(ErrProviderRejected(), "Stalker portal blocked this MAC (profile status 2)");
  }
  return {};
}

base::Error StalkerSource::Modules(const base::Context& ctx) {
  auto answer = Request(ctx, "stb", "get_modules", {}, true);
  if (!answer && IsRefusal(answer.error())) return answer.error();
  return {};
}

base::Error StalkerSource::Connect(const base::Context& ctx) {
  if (Duration left = gov_->Remaining(gov_host_); left > Duration::zero()) {
    return NewGovernorError(gov_host_, left, "cooldown");
  }
  // A ping without the token would be answered 401 without JSON, which
  // reads as a ban: the keep-alive task goes with the token it uses.
  StopWatchdog();
  {
    std::scoped_lock lock(mu_);
    token_.clear();
  }
  if (base::Error err = DetectEndpoint(ctx)) return err;
  for (int pass = 0; pass < 2; ++pass) {
    auto age = TokenAge();
    bool fresh = pass == 0 && age && *age < h_.timings().stalker_fresh_token;
    if (!fresh) {
      if (base::Error err = Handshake(ctx)) return err;
    }
    if (base::Error err = Profile(ctx)) {
      if (IsRefusal(err)) return err;
      h_.Logf(fmt::format("stalker get_profile failed ({}), watchdog default 120 s", err.Message()));
    }
    if (base::Error err = Modules(ctx)) return err;
    if (pass == 0) {
      full_connected_ = true;
      StartWatchdog();
    }
  }
  h_.Logf(fmt::format("stalker session ready (watchdog {} s)", watchdog_timeout_));
  return {};
}

base::Error StalkerSource::EnsureSession(const base::Context& ctx) {
  if (!full_connected_) return Connect(ctx);
  if (auto age = TokenAge(); age && *age < h_.timings().stalker_token_renew) return {};
  base::Error err = Handshake(ctx);
  if (!err) {
    if (base::Error perr = Profile(ctx); perr && IsRefusal(perr)) return perr;
    return {};
  }
  if (IsRefusal(err) || ctx.IsDone()) return err;
  full_connected_ = false;
  return Connect(ctx);
}

void StalkerSource::StartWatchdog() {
  Duration period = StalkerPingPeriod(watchdog_timeout_) * h_.timings().stalker_second;
  base::Thread previous;
  {
    std::scoped_lock lock(mu_);
    if (wd_cancel_) wd_cancel_();
    previous = std::move(wd_task_);
    auto [ctx, cancel] = base::WithCancel(h_.context());
    wd_cancel_ = std::move(cancel);
    wd_task_ = base::Thread("stalker-ping", [this, ctx = ctx, period] { Ping(ctx, period); });
  }
  // The task takes mu_ to read the token: joined under it, it could never
  // finish.
  if (previous.Joinable()) previous.Join();
}

void StalkerSource::StopWatchdog() {
  base::Thread task;
  {
    std::scoped_lock lock(mu_);
    if (wd_cancel_) wd_cancel_();
    wd_cancel_ = nullptr;
    task = std::move(wd_task_);
  }
  if (task.Joinable()) task.Join();
}

void StalkerSource::Ping(const base::Context& ctx, Duration period) {
  std::string init = "1";
  for (;;) {
    auto answer = Request(ctx, "watchdog", "get_events",
                          {{"cur_play_type", "1"}, {"event_active_id", "0"}, {"init", init}}, true);
    if (!answer && !ctx.IsDone()) h_.Logf(fmt::format("stalker watchdog ping failed: {}", answer.error().Message()));
    init = "0";
    if (!h_.clock().Sleep(ctx, period)) return;
  }
}

base::Result<std::string> StalkerSource::CreateLink(const base::Context& ctx) {
  std::string cmd(base::TrimSpace(cmd_));
  Params params{{"cmd", cmd}, {"forced_storage", "undefined"}, {"disable_ad", "0"}, {"download", "0"}};
  auto answer = Request(ctx, "itv", "create_link", params, true);
  if (!answer && base::Is(answer.error(), ErrSessionExpired())) {
    if (base::Error err = Handshake(ctx)) {
      answer = base::Fail(err);
    } else {
      (void)Profile(ctx);
      answer = Request(ctx, "itv", "create_link", params, true);
    }
  }
  std::optional<std::string> fallback = PlayableFromCmd(cmd_);
  const std::string& portal = portal_text_;
  if (!answer) {
    const base::Error& err = answer.error();
    if (fallback && !IsRefusal(err) && !base::Is(err, ErrSessionExpired()) && !ctx.IsDone()) {
      return RewriteLink(*fallback, portal);
    }
    return base::Fail(err);
  }
  if (const std::string& e = answer->error; !e.empty()) {
    return base::Fail(StatusErrOf(404, "play", base::WrapMsg(ErrLinkRefused(), "portal: " + base::Excerpt(e, 200))));
  }
  std::optional<std::string> link = PlayableFromCmd(answer->cmd);
  if (!link) {
    if (fallback) return RewriteLink(*fallback, portal);
    return base::Fail(StatusErrOf(404, "play", ErrNoPlayableURL()));
  }

  auto lu = ParseURL(*link);
  if (fallback && lu) {
    // A portal that drops the play token from its own link still accepts
    // the channel's command, which carries one.
    auto fu = ParseURL(*fallback);
    if (fu && lu->hostport != fu->hostport && lu->hostport == portal_.hostport && lu->path == fu->path &&
        FirstValue(ParseQuery(lu->query), "play_token").empty() &&
        !FirstValue(ParseQuery(fu->query), "play_token").empty()) {
      return RewriteLink(*fallback, portal);
    }
  }
  if (lu) {
    Query q = ParseQuery(lu->query);
    if (auto s = q.find("stream"); s != q.end()) {
      std::string first = s->second.empty() ? "" : s->second.front();
      if (first.empty() || first == ".") {
        auto stream = StreamFromCmd(cmd_);
        if (!stream || *stream == "." || *stream == "0") {
          return base::Fail(StatusErrOf(404, "play", ErrEmptyStream()));
        }
        s->second = {*stream};
        *link = WithPart(*link, CURLUPART_QUERY, EncodeQuery(q));
      }
    }
  }

  std::string id = answer->id;
  if (id.empty()) id = ChannelIDFromCmd(cmd_);
  if (!id.empty()) {
    auto logged = Request(
        ctx, "stb", "log",
        {{"tmp_type", "1"}, {"content_id", id}, {"ch_id", id}, {"real_action", "play"}, {"param", "[object Object]"}},
        true);
    if (!logged && IsRefusal(logged.error())) return base::Fail(logged.error());
  }
  return RewriteLink(*link, portal);
}

base::Result<Opened> StalkerSource::Open(const base::Context& ctx) {
  if (base::Error err = EnsureSession(ctx)) return base::Fail(err);
  auto link = CreateLink(ctx);
  if (!link) return base::Fail(link.error());
  HeaderMap headers{{"User-Agent", std::string(kStalkerUserAgent)}};
  OpenerDeps deps{gov_, h_.client(), [this](std::string_view l) { h_.Logf(std::string(l)); }};
  auto opened = OpenHTTPStream(ctx, deps, *link, headers, "play", GovProfile::kStalker, &cdn_host_);
  if (opened) {
    stream_unauth_ = 0;
    return Opened{NewHTTPBody(std::move(opened->body)), std::move(opened->via)};
  }
  const UpstreamError* u = base::As<UpstreamError>(opened.error());
  if (!u || u->where != "play" || u->status != 401) return base::Fail(opened.error());
  // The portal handed out a link whose play token the CDN no longer takes:
  // from the second refusal on, a full login usually earns a fresh one.
  if (++stream_unauth_ >= 2 && force_reconnects_ < kMaxForcedReconnects) {
    ++force_reconnects_;
    full_connected_ = false;
    h_.Logf(fmt::format("stalker: repeated play_token refusals, full reconnect {}/{}", force_reconnects_,
                        kMaxForcedReconnects));
  }
  UpstreamError cdn = *u;
  cdn.where = "cdn";
  return base::Fail(NewUpstreamError(std::move(cdn)));
}

}  // namespace

base::Result<PortalAnswer> ReadPortalAnswer(std::string_view body, std::string_view type, std::string_view action) {
  if (base::TrimSpace(body).empty()) return base::Fail(base::Errorf("stalker {}/{}: empty answer", type, action));
  static const httpx::AnswerShape kShape(
      {"js/token", "js/watchdog_timeout", "js/status", "js/error", "js/cmd", "js/id"});
  auto doc = httpx::ReadAnswerJSON(body, kShape);
  if (!doc) return base::Fail(base::Errorf("stalker {}/{}: invalid JSON", type, action));
  PortalAnswer a;
  if (!doc->is_object()) return a;
  auto js = doc->find("js");
  if (js == doc->end() || !js->is_object()) return a;
  a.token = JSString(*js, "token");
  a.cmd = JSString(*js, "cmd");
  a.id = JSString(*js, "id");
  a.error = JSString(*js, "error");
  a.watchdog_timeout = JSInt(*js, "watchdog_timeout");
  a.status = JSInt(*js, "status");
  return a;
}

base::Result<std::unique_ptr<Source>> NewStalkerSource(SourceHost& host) {
  const Account& a = host.account();
  if (!ValidMAC(a.mac)) return base::Fail(NewTerminalError(ErrInvalidConfig(), "invalid Stalker MAC address"));
  std::string_view cmd = base::TrimSpace(host.channel().stream_ref);
  if (cmd.empty()) return base::Fail(NewTerminalError(ErrInvalidConfig(), "missing Stalker channel cmd"));
  std::string text(base::TrimSpace(a.portal));
  if (text.empty()) text = base::TrimSpace(a.base);
  auto portal = ParseURL(text);
  if (!portal) return base::Fail(NewTerminalError(ErrInvalidConfig(), "invalid Stalker portal URL"));

  std::string base = text;
  while (base.ends_with('/')) base.pop_back();
  for (std::string_view suffix : {"/stalker_portal/c", "/c"}) {
    if (base.ends_with(suffix)) {
      base.resize(base.size() - suffix.size());
      break;
    }
  }
  std::string tz = a.timezone.empty() ? LocalIANA() : a.timezone;
  auto source = std::make_unique<StalkerSource>(host, text, std::move(*portal), std::move(base),
                                                host.channel().stream_ref, std::move(tz));
  return std::unique_ptr<Source>(std::move(source));
}

std::string LocalIANA(const std::string& localtime_path, const std::string& timezone_path) {
  if (const char* tz = std::getenv("TZ"); tz && *tz && *tz != ':') return tz;
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink(localtime_path.c_str(), buf.data(), buf.size() - 1);
  if (n > 0) {
    std::string_view target(buf.data(), static_cast<size_t>(n));
    if (size_t at = target.find("zoneinfo/"); at != std::string_view::npos && at + 9 < target.size()) {
      return std::string(target.substr(at + 9));
    }
  }
  std::ifstream file(timezone_path);
  std::string line;
  if (file && std::getline(file, line)) {
    std::string_view name = base::TrimSpace(line);
    if (!name.empty() && name != "Local") return std::string(name);
  }
  return "UTC";
}

int64_t StalkerPingPeriod(int64_t watchdog_timeout) {
  return std::clamp(watchdog_timeout / 2, kPingFloor, kPingCeiling);
}

std::optional<std::string> PlayableFromCmd(std::string_view cmd) {
  std::string_view s = base::TrimSpace(cmd);
  auto blank = std::find_if(s.begin(), s.end(), IsBlank);
  if (blank != s.end()) {
    std::string_view first = s.substr(0, static_cast<size_t>(blank - s.begin()));
    if (!base::Lower(first).starts_with("http")) s = base::TrimSpace(s.substr(first.size()));
  }
  if (std::any_of(s.begin(), s.end(), IsBlank)) return std::nullopt;
  if (!s.starts_with("http://") && !s.starts_with("https://")) return std::nullopt;
  std::string link(s);
  if (!ParseURL(link)) return std::nullopt;
  return link;
}

std::string ChannelIDFromCmd(std::string_view cmd) {
  static const RE2 kCh(R"(/ch/(\d+))");
  static const RE2 kUnderscore(R"(/(\d+)_)");
  std::string id;
  re2::StringPiece in(cmd.data(), cmd.size());
  if (RE2::PartialMatch(in, kCh, &id) || RE2::PartialMatch(in, kUnderscore, &id)) return id;
  return "";
}

std::string RewriteLink(const std::string& link, const std::string& portal) {
  auto lu = ParseURL(link);
  auto pu = ParseURL(portal);
  if (!lu || !pu) return link;
  if (lu->hostport == pu->hostport || base::EqualFold(lu->host, pu->host) || IsIPLiteral(lu->host)) return link;
  httpx::Url u;
  if (u.Set(link) != CURLUE_OK) return link;
  httpx::Url p;
  if (p.Set(portal) != CURLUE_OK) return link;
  // The portal's own port, or none: the link's port belongs to its host.
  if (u.SetPart(CURLUPART_SCHEME, pu->scheme) != CURLUE_OK ||
      u.SetPart(CURLUPART_HOST, p.Get(CURLUPART_HOST)) != CURLUE_OK ||
      u.SetPart(CURLUPART_PORT, p.Get(CURLUPART_PORT)) != CURLUE_OK) {
    return link;
  }
  std::string out = u.Get(CURLUPART_URL);
  return out.empty() ? link : out;
}

}  // namespace luram::ingest
