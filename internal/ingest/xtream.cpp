/*
 * Talks to an Xtream provider: it builds live stream addresses, opens them through OpenHTTPStream
 * and asks player_api.php whether an account is accepted and how many connections it may use.
 * NewXtreamSource checks the configured bases and builds a source, whose current mirror index
 * decides where Open, HostFor and Verify point. PlayerAPI takes a governor permit for the host,
 * sends the request, reports the outcome to the governor and passes a 200 body to ReadUserInfo.
 * Verify and DefaultProbeSlots each turn that answer, or its error, into their own result.
 */
#include "internal/ingest/xtream.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/httpx/answer_json.h"
#include "internal/ingest/http_body.h"

namespace luram::ingest {
namespace {

using nlohmann::json;

constexpr size_t kPlayerAPILimit = 1 << 20;
constexpr size_t kStatusExcerpt = 200;

std::string WithoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Only an absolute http(s) URL with a host can ever be requested: the client
// refuses every other scheme, so any other base would be retried for ever.
bool UsableBase(const std::string& base) {
  std::string scheme = httpx::SchemeOf(base);
  if (scheme != "http" && scheme != "https") return false;
  auto hp = httpx::HostPort(base);
  return hp && !hp->empty();
}

base::Error InvalidBase() { return NewTerminalError(ErrInvalidConfig(), "invalid xtream base URL"); }

// The "status" member as player_api gave it, in the text the checks compare.
// A list or an object is no status a provider means.
std::string StatusText(const json* status) {
  // A missing member and a JSON null give the same text, which ReadUserInfo accepts.
  if (!status || status->is_null()) return "<nil>";
  if (status->is_string()) return base::Lower(status->get<std::string>());
  if (status->is_boolean()) return status->get<bool>() ? "true" : "false";
  // Must come before the signed test: is_number_integer is also true for unsigned values, and one
  // above the int64_t maximum would come out negative.
  if (status->is_number_unsigned()) return std::to_string(status->get<uint64_t>());
  if (status->is_number_integer()) return std::to_string(status->get<int64_t>());
  if (status->is_number_float()) return base::Lower(base::FormatNumber(status->get<double>()));
  return "<not a scalar>";
}

int ClampToInt(int64_t n) {
  return static_cast<int>(std::clamp<int64_t>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

// A well-formed answer without a user_info object, or without a non-zero auth, is
// ErrProviderRejected, a verdict on the account; a body that cannot be read as JSON keeps its own
// wrapped error. A refused status is still a successful result, with accepted set to false.
base::Result<PlayerAPIAnswer> ReadUserInfo(std::string_view body) {
  static const httpx::AnswerShape kShape({"user_info/auth", "user_info/status", "user_info/max_connections"});
  auto doc = httpx::ReadAnswerJSON(body, kShape);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "player_api"));
  if (!doc->is_object()) return base::Fail(ErrProviderRejected());
  auto info = doc->find("user_info");
  if (info == doc->end() || !info->is_object()) return base::Fail(ErrProviderRejected());
  // Gives nullptr for an absent member, as distinct from a JSON null. The pointer leads into doc,
  // so it is good only while doc lives.
  auto member = [&](const char* key) -> const json* {
    auto it = info->find(key);
    return it == info->end() ? nullptr : &*it;
  };
  const json* auth = member("auth");
  std::optional<int64_t> authorised = auth ? LenientInt(*auth) : std::nullopt;
  if (!authorised || *authorised == 0) return base::Fail(ErrProviderRejected());

  PlayerAPIAnswer a;
  a.status = StatusText(member("status"));
  // StatusText lowers the case of strings, so "Active" passes. A missing, null or empty status
  // passes too, since auth has already been checked; "Expired" does not.
  a.accepted = a.status.empty() || a.status == "active" || a.status == "<nil>";
  const json* max = member("max_connections");
  std::optional<int64_t> n = max ? LenientInt(*max) : std::nullopt;
  // A count that is missing, unreadable, zero or negative becomes 1, so the result is at least 1;
  // 3 stays 3.
  a.max_connections = n && *n > 0 ? ClampToInt(*n) : 1;
  return a;
}

namespace {

class XtreamSource final : public Source {
 public:
  XtreamSource(SourceHost& host, std::vector<std::string> bases)
      : h_(host), bases_(std::move(bases)), ua_(XtreamUserAgent(h_.account())) {}

