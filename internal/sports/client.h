// The client of the sports-events service: a team's upcoming events, asked
// by team and by league and made into one clean list (event.h).
//
// The service's base URL and its bearer credential are deployment settings.
// The base is LURAM_SPORTS_BASE when set and not empty, else the build's
// default (empty unless the build was given one). The credential is
// LURAM_SPORTS_TOKEN when set and not empty, else the first line of
// "sports.key" in the data directory, which the operator puts there; the
// server never writes it, never logs it and never puts it into an error
// text, and it is registered with the log masking as soon as it is read. It
// is sent only to an https base or to a loopback one; without base or
// credential, or with a plain-http base elsewhere, no request is made and
// every call fails.
//
// Thread-safety: UpcomingForTeam may be called from several tasks at once;
// the client holds no state that a call changes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/sports/event.h"

namespace luram::httpx {
class Client;
}

namespace luram::sports {

// Where team events come from: the client, or a fake in tests.
class SportsSource {
 public:
  virtual ~SportsSource() = default;
  // The team's upcoming events, by kickoff; an error when none could be
  // fetched.
  virtual base::Result<std::vector<Event>> UpcomingForTeam(const base::Context& ctx, std::string_view team_id,
                                                           std::string_view league_id) = 0;
};

// The answer to a blank team id.
inline constexpr std::string_view kTeamIDRequired = "teamId is required";
// The file in the data directory that holds the credential.
inline constexpr std::string_view kKeyFile = "sports.key";

struct ClientOptions {
  // One whole request, body included.
  base::Duration request_timeout = std::chrono::seconds(20);
  // nullptr: a client of our own (no redirects followed).
  std::shared_ptr<httpx::Client> http;
  // Where LURAM_SPORTS_BASE and LURAM_SPORTS_TOKEN are read; empty: the
  // process environment.
  std::function<std::string(std::string_view name)> getenv;
};

class Client final : public SportsSource {
 public:
  // Reads the base URL and the credential (see above); never fails: what is
  // missing shows in Unavailable and in the error of every call.
  static std::unique_ptr<Client> New(const std::string& data_dir, ClientOptions options = {});

  base::Result<std::vector<Event>> UpcomingForTeam(const base::Context& ctx, std::string_view team_id,
                                                   std::string_view league_id) override;

  // The base URL without trailing "/".
  const std::string& base() const { return base_; }
  // Why no request can be made ("no base URL", "no credential", "base URL
  // is neither https nor loopback"), or "" when requests can go out. Holds
  // no value of either setting.
  const std::string& Unavailable() const { return unavailable_; }

 private:
  Client(std::string base, std::string token, ClientOptions options);
  // One GET of base + path: the raw events of a 200 answer.
  base::Result<std::vector<RawEvent>> Get(const base::Context& ctx, const std::string& path);

  std::string base_;
  std::string token_;
  std::string unavailable_;
  ClientOptions opts_;
};

// The built-in base URL of the service (the build's choice, "" for none).
std::string_view BuiltInBase();

}  // namespace luram::sports
