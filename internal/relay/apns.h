// Delivery of push notifications to the companion app through Apple's push
// service: one HTTP/2 request per device token, authorised by a provider
// token (a JSON Web Token signed with ES256 under the team's key), to the
// production or the sandbox endpoint as the device's environment says.
//
// The key file is the deployment's secret: it is read once at start, must
// not be readable by group or others, and its content never reaches a log
// or an error text.
//
// Thread-safety: Deliver may run on any number of threads at once; the
// provider token is refreshed under a lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dvrpush/push.h"

namespace luram::httpx {
class Client;
}

namespace luram::relay {

struct APNsConfig {
  std::string key_file;  // the team's .p8 key (PKCS #8 PEM, P-256)
  std::string key_id;    // the key's id, the token's "kid"
  std::string team_id;   // the token's "iss"
  std::string topic;     // the app's bundle id, sent as apns-topic
  std::string production_url = "https://api.push.apple.com";
  std::string sandbox_url = "https://api.sandbox.push.apple.com";
  std::string ca_file;  // PEM roots replacing the system's; empty: the system's
  // One push, every target included.
  base::Duration timeout = std::chrono::seconds(15);
  // A provider token is made anew after this long (the service takes one
  // for an hour and refuses new ones more often than every 20 minutes).
  base::Duration token_lifetime = std::chrono::minutes(50);
};

// The provider token of a key: a compact JSON Web Token with header
// {"alg":"ES256","kid":key_id} and claims {"iss":team_id,"iat":now}, whose
// signature is the 64 bytes r || s (not DER), base64url without padding.
class ProviderToken {
 public:
  // Reads the key file: refused when it is no regular file, when group or
  // others may read it, or when it holds no P-256 private key.
  static base::Result<std::unique_ptr<ProviderToken>> FromKeyFile(const std::string& path, std::string key_id,
                                                                  std::string team_id, base::Duration lifetime);
  ~ProviderToken();

  // The token to send now, made anew once it is lifetime old.
  base::Result<std::string> Get(base::Time now);

 private:
  struct State;
  explicit ProviderToken(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The notification as the app receives it:
//   {"aps":{"alert":{"title-loc-key":titleKey,"loc-key":bodyKey,
//           "loc-args":args},"sound":"default","thread-id":thread},
//    "id":id,"data":{...}}
// "loc-args", "thread-id" and "data" are left out when empty.
std::string APNsPayload(const dvrpush::Push& push);

class APNs {
 public:
  static base::Result<std::unique_ptr<APNs>> New(APNsConfig config, const base::Clock& clock);
  ~APNs();

  // Sends push to each target, one after another, under ctx and the
  // config's timeout: sent counts the accepted ones; a token that the
  // service calls gone (410) or bad ("BadDeviceToken"), or that is no
  // token at all, lands in invalid; a token that failed otherwise lands in
  // failed, and error names the first such failure.
  dvrpush::Result Deliver(const base::Context& ctx, const dvrpush::Push& push);

 private:
  APNs(APNsConfig config, const base::Clock& clock, std::unique_ptr<ProviderToken> token,
       std::shared_ptr<httpx::Client> client);
  APNsConfig config_;
  const base::Clock& clock_;
  std::unique_ptr<ProviderToken> token_;
  std::shared_ptr<httpx::Client> client_;
};

}  // namespace luram::relay