  base::Result<Opened> Open(const base::Context& ctx) override {
    const Account& a = h_.account();
    std::string url = XtreamLiveURL(bases_[idx_], a.username, a.password, h_.channel().stream_ref);
    // cdn_host_ is handed over by address for the opener to fill; HostFor reads it later.
    auto got = OpenHTTPStream(
        ctx, OpenerDeps{h_.governor(), h_.client(), [this](std::string_view l) { h_.Logf(std::string(l)); }}, url,
        {{"User-Agent", ua_}}, "portal", GovProfile::kXtream, &cdn_host_);
    if (!got) return base::Fail(got.error());
    return Opened{NewHTTPBody(std::move(got->body)), std::move(got->via)};
  }

  // Open moves the body into the Opened it returns, so the source itself holds no stream to close.
  void Close() override {}

  std::string HostFor(const std::string& where) override {
    if (where == "cdn" && !cdn_host_.empty()) return cdn_host_;
    return HostOf(bases_[idx_]);
  }

  // With three bases the index runs 0, 1, 2, 0. It takes effect at the next Open or Verify; a
  // single base returns false, as there is nowhere else to go.
  bool RotateMirror() override {
    if (bases_.size() < 2) return false;
    idx_ = (idx_ + 1) % bases_.size();
    return true;
  }

  bool CanVerify() override { return true; }

  // An answer from the provider is conclusive either way. Other failures, such as a transport
  // error or a 429, are logged and leave the account undecided.
  VerifyResult Verify(const base::Context& ctx) override {
    auto got = PlayerAPI(ctx, h_.governor(), bases_[idx_], GovClass::kBackground, h_.account(), h_.http_config());
    if (got) return {.authorised = got->accepted, .conclusive = true};
    if (base::Is(got.error(), ErrProviderRejected())) return {.authorised = false, .conclusive = true};
    h_.Logf("account check not conclusive: " + got.error().Message());
    return {};
  }

