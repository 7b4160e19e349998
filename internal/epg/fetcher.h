// The guide fetcher keeps the programme table filled from the XMLTV guide
// sources the companion app configures. One long-lived task makes a pass at
// start, every minute and when kicked: each source that is due is downloaded
// with a conditional request, its payload (plain, gzip or zip) is streamed
// through the XMLTV parser into the store's programme writer, keeping only
// channels in use and not covered by a source of higher precedence, and the
// source's fetch state and back-off are saved in its row. Old and far-future
// programmes are pruned after each pass, and OnUpdated hears when a pass
// stored programmes.
//
// Everything a restart needs lives in the source rows; the fetcher itself
// holds only its single-flight guard and the pending kick.
//
// Thread-safety: Run is the one task that makes passes; Pass refuses to
// start while another pass runs. Kick may be called from any task at any
// time. SetOnUpdated must be called before Run; OnUpdated runs on the
// fetcher's task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/httpx/client.h"
#include "internal/logx/logx.h"
#include "internal/store/store.h"

namespace luram::epg {

// Every period and back-off of the fetcher, in one place so tests can
// shrink them.
struct Timing {
  // Between passes.
  base::Duration tick = std::chrono::seconds(60);
  // One download, body included.
  base::Duration request_timeout = std::chrono::seconds(600);
  // A source is due again this long after its last attempt.
  base::Duration refetch_after = std::chrono::hours(6);
  // After a network, HTTP, payload or parse failure; also the least
  // back-off a Retry-After gives.
  base::Duration failure_backoff = std::chrono::hours(1);
  // After a URL that makes no request.
  base::Duration bad_url_backoff = std::chrono::hours(24);
  // A server's Retry-After is honoured up to this.
  base::Duration max_retry_after = std::chrono::hours(7 * 24);
  // A download keeps the programmes that overlap [now - keep_past,
  // now + keep_ahead].
  base::Duration keep_past = std::chrono::hours(24);
  base::Duration keep_ahead = std::chrono::hours(8 * 24);
  // After each pass, programmes that stop before now - prune_past or start
  // after now + prune_ahead are deleted.
  base::Duration prune_past = std::chrono::hours(36);
  base::Duration prune_ahead = std::chrono::hours(8 * 24);
};

// Size bounds of one download.
struct Limits {
  uint64_t body = uint64_t{1} << 30;     // bytes of the response body
  uint64_t decoded = uint64_t{4} << 30;  // bytes of the decoded document
};

// The request headers a guide download sends.
inline constexpr std::string_view kUserAgent = "LuramServer/1 (XMLTV)";

// The HTTP client settings guide downloads need: redirects followed (at
// most 10) and bodies left undecoded, as the payload is recognised by its
// first bytes.
httpx::ClientOptions GuideClientOptions();

struct Deps {
  store::Store* store = nullptr;
  // nullptr: a client made with GuideClientOptions().
  std::shared_ptr<httpx::Client> client;
  // Scratch folder for zip payloads (the data directory's "tmp").
  std::string tmp_dir;
  logx::Logger log = logx::Tagged("epg");
  const base::Clock* clock = &base::SystemClock();
  Timing timing;
  Limits limits;
};

// What a server's Retry-After asks for: a number of seconds (negative
// allowed), or an HTTP date (IMF-fixdate, RFC 850 or asctime) minus now;
// zero for an empty or unreadable value.
base::Duration ParseRetryAfter(std::string_view value, base::Time now);

class Fetcher {
 public:
  // Fails without a store. Removes scratch files a crash left behind.
  static base::Result<std::unique_ptr<Fetcher>> New(Deps deps);

  // Called after a pass that stored programmes; may be empty.
  void SetOnUpdated(std::function<void()> fn);

  // Makes a pass now and after every tick and kick, until ctx ends.
  void Run(const base::Context& ctx);

  // Wakes Run for another pass without blocking; kicks that arrive during
  // a pass collapse into one further pass.
  void Kick();

  // One pass on the caller's task: every due source fetched, then pruning,
  // then OnUpdated when something was stored. Returns at once when another
  // pass is running or the source list cannot be read.
  void Pass(const base::Context& ctx);

  // One download of src with all its bookkeeping; all is the whole source
  // list, for precedence. The number of programmes kept, or why not.
  base::Result<int64_t> FetchOne(const base::Context& ctx, store::EPGSource src,
                                 const std::vector<store::EPGSource>& all);

  // Passes completed so far.
  int64_t Passes() const { return passes_.load(); }

 private:
  explicit Fetcher(Deps deps);
  bool Due(const store::EPGSource& src, int64_t now) const;
  // Saves src's fetch state; a failure is logged, as the caller reports
  // the outcome that made it save.
  void SaveState(const base::Context& ctx, const store::EPGSource& src);
  base::Result<int64_t> Download(const base::Context& ctx, store::EPGSource& src,
                                 const std::vector<store::EPGSource>& all, int64_t now);

  Deps d_;
  std::shared_ptr<httpx::Client> client_;
  std::mutex mu_;
  bool running_ = false;
  std::function<void()> on_updated_;
  base::Signal kick_;
  std::atomic<int64_t> passes_{0};
};

}  // namespace luram::epg
