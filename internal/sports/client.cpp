/*
 * Fetches a team's upcoming events over HTTP and merges them into one normalized list. Settings
 * are read once, when New builds the client; the constructor then stores a reason if no request
 * may go out, and Get refuses on that reason before it touches the network. UpcomingForTeam asks
 * the team path first and, given a league id, the league path after it. The league's events are
 * filtered down to those of the team, and both sets go through Normalize together. A failure of
 * one path is tolerated when the other one answers.
 */
#include "internal/sports/client.h"

#include <cstdlib>

#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/httpx/client.h"
#include "internal/logx/logx.h"
#include "internal/netx/conn.h"

#ifndef LURAM_SPORTS_DEFAULT_BASE
#define LURAM_SPORTS_DEFAULT_BASE ""
#endif

namespace luram::sports {

namespace {

// A longer answer is cut at this size, which normally leaves broken JSON, so the call fails in
// DecodeEvents.
constexpr size_t kMaxBody = 4 * 1024 * 1024;
// The key file holds one short line; anything much longer is not a key.
constexpr size_t kMaxKeyFile = 64 * 1024;

using Getenv = std::function<std::string(std::string_view name)>;

std::string Env(const Getenv& getenv, const char* name) {
  if (getenv) return getenv(name);
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string ReadToken(const Getenv& getenv, const std::string& data_dir) {
  std::string env = Env(getenv, "LURAM_SPORTS_TOKEN");
  // Only an empty variable falls through to the key file. One holding just blanks trims to ""
  // here, and the file is not read.
  if (!env.empty()) return std::string(base::TrimSpace(env));
  if (data_dir.empty()) return "";
  auto content = base::ReadWholeFile(data_dir + "/" + std::string(kKeyFile), kMaxKeyFile);
  if (!content) return "";
  std::string_view text = *content;
  // Without a newline, find gives npos and the whole text is the line. The trim below also drops
  // the "\r" of a CRLF ending.
  text = text.substr(0, text.find('\n'));
  return std::string(base::TrimSpace(text));
}

// Whether the credential may go to this base: over TLS, or to this machine.
bool SafeBase(const std::string& base_url) {
  std::string scheme = httpx::SchemeOf(base_url);
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  auto hp = httpx::HostPort(base_url);
  if (!hp) return false;
  std::string_view host = *hp;
  if (host.starts_with("[")) {
    // For "[::1]:1" the bracket closes at index 4, so 3 characters from index 1 give "::1". The
    // colons inside an IPv6 address are why this form is handled before the port is cut at the
    // last colon.
    host = host.substr(1, host.find(']') - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return netx::IsLoopbackIP(host);
}

// An id as one path segment. "." and ".." cannot be one: the URL layer
// would resolve them into another path.
base::Result<std::string> Segment(std::string_view id) {
  if (id == "." || id == "..") return base::Fail(base::Errorf("invalid id"));
  return httpx::PathEscape(id);
}

}  // namespace

std::string_view BuiltInBase() { return LURAM_SPORTS_DEFAULT_BASE; }

std::unique_ptr<Client> Client::New(const std::string& data_dir, ClientOptions options) {
  std::string base_url = Env(options.getenv, "LURAM_SPORTS_BASE");
  if (base_url.empty()) base_url = std::string(BuiltInBase());
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  std::string token = ReadToken(options.getenv, data_dir);
  // Masked from the moment it is known, whatever happens to it later.
  logx::RegisterSecret(token);
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<Client>(new Client(std::move(base_url), std::move(token), std::move(options)));
}

Client::Client(std::string base_url, std::string token, ClientOptions options)
    : base_(std::move(base_url)), token_(std::move(token)), opts_(std::move(options)) {
  // The first reason that applies wins: with neither setting present, the answer is "no base URL".
  if (base_.empty()) {
    unavailable_ = "no base URL";
  } else if (token_.empty()) {
    unavailable_ = "no credential";
  } else if (!SafeBase(base_)) {
    unavailable_ = "base URL is neither https nor loopback";
  }
  if (!opts_.http) opts_.http = httpx::Client::New();
}

base::Result<std::vector<RawEvent>> Client::Get(const base::Context& parent, const std::string& path) {
  if (!unavailable_.empty()) return base::Fail(base::Errorf("sports {}: {}", path, unavailable_));
  auto [ctx, cancel] = base::WithTimeout(parent, opts_.request_timeout);
  // Cancels the context on every return below, so the deadline does not outlive the call. The
  // guard refers to cancel, which is declared earlier and therefore still alive when the
  // destructor runs.
  struct CancelOnExit {
    base::CancelFunc& fn;
    ~CancelOnExit() { fn(); }
  } guard{cancel};

  httpx::Request req;
  req.url = base_ + path;
  req.headers.Add("Authorization", "Bearer " + token_);
  req.headers.Add("Accept", "application/json");
  req.headers.Add("User-Agent", "LuramServer");
  auto resp = opts_.http->Do(ctx, req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "sports {}", path));
  // Body and status are both taken before Close, so a single Close serves every outcome below.
  auto body = (*resp)->ReadAll(kMaxBody);
  int status = (*resp)->status();
  (*resp)->Close();
  if (!body) return base::Fail(body.error());
  if (status != 200) return base::Fail(base::Errorf("sports {}: HTTP {}", path, status));
  auto raw = DecodeEvents(*body);
  if (!raw) return base::Fail(base::Wrap(raw.error(), "sports {}", path));
  return raw;
}

base::Result<std::vector<Event>> Client::UpcomingForTeam(const base::Context& ctx, std::string_view team_id,
                                                         std::string_view league_id) {
  if (base::TrimSpace(team_id).empty()) return base::Fail(base::Errorf(std::string(kTeamIDRequired)));

  base::Result<std::vector<RawEvent>> own;
  if (auto seg = Segment(team_id)) {
    own = Get(ctx, "/team/" + *seg + "/next");
  } else {
    own = base::Fail(base::Wrap(seg.error(), "sports /team/{}/next", base::ToValidUTF8(team_id)));
  }
  // Without a league id there is no second path that could still answer.
  if (!own && league_id.empty()) return base::Fail(own.error());

  std::vector<RawEvent> all;
  if (own) all = std::move(*own);
  if (!league_id.empty()) {
    base::Result<std::vector<RawEvent>> league;
    if (auto seg = Segment(league_id)) {
      league = Get(ctx, "/league/" + *seg + "/events?dir=next");
    } else {
      league = base::Fail(base::Wrap(seg.error(), "sports /league/{}/events?dir=next", base::ToValidUTF8(league_id)));
    }
    // With both paths failed, the team path's error is the one reported. A league failure alone is
    // dropped, and the team's events stand.
    if (!own && !league) return base::Fail(own.error());
    if (league) {
      for (RawEvent& r : *league) {
        // Ids must match exactly, on either side. An event that the team path gave as well is
        // appended again here; Normalize leaves it once.
        if (r.id_home_team == team_id || r.id_away_team == team_id) all.push_back(std::move(r));
      }
    }
  }
  return Normalize(all);
}

}  // namespace luram::sports