 private:
  // Held by reference, so the host must outlive the source. It must also stay declared before ua_,
  // whose initialiser reads the account through it.
  SourceHost& h_;
  const std::vector<std::string> bases_;
  const std::string ua_;
  size_t idx_ = 0;
  std::string cdn_host_;
};

}  // namespace

// Expects a base without a trailing slash. The suffix is removed before it is added again, so "
// 42.ts " and "42" both end in "/42.ts".
std::string XtreamLiveURL(const std::string& base, const std::string& username, const std::string& password,
                          const std::string& stream_ref) {
  std::string id = std::string(base::TrimSpace(stream_ref));
  if (id.ends_with(".ts")) id.resize(id.size() - 3);
  return base + "/live/" + PathEscape(username) + "/" + PathEscape(password) + "/" + id + ".ts";
}

std::string XtreamUserAgent(const Account& account) {
  if (account.user_agent.empty()) return std::string(kDefaultUserAgent);
  return base::WithoutControls(account.user_agent);
}

base::Result<std::unique_ptr<Source>> NewXtreamSource(SourceHost& host) {
  const Account& a = host.account();
  if (a.base.empty() || a.username.empty() || host.channel().stream_ref.empty()) {
    return base::Fail(NewTerminalError(ErrInvalidConfig(), "xtream account needs base, username and stream_id"));
  }
  // The account's own base goes in first, so the list is never empty and index 0 is the main
  // server.
  std::vector<std::string> bases{WithoutTrailingSlashes(a.base)};
  for (const std::string& m : a.mirrors) {
    std::string mirror = WithoutTrailingSlashes(std::string(base::TrimSpace(m)));
    if (!mirror.empty()) bases.push_back(std::move(mirror));
  }
  // One unusable mirror fails the whole source, even when the main base is good.
  for (const std::string& b : bases) {
    if (!UsableBase(b)) return base::Fail(InvalidBase());
  }
  return std::make_unique<XtreamSource>(host, std::move(bases));
}

base::Result<PlayerAPIAnswer> PlayerAPI(const base::Context& ctx, const std::shared_ptr<GovImpl>& gov,
                                        const std::string& base, GovClass cls, const Account& account,
                                        const ProviderHTTPConfig& http) {
  std::string root = WithoutTrailingSlashes(base);
  // Never a request, nor a governor host, from a base that names no server.
  if (!UsableBase(root)) return base::Fail(InvalidBase());
  auto client = NewHTTPClient(account.force_ipv4, http);
  // Permit, success and penalties all use this one host key, so they count against the same
  // server.
  const std::string host = HostOf(root);
  auto permit = gov->Acquire(ctx, host, GovProfile::kXtream, cls);
  if (!permit) return base::Fail(permit.error());
  std::string url =
      root + "/player_api.php?username=" + QueryEscape(account.username) + "&password=" + QueryEscape(account.password);
  auto got = DoGET(ctx, *client, url, {{"User-Agent", XtreamUserAgent(account)}});
  if (!got) {
    permit->Release();
    // Our own deadline or shutdown says nothing about the provider.
    if (base::Error done = ctx.Err()) return base::Fail(done);
    base::Error err = TransportErr("api", got.error());
    // A failure marked as the resolver's is returned without being held against the host.
    if (const UpstreamError* u = base::As<UpstreamError>(err); !u->resolver) {
      gov->NoteTransportFailure(host, GovProfile::kXtream, u->dns);
    }
    return base::Fail(err);
  }
  httpx::Response& resp = *got->response;
  const int status = resp.status();
  // A refusal, a ban or a 429 is recorded before the permit goes, so that
  // no request waiting for it departs into the silence it asks for.
  if (status == 200) {
    // The permit is given back before the body is read, so a slow body does not hold it. Success
    // is noted for the host on the status alone, even if ReadUserInfo then rejects the account.
    permit->Release();
    gov->NoteSuccess(host);
    auto body = resp.ReadAll(kPlayerAPILimit);
    resp.Close();
    if (!body) {
      if (base::Error done = ctx.Err()) return base::Fail(done);
      return base::Fail(TransportErr("api", body.error()));
    }
    return ReadUserInfo(*body);
  }
  base::Error err = StatusErr("api", resp);  // reads a little and closes the body
  if (status == 401 || status == 403) {
    // A Cloudflare refusal is penalised as a ban and keeps its status error; any other 401 or 403
    // becomes ErrProviderRejected, which Verify takes as final.
    if (base::As<UpstreamError>(err)->cloudflare) {
      gov->PenalizeBan(host, GovProfile::kXtream);
      return base::Fail(err);
    }
    gov->PenalizeAuth(host, GovProfile::kXtream);
    return base::Fail(ErrProviderRejected());
  }
  if (status == 429) gov->Penalize429(host, GovProfile::kXtream, base::As<UpstreamError>(err)->retry_after);
  return base::Fail(err);
}

// Other account kinds get one slot without a request. Callers must look at err before slots: a
// refused status with max_connections 2 returns 2 slots together with an error.
SlotProbe DefaultProbeSlots(const base::Context& ctx, const Governor& governor, const Account& account) {
  if (account.kind != "xtream") return {.slots = 1, .err = {}};
  std::shared_ptr<GovImpl> gov = GovernorOrPrivate(governor, "");
  // While the account has a running stream, the provider is not asked at all.
  if (gov->ActiveStreams(AccountKey(account)) > 0) return {.slots = 0, .err = ErrActiveStream()};
  auto got = PlayerAPI(ctx, gov, WithoutTrailingSlashes(account.base), GovClass::kBackground, account);
  if (!got) return {.slots = 0, .err = got.error()};
  if (got->accepted) return {.slots = got->max_connections, .err = {}};
  // The status goes into log lines: a provider's text, of any length.
  return {.slots = got->max_connections,
          .err = base::WrapMsg(ErrProviderRejected(), fmt::format("{}: status {}", ErrProviderRejected().Message(),
                                                                  base::Excerpt(got->status, kStatusExcerpt)))};
}

}  // namespace luram::ingest
