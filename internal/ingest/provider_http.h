// The HTTP machinery shared by the three provider protocols: the provider
// client and its time limits, one GET with the connection it went over, the
// stream opener that follows redirects by hand, the typed error that every
// provider failure becomes (UpstreamError) with its classification, the
// masking of credentials in log text, and small URL functions.
//
// Every failure of a provider request leaves this layer as an UpstreamError,
// a GovernorError or the Context's error; an opener never returns a body
// together with an error. Error texts carry places, statuses and host names,
// never a URL's path, query or user information.
//
// Thread-safety: the functions may run on any task at once; a client is
// shared as httpx::Client allows; a returned body belongs to its caller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpx/client.h"
#include "internal/ingest/governor.h"

namespace luram::ingest {

// The failure of one provider request.
struct UpstreamError {
  int status = 0;                // the answer's HTTP status; 0 = no answer
  std::string where;             // "portal", "play", "api", "cdn" or "segment"
  base::Duration retry_after{};  // from Retry-After; zero when absent or unusable
  bool cloudflare = false;       // a Cloudflare block or challenge
  bool json_body = false;        // the body, trimmed, starts with "{" or "["
  bool dns = false;              // the name does not exist
  // The name could not be looked up (the resolver failed or stayed
  // silent): no request reached the provider, so the governor, which
  // spares providers, is not told.
  bool resolver = false;
  base::Error err;  // the cause (also reached by base::Is); none for plain status failures
  // A transport failure the source has told the governor of already, and
  // the pause the governor answered: the engine does not tell it again.
  bool governor_noted = false;
  base::Duration governor_pause{};
  // "portal HTTP 404" or "cdn transport: <cause>"
  std::string Message() const;
};
base::Error NewUpstreamError(UpstreamError u);
// An UpstreamError made from what the caller already knows: a status the
// source gives itself (a playlist that is no playlist, a portal without a
// link) at a place, with an optional cause.
base::Error StatusErrOf(int status, const std::string& where, base::Error cause = {});

// The User-Agent of M3U and Xtream requests when the account names none.
inline constexpr std::string_view kDefaultUserAgent = "VLC/3.0.20 LibVLC/3.0.20";

// The provider client's time limits, shrinkable by tests.
struct ProviderHTTPTimings {
  base::Duration connect = std::chrono::seconds(15);
  base::Duration tls_handshake = std::chrono::seconds(15);
  base::Duration response_headers = std::chrono::seconds(20);
  base::Duration keepalive = std::chrono::seconds(30);
  base::Duration idle = std::chrono::seconds(30);
  int max_idle = 2;
};

struct ProviderHTTPConfig {
  ProviderHTTPTimings timings;
  std::string ca_pem;  // replaces the system's roots when set (tests)
};

// The client for provider requests: the limits above, HTTP/1.1 only, no
// proxy, no compression, no overall limit (a stream is read for hours), no
// redirect followed; IPv4 only with force_ipv4.
std::shared_ptr<httpx::Client> NewHTTPClient(bool force_ipv4, const ProviderHTTPConfig& config = {});

using HeaderMap = std::map<std::string, std::string>;

struct GetResult {
  std::unique_ptr<httpx::Response> response;
  std::string via;  // "127.0.0.1:80 IPv4", "[::1]:80 IPv6"
};

// One GET bound to ctx. A "Host" key (any letter case) sets the request's
// host; other keys go under their canonical names; "Accept: */*" is added
// when none was given. Any status is an answer; the client's error when no
// answer came.
base::Result<GetResult> DoGET(const base::Context& ctx, httpx::Client& client, const std::string& url,
                              const HeaderMap& headers);

// What the stream opener needs of its engine.
struct OpenerDeps {
  std::shared_ptr<GovImpl> governor;
  std::shared_ptr<httpx::Client> client;
  GovLog log;  // the engine's, for what the governor reports for it; may be empty
};

struct StreamBody {
  std::unique_ptr<httpx::Response> body;  // unread
  std::string via;
};

// Opens a stream: the stream-open budget and admission for the first URL's
// host (class playback), then the GET, following up to 5 redirects (not
// governed) under the place "cdn"; *cdn_host gets the host of the latest
// redirect target. The admission is released as soon as the first answer's
// headers are in.
base::Result<StreamBody> OpenHTTPStream(const base::Context& ctx, const OpenerDeps& deps, const std::string& url,
                                        const HeaderMap& headers, const std::string& where, GovProfile profile,
                                        std::string* cdn_host);

// The UpstreamError of a non-success answer: reads at most 4096 bytes of
// its body and closes it.
base::Error StatusErr(const std::string& where, httpx::Response& response, base::Time now = base::SystemClock().Now());
// The classification of a non-success answer from its status, its headers
// and the first bytes of its body (what StatusErr reads).
UpstreamError ClassifyAnswer(const std::string& where, int status, const httpx::Headers& headers, std::string_view body,
                             base::Time now);
// The UpstreamError of a request that got no answer.
base::Error TransportErr(const std::string& where, const base::Error& err);
// A failure without an answer: the Context's own error when it ended the
// request, the transport's otherwise.
base::Error NoAnswer(const base::Context& ctx, const std::string& where, const base::Error& err);
// The statuses that carry a Location to follow.
bool IsRedirect(int status);

// A Retry-After value: seconds or an HTTP date (any of its three forms),
// from now; zero when empty, negative, past or unreadable. Capped at one
// day (kMaxRetryAfter), so that no answer silences a host for longer.
base::Duration ParseRetryAfter(std::string_view text, base::Time now);

bool IsCloudflareBlock(int status, const httpx::Headers& headers, std::string_view body);

// The absolute redirect target; "redirect without Location" when empty.
base::Result<std::string> ResolveLocation(const std::string& base, const std::string& location);

// The host key of every URL that does not parse: such a URL may carry
// credentials anywhere, so its text never becomes a governor key, a file
// entry or part of an error.
inline constexpr std::string_view kInvalidURLHost = "invalid-url";
// The lower-case host and port of url; kInvalidURLHost when it does not
// parse or has no host.
std::string HostOf(const std::string& url);
// The authority of a URL as libcurl reads it, for the places that show or
// dial a URL's host as it was written (the relay's host in log lines, a
// provider server in the self-test), where HostOf is a key.
struct URLAuthority {
  std::string scheme;  // as written before "://", letter case kept
  std::string host;    // as written; an IPv6 address without brackets, its zone after "%"
  std::string port;    // "" when the URL gives none
  // "host:port", or the host alone without a port; IPv6 in brackets.
  std::string HostPort() const;
};
// The authority of an absolute URL ("scheme://..."); nullopt when there is
// no "://", or the URL does not parse or names no host. As a browser reads
// one, the last "@" before the path ends the user information, and an IPv6
// address without brackets ("http://2001:db8::1/x") is one address, never a
// host and a port.
std::optional<URLAuthority> ParseAuthority(std::string_view url);
// Whether a host (with or without port, IPv6 in brackets or not) is an IP
// address.
bool IsIPLiteral(std::string_view hostport);
// Whether the URL's path ends in ".m3u8" or ".m3u" (any letter case).
bool IsHLSPath(const std::string& url);
// The escapes of query values and path segments (httpx's).
using httpx::PathEscape;
using httpx::QueryEscape;

// text with credentials hidden behind "***": key=value credentials, the user
// and password segments of stream paths, bearer tokens, and every secret of
// more than 2 characters (also in its query-escaped form).
std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets);

// JSON value read leniently as an integer: true 1, false 0, a number its integer part saturated to the 64-bit range, a
// string its value when, trimmed of white space, it is a decimal integer in range; anything else is not ok.
std::optional<int64_t> LenientInt(const nlohmann::json& value);

}  // namespace luram::ingest
