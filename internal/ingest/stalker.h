// The source of "stalker" accounts: a Stalker-middleware portal that knows
// the server as a set-top box by its MAC address. To play a channel the
// source behaves like such a box: it finds the portal's API endpoint, logs in
// (a handshake that yields a bearer token, the box profile, the module
// list), keeps the login alive with periodic event pings, asks the portal
// for a play link of the channel's command, repairs the usual defects of
// that link, reports the play, and opens the link through the shared opener.
// Every portal request passes the governor under the portal's host with the
// Stalker profile and the class playback, and its answer feeds the
// governor's penalties.
//
// Neither the MAC address nor a token goes into an error text, and log lines
// pass the engine's masking.
//
// Thread-safety: Open, Close and HostFor run on the engine's run task. The
// keep-alive task runs beside it, derived from the engine's context (not a
// connection's); the two share the token under the source's lock, which is
// never held across a request or a join. Close, and the next full login,
// cancel the task under that lock and join it after releasing it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/ingest/engine.h"

namespace luram::ingest {

// The user agent of a MAG200 box, sent with every portal request and with
// the play request.
inline constexpr std::string_view kStalkerUserAgent =
    "Mozilla/5.0 (QtEmbedded; U; Linux; C) AppleWebKit/533.3 (KHTML, like Gecko) MAG200 stbapp ver: 2 "
    "rev: 250 Safari/533.3";

// What the source reads of a portal's API answer: members of its "js"
// object, as text (a string as it is, a number without decimals, anything
// else empty) or read leniently as a number.
struct PortalAnswer {
  std::string token;
  std::string cmd;
  std::string id;
  std::string error;
  std::optional<int64_t> watchdog_timeout;
  std::optional<int64_t> status;
};

// The answer of a status 200 to the request type/action: fails with
// "stalker <type>/<action>: empty answer" or "...: invalid JSON" (also for
// one nested too deep). An answer that is JSON but no object with a "js"
// object reads as all members absent.
base::Result<PortalAnswer> ReadPortalAnswer(std::string_view body, std::string_view type, std::string_view action);

// The source of a Stalker account, or a terminal error (wrapping
// ErrInvalidConfig) for a MAC address that is not six hexadecimal pairs
// joined by ":", an empty channel command, or a portal that is not an
// absolute http(s) URL with a host. Builds nothing on the network.
base::Result<std::unique_ptr<Source>> NewStalkerSource(SourceHost& host);

// The name of the local time zone, as the portal's cookie carries it: TZ
// when set, not empty and not starting with ":"; else what the link at
// localtime_path points to after "zoneinfo/"; else the first line of
// timezone_path (where Debian keeps the zone's name); else "UTC".
std::string LocalIANA(const std::string& localtime_path = "/etc/localtime",
                      const std::string& timezone_path = "/etc/timezone");

// The keep-alive period, in the portal's seconds, for a watchdog_timeout:
// half of it, fractions dropped, at least 30 s; held to a day so that any
// number a portal sends stays a duration.
int64_t StalkerPingPeriod(int64_t watchdog_timeout);

// The URL a portal command plays: the command trimmed, a player prefix such
// as "ffmpeg " dropped; none when a blank remains or it is not an http(s)
// URL.
std::optional<std::string> PlayableFromCmd(std::string_view cmd);

// The channel id in a command: the digits after "/ch/", else the digits
// between a "/" and a following "_"; "" when there are none.
std::string ChannelIDFromCmd(std::string_view cmd);

// A play link as the server must open it: a link on the portal's host or
// on an IP address stays as it is; any other host name is one the portal
// meant for itself (a name of its private network), so the portal's scheme,
// host and port take its place; path and query stay.
std::string RewriteLink(const std::string& link, const std::string& portal);

}  // namespace luram::ingest
