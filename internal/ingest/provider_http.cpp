/*
 * Sends GETs to provider hosts under a governor's admission and turns what goes wrong into typed
 * errors. OpenHTTPStream waits for budget and a permit, lets DoGET send the request, reports the
 * first answer to the governor, then walks redirects itself with a header set that shrinks as
 * hosts change. Refusals go through StatusErr and ClassifyAnswer, requests without an answer
 * through NoAnswer and TransportErr, and both paths end in NewUpstreamError. The rest parses URLs
 * and hosts, masks credentials in text and reads loosely typed JSON integers. The functions share
 * no mutable state; what lasts between calls lives in the governor and the client passed in.
 */
#include "internal/ingest/provider_http.h"
#include "internal/base/text.h"
#include "internal/httpx/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

#include <re2/re2.h>

namespace luram::ingest {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::Lower;
using base::TrimSpace;

// Counts hops after the first request, so a chain may take six requests before a further redirect
// ends it with status 508.
constexpr int kMaxRedirects = 5;
constexpr size_t kRefusalBodyLimit = 4096;

// "user-agent" -> "User-Agent"; a name with characters a header name cannot
// hold is left as it is.
std::string CanonicalHeaderKey(std::string_view key) {
  for (char c : key) {
    // Bytes above 127 are negative where char is signed and caught by the first test; where it is
    // unsigned, the second test catches them.
    if (c <= ' ' || c >= 127 || c == ':') return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A letter after a hyphen is raised and the others are lowered, so "X-API-KEY" becomes
    // "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

std::string Via(const httpx::Response& r) {
  bool v6 = r.remote_ip().find(':') != std::string::npos;
  if (v6) return fmt::format("[{}]:{} IPv6", r.remote_ip(), r.remote_port());
  return fmt::format("{}:{} IPv4", r.remote_ip(), r.remote_port());
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop would keep inserting and not end.
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // replaced again.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

bool IsRedirect(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

base::Error NoAnswer(const base::Context& ctx, const std::string& where, const base::Error& err) {
  // The Context is asked first, so a request ended by cancellation or deadline is not classified
  // as a transport failure of the provider.
  if (base::Error done = ctx.Err()) return done;
  return TransportErr(where, err);
}

std::string UpstreamError::Message() const {
  // With a status set, the cause stays out of the text and is reachable just through the wrapped
  // error.
  if (status != 0) return fmt::format("{} HTTP {}", where, status);
  return fmt::format("{} transport: {}", where, err.Message());
}

base::Error NewUpstreamError(UpstreamError u) {
  // Copied before u is moved from, since the wrapper needs the cause beside the struct that also
  // holds it.
  base::Error cause = u.err;
  return base::MakeWrapped(std::move(u), cause);
}

base::Error StatusErrOf(int status, const std::string& where, base::Error cause) {
  UpstreamError u;
  u.status = status;
  u.where = where;
  u.err = std::move(cause);
  return NewUpstreamError(std::move(u));
}

std::shared_ptr<httpx::Client> NewHTTPClient(bool force_ipv4, const ProviderHTTPConfig& config) {
  httpx::ClientOptions o;
  o.connect_timeout = config.timings.connect;
  o.tls_handshake_timeout = config.timings.tls_handshake;
  o.header_timeout = config.timings.response_headers;
  o.keepalive = config.timings.keepalive;
  o.idle_timeout = config.timings.idle;
  o.max_idle_connections = config.timings.max_idle;
  // Redirect answers must come back unfollowed: OpenHTTPStream checks each target and drops
  // headers before the next hop.
  o.max_redirects = 0;
  o.http1_only = true;
  o.accept_compressed = false;
  o.use_env_proxy = false;
  o.force_ipv4 = force_ipv4;
  o.ca_pem = config.ca_pem;
  return httpx::Client::New(std::move(o));
}

base::Result<GetResult> DoGET(const base::Context& ctx, httpx::Client& client, const std::string& url,
                              const HeaderMap& headers) {
  httpx::Request req;
  req.url = url;
  for (const auto& [k, v] : headers) {
    if (httpx::EqualFold(k, "Host")) {
      req.headers.Set("Host", v);
    } else {
      req.headers.Set(CanonicalHeaderKey(k), v);
    }
  }
  // Tested after the keys were made canonical, so a caller's "accept" counts as given.
  if (!req.headers.Has("Accept")) req.headers.Add("Accept", "*/*");
  auto r = client.Do(ctx, req);
  if (!r) return base::Fail(r.error());
  GetResult out;
  // Must come before the move below, which leaves the result's pointer null.
  out.via = Via(**r);
  out.response = std::move(*r);
  return out;
}

base::Result<StreamBody> OpenHTTPStream(const base::Context& ctx, const OpenerDeps& deps, const std::string& url,
                                        const HeaderMap& headers, const std::string& where, GovProfile profile,
                                        std::string* cdn_host) {
  GovImpl& gov = *deps.governor;
  const std::string host = HostOf(url);
  // The budget wait comes before Acquire, so no permit is held while waiting for it.
  if (base::Error err = gov.WaitStreamOpen(ctx, host, deps.log)) return base::Fail(err);
  auto permit = gov.Acquire(ctx, host, profile, GovClass::kPlayback);
  if (!permit) return base::Fail(permit.error());
  auto got = DoGET(ctx, *deps.client, url, headers);
  if (!got) {
    permit->Release();
    return base::Fail(NoAnswer(ctx, where, got.error()));
  }
  if (const int status = got->response->status(); status == 429 || status == 403) {
    // The host's silence is in place before the permit goes: a request
    // waiting for it would otherwise leave into the very answer that asked
    // for quiet.
    base::Error err = StatusErr(where, *got->response);
    // StatusErr builds its error from an UpstreamError, so the lookup finds one and u can be used
    // unchecked.
    const UpstreamError* u = base::As<UpstreamError>(err);
    if (status == 429) {
      gov.Penalize429(host, profile, u->retry_after);
    } else if (u->cloudflare) {
      // A 403 without Cloudflare's signs brings no penalty; it is just returned as an error.
      gov.PenalizeBan(host, profile);
    }
    permit->Release();
    return base::Fail(err);
  }
  // Released before the body is read or a redirect followed; otherwise a stream would hold the
  // host's admission for as long as it plays.
  permit->Release();

  std::string current = url;
  std::string place = where;
  HeaderMap hop_headers = headers;
  for (int followed = 0;; ++followed) {
    httpx::Response& resp = *got->response;
    bool first = followed == 0;
    int status = resp.status();
    if (status >= 200 && status < 300) {
      // Success is noted for the first host's own answer alone. The stream open is charged to that
      // host even when a redirect target delivers the body.
      if (first) gov.NoteSuccess(host);
      gov.RecordStreamOpen(host);
      return StreamBody{std::move(got->response), std::move(got->via)};
    }
    // Refusals of later hops end here too, so a redirect target's 429 or 403 does not penalize the
    // first host.
    if (!IsRedirect(status)) return base::Fail(StatusErr(place, resp));
    std::string location = resp.headers().Get("Location");
    resp.Close();
    // A redirect from the first host counts as its success, whatever the later hops answer.
    if (first) gov.NoteSuccess(host);
    if (followed >= kMaxRedirects) {
      UpstreamError u;
      u.status = 508;
      u.where = "cdn";
      return base::Fail(NewUpstreamError(std::move(u)));
    }
    // Resolved against the URL that sent the redirect, not the first one, so a relative Location
    // on the second hop stays on that hop's host.
    auto next = ResolveLocation(current, location);
    if (!next) {
      UpstreamError u;
      u.status = 502;
      u.where = place;
      u.err = next.error();
      return base::Fail(NewUpstreamError(std::move(u)));
    }
    std::string target_host = HostOf(*next);
    // Set before the request goes out, so the caller learns the target even when that hop fails.
    if (cdn_host) *cdn_host = target_host;
    // A host override names the provider's own host; the redirect's target
    // is another server.
    if (target_host != HostOf(current)) {
      // Erasure is lasting: a header dropped here does not return if the chain leads back to the
      // first host. The keys compared include the port, so a change of port drops the override
      // too.
      std::erase_if(hop_headers, [](const auto& kv) { return httpx::EqualFold(kv.first, "Host"); });
    }
    // A portal's token and cookie belong to the portal, as in Client::Do.
    if (!httpx::CredentialsMayFollow(current, *next)) {
      std::erase_if(hop_headers, [](const auto& kv) { return httpx::IsCredentialHeader(kv.first); });
    }
    current = *next;
    place = "cdn";
    got = DoGET(ctx, *deps.client, current, hop_headers);
    if (!got) return base::Fail(NoAnswer(ctx, "cdn", got.error()));
  }
}

base::Error StatusErr(const std::string& where, httpx::Response& response, base::Time now) {
  // A body that cannot be read counts as empty, leaving the status and headers to classify the
  // answer.
  std::string body = response.ReadAll(kRefusalBodyLimit).value_or("");
  response.Close();
  return NewUpstreamError(ClassifyAnswer(where, response.status(), response.headers(), body, now));
}

UpstreamError ClassifyAnswer(const std::string& where, int status, const httpx::Headers& headers, std::string_view body,
                             base::Time now) {
  UpstreamError u;
  u.status = status;
  u.where = where;
  u.retry_after = ParseRetryAfter(headers.Get("Retry-After"), now);
  u.cloudflare = IsCloudflareBlock(u.status, headers, body);
  std::string_view trimmed = TrimSpace(body);
  u.json_body = !trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[');
  return u;
}

base::Error TransportErr(const std::string& where, const base::Error& err) {
  UpstreamError u;
  u.where = where;
  u.err = err;
  const httpx::TransportError* t = base::As<httpx::TransportError>(err);
  // The text test covers errors that carry no TransportError but still say that the name does not
  // exist.
  u.dns =
      (t && t->kind == httpx::FailureKind::kNameNotFound) || err.Message().find("no such host") != std::string::npos;
  u.resolver = !u.dns && t && t->kind == httpx::FailureKind::kResolverFailure;
  return NewUpstreamError(std::move(u));
}

Duration ParseRetryAfter(std::string_view text, base::Time now) {
  return std::max(Duration::zero(), httpx::ParseRetryAfter(text, now, kMaxRetryAfter));
}

bool IsCloudflareBlock(int status, const httpx::Headers& headers, std::string_view body) {
  if (status != 403) return false;
  if (!headers.Get("cf-mitigated").empty()) return true;
  // These headers show just that Cloudflare carried the answer, and an origin behind it can send
  // its own 403. Without one of the marks below in the body, such an answer is not a block.
  bool named = Lower(headers.Get("Server")).find("cloudflare") != std::string::npos || !headers.Get("CF-RAY").empty();
  if (!named) return false;
  std::string lower = Lower(body);
  for (std::string_view mark :
       {"error code: 1005", "attention required", "cdn-cgi", "challenge-platform", "cf-ray", "cf-chl"}) {
    if (lower.find(mark) != std::string::npos) return true;
  }
  return false;
}

base::Result<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  // An empty reference resolves to the base URL itself, which would request the same address again
  // until the redirect limit.
  if (location.empty()) return base::Fail(base::Errorf("redirect without Location"));
  return httpx::ResolveReference(base, location);
}

std::string HostOf(const std::string& url) {
  auto hp = httpx::HostPort(url);
  return hp ? *hp : std::string(kInvalidURLHost);
}

std::string URLAuthority::HostPort() const {
  std::string h = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return port.empty() ? h : h + ":" + port;
}

std::optional<URLAuthority> ParseAuthority(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  size_t start = sep + 3;
  size_t end = std::min(url.find_first_of("/?#", start), url.size());
  std::string_view authority = url.substr(start, end - start);
  // libcurl ends the user information at the first "@"; a password may
  // hold one, so every "@" before the last is written escaped.
  std::string userinfo;
  std::string_view hostport = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    for (char c : authority.substr(0, at)) userinfo += c == '@' ? std::string("%40") : std::string(1, c);
    userinfo += '@';
    hostport = authority.substr(at + 1);
  }
  std::string host(hostport);
  // One colon separates a port; two or more without brackets may be a bare IPv6 address. inet_pton
  // decides, so "a:b:c" stays as written and is left to libcurl.
  if (hostport.find('[') == std::string_view::npos && std::count(hostport.begin(), hostport.end(), ':') >= 2) {
    std::string address(hostport.substr(0, hostport.find('%')));
    in6_addr a6{};
    if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
      host = "[" + address;
      // A zone's "%" must be escaped inside a URL: "fe80::1%eth0" becomes "[fe80::1%25eth0]". The
      // +1 skips the original "%".
      if (address.size() < hostport.size()) host += "%25" + std::string(hostport.substr(address.size() + 1));
      host += "]";
    }
  }
  httpx::Url u;
  std::string whole = std::string(url.substr(0, start)) + userinfo + host + std::string(url.substr(end));
  if (u.Set(whole) != CURLUE_OK) return std::nullopt;
  URLAuthority out{std::string(url.substr(0, sep)), u.Get(CURLUPART_HOST), u.Get(CURLUPART_PORT)};
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    // libcurl returns an IPv6 host in brackets; they are removed here and HostPort puts them back
    // when it sees a colon.
    out.host = out.host.substr(1, out.host.size() - 2);
    if (std::string zone = u.Get(CURLUPART_ZONEID); !zone.empty()) out.host += "%" + zone;
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

bool IsIPLiteral(std::string_view hostport) {
  std::string_view host = hostport;
  // Split off a port the way a host:port text carries one.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close != std::string_view::npos && (close + 1 == host.size() || host[close + 1] == ':')) {
      host = host.substr(1, close - 1);
    }
  } else if (size_t colon = host.find(':');
             colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // inet_pton needs a terminated string, which a view into the middle of the text does not give.
  std::string h(host);
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

bool IsHLSPath(const std::string& url) {
  // Just the path is examined, so "/get?file=a.m3u8" does not count as HLS.
  auto path = httpx::PathOf(url);
  if (!path) return false;
  std::string p = Lower(*path);
  return p.ends_with(".m3u8") || p.ends_with(".m3u");
}

std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  // "play_token" needs its own entry: the underscore is a word character, so \b does not let
  // "token" match inside it.
  static const RE2 kPairs(R"((?i)\b(password|passwd|pass|username|user|mac|token|play_token|auth|key)=[^&\s;"']*)");
  static const RE2 kPaths(R"(/(live|movie|series|timeshift|hlsseg|play)/[^/]+/[^/]+/)");
  static const RE2 kBearer(R"((?i)bearer\s+[A-Za-z0-9._~+/=-]+)");
  std::string out(text);
  RE2::GlobalReplace(&out, kPairs, R"(\1=***)");
  RE2::GlobalReplace(&out, kPaths, R"(/\1/***/***/)");
  RE2::GlobalReplace(&out, kBearer, "Bearer ***");
  for (const std::string& s : secrets) {
    // Replacing a secret of one or two characters would blank unrelated text throughout the line.
    if (s.size() <= 2) continue;
    ReplaceAll(out, s, "***");
    std::string escaped = QueryEscape(s);
    if (escaped != s) ReplaceAll(out, escaped, "***");
  }
  return out;
}

std::optional<int64_t> LenientInt(const nlohmann::json& value) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Must precede the signed test: is_number_integer is also true for unsigned values, and those
  // above the signed maximum would wrap instead of saturating.
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    // Truncation goes toward zero, so -2.9 gives -2. The range tests come before the cast because
    // casting a double that does not fit is undefined behaviour.
    double d = std::trunc(value.get<double>());
    if (std::isnan(d)) return std::nullopt;
    // 2^63 is exact in a double; anything at or past it does not fit.
    if (d >= 9223372036854775808.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    return static_cast<int64_t>(d);
  }
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  std::string_view digits = TrimSpace(text);
  // from_chars accepts no leading plus. "+5" is read as 5, while "+-5" keeps its plus and is
  // refused.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text must be consumed, so "12abc" and "3.5" are refused. A string out of range is
  // refused as well, unlike a JSON number, which saturates.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return n;
}

}  // namespace luram::ingest
