// The web-announce loop: lists the room under the page tag at the relay
// while the page is switched on, renews the listing, lists it again after
// every reconnection of the link, and withdraws it once when switched off.
#include <algorithm>
#include <mutex>
#include <optional>

#include "internal/base/text.h"
#include "internal/dvrweb/announce.h"
#include "internal/httpx/client.h"
#include "internal/remoteaccess/remote_access.h"
#include "internal/remoteaccess/remote_env.h"
#include "internal/webremote/web_remote.h"

namespace luram::remoteaccess {

base::Error RemoteAccess::SendWebAnnounce(const base::Context& ctx, httpx::Client* client, const std::string& tag) {
  auto a = dvrweb::NewAnnounce(tag, deps_.clock->Now(), *deps_.identity);
  if (!a) return a.error();
  auto [c, cancel] = base::WithTimeout(ctx, deps_.relay.announce_timeout);
  base::Error err = dvrweb::SendAnnounce(c, client, RelayURL(), *a);
  cancel();
  return err;
}

void RemoteAccess::WebAnnounceLoop(const base::Context& run, webremote::WebRuntime& web) {
  RelayRuntime* r = relay_.load(std::memory_order_acquire);
  if (!r) return;
  // A record write wakes the loop on the server's clock.
  tasks_.Go("announce-kick", [&web, r, run] {
    while (web.kick().Wait(run)) r->announce_wake.Notify();
  });
  httpx::ClientOptions co;
  co.header_timeout = deps_.relay.announce_timeout;
  std::shared_ptr<httpx::Client> client = httpx::Client::New(co);
  // As if a withdrawal had been announced: a page that is off from the
  // start sends nothing.
  std::string last_tag;
  std::optional<base::Time> last_success;
  std::string last_failure;
  // A failure that repeats (a relay that turns the room away retries every
  // pass) is said again now and then, each time twice as late: whoever
  // reads the log later still finds it.
  base::Time failing_since{};
  base::Time failure_logged{};
  base::Duration log_gap{};
  int failed_passes = 0;
  bool was_online = false;
  auto set_listing_error = [this](std::string text) {
    std::scoped_lock lock(listing_mu_);
    listing_error_ = std::move(text);
  };
  // The online session seen at the previous pass: a relay that restarted
  // between two passes has forgotten the listing, though both passes see
  // the link online.
  std::pair<std::optional<int64_t>, int64_t> last_session;
  while (!run.IsDone()) {
    const dvrlink::Status link = r->link->Status();
    const bool online = link.state == "online";
    const std::pair<std::optional<int64_t>, int64_t> session{link.since, link.reconnects};
    const bool came_online = online && (!was_online || session != last_session);
    const webremote::WebRemote rec = web.Load(run);
    const std::string tag = rec.enabled ? rec.tag : "";
    const base::Time now = deps_.clock->Now();
    const bool renew =
        !tag.empty() && (came_online || !last_success || now - *last_success >= deps_.relay.announce_renew);
    // Off, the page wants no listing, whether or not its withdrawal went.
    if (tag.empty()) set_listing_error("");
    if (online && (tag != last_tag || renew)) {
      if (base::Error err = SendWebAnnounce(run, client.get(), tag)) {
        ++failed_passes;
        if (err.Message() != last_failure) {
          last_failure = err.Message();
          failed_passes = 1;
          log_gap = deps_.relay.announce_log_again;
          failing_since = failure_logged = now;
          deps_.log("web: announce failed: {}", last_failure);
        } else if (now - failure_logged >= log_gap) {
          deps_.log("web: announce failed: {} (again, {} tries in {})", last_failure, failed_passes,
                    base::FormatDuration(now - failing_since));
          failure_logged = now;
          log_gap = std::min(log_gap * 2, deps_.relay.announce_log_most);
        }
        if (!tag.empty()) set_listing_error(last_failure);
      } else {
        if (tag != last_tag) {
          const std::string host = RelayDisplayHost(RelayURL());
          if (tag.empty()) {
            deps_.log("web: room withdrawn from {}", host);
          } else {
            deps_.log("web: page reachable at https://{}/{}", host, tag);
          }
        }
        last_tag = tag;
        last_success = now;
        last_failure.clear();
        set_listing_error("");
      }
    }
    was_online = online;
    last_session = session;
    r->announce_wake.Sleep(run, *deps_.clock, deps_.relay.announce_tick);
  }
}

}  // namespace luram::remoteaccess
