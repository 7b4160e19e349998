// The team-rule planner: turns each enabled team rule (a rule of kind
// "team") into ordinary "scheduled" recordings of that team's upcoming
// matches. It asks the sports-events source for the team's next events
// (cached: a success for 24 h, a failure for 1 h), finds for each event a
// channel whose guide shows the match (the matcher), and inserts a
// recording for the match window widened by the pads. When no channel shows
// a match due within 6 hours it raises a warning, which clients see in the
// state snapshot and in a "status" event. It runs as a background loop (20 s
// after start, then every 30 minutes or when kicked) and at once when a team
// rule is added.
//
// What it needs from the server object comes in Deps: the store, the hub,
// the events source, the recorder's recordings lock and reallocation, the
// default pads, the change nudge, the clock and the logger.
//
// Thread-safety: every public call may be made from any task, and
// plannings run side by side: none waits for another's fetch or guide
// search. Whether a match is planned already is read again under the
// recordings lock that its insert holds, so no match is planned twice. The
// lock over the cache and the warnings is held only for map reads and
// writes, never across a fetch, a store call, a log line or a publication,
// so Warnings never waits for the network. Reallocation runs after the
// inserts, outside the recordings lock. The owner joins the task running Loop before it
// destroys the planner, and keeps the source, store and hub alive as long.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/logx/logx.h"
#include "internal/sports/client.h"
#include "internal/sports/matcher.h"
#include "internal/store/records.h"
#include "internal/teams/warning.h"

namespace luram::store {
class Store;
}
namespace luram::events {
class Hub;
}

namespace luram::teams {

// The planner's waits and reuse periods; tests shrink none of them, as they
// run on an injected clock.
struct Timings {
  base::Duration first_pass = std::chrono::seconds(20);
  base::Duration interval = std::chrono::minutes(30);
  base::Duration fetch_timeout = std::chrono::seconds(15);  // one team's events
  base::Duration reuse_ok = std::chrono::hours(24);
  base::Duration reuse_failed = std::chrono::hours(1);
};

struct Deps {
  store::Store* store = nullptr;
  events::Hub* hub = nullptr;              // nullptr: nothing is published
  sports::SportsSource* source = nullptr;  // must outlive the planner
  // Runs fn holding the recorder's recordings lock; empty: runs fn as it is.
  std::function<void(const std::function<void()>& fn)> lock_recordings;
  // Lets the recorder reallocate slots after new recordings; may be empty.
  std::function<void(const base::Context&)> reallocate;
  // The default pads (seconds before, after), read at each planning: the
  // recorder's DefaultPads; empty: 120 s and 300 s.
  std::function<std::pair<int64_t, int64_t>()> default_pads;
  // The server's change nudge; may be empty.
  std::function<void()> changed;
  const base::Clock* clock = &base::SystemClock();
  logx::Logger log = logx::Tagged("server");
  Timings timings{};
};

// Warning codes of a planning.
inline constexpr std::string_view kSportsUnavailable = "sports_unavailable";

// What one planning of a rule did.
struct PlanResult {
  int created = 0;
  std::vector<std::string> warnings;  // "sports_unavailable", "no_channel_for_match"
  base::Error err;                    // the fetch's or the recordings listing's
};

class Planner {
 public:
  // Fails without a store or a source.
  static base::Result<std::unique_ptr<Planner>> New(Deps deps);

  // The background task: a first pass 20 s after the call, then a pass at
  // every kick and every 30 minutes; returns when ctx ends.
  void Loop(const base::Context& ctx);

  // Asks the loop for a pass without waiting (a guide update did it).
  void Kick();

  // Plans every enabled team rule, then forgets the cache entries and
  // warnings of rules that are gone or disabled. A failed rules listing
  // ends the pass quietly.
  void PlanAll(const base::Context& ctx, bool force);

  // Plans one rule; force bypasses the events cache.
  PlanResult PlanRule(const base::Context& ctx, bool force, const store::Rule& rule);

  // The current warnings, by kickoff, then event id.
  std::vector<Warning> Warnings() const;

 private:
  struct TeamEvents {
    base::Time at{};
    std::vector<sports::Event> events;
    base::Error err;
  };
  struct Fetched {
    std::vector<sports::Event> events;
    base::Error err;
  };

  explicit Planner(Deps deps);
  Fetched Events(const base::Context& ctx, bool force, const store::Rule& rule);
  // Guide entries seen in one planning, by guide id and start: the windows
  // of a team's matches overlap mostly the same entries, and the own names
  // are mostly the same from match to match, so each entry is folded and
  // searched once.
  struct SeenEntry {
    std::string text;     // folded
    std::string aliases;  // the own aliases it was searched for, joined
    bool names_own = false;
  };
  using FoldedTexts = std::unordered_map<std::string, SeenEntry>;
  std::optional<sports::Candidate> FindChannel(const base::Context& ctx, const store::Rule& rule,
                                               const sports::Event& ev, FoldedTexts& folded);
  bool Warn(const store::Rule& rule, const sports::Event& ev, int64_t now);
  void ClearWarning(const std::string& event_id);
  void Changed() const;
  // Waits for a kick, the timeout or the end of ctx; false once ctx ended.
  bool WaitKick(const base::Context& ctx, base::Duration timeout);

  Deps d_;
  mutable std::mutex mu_;                    // cache_ and warnings_
  std::map<std::string, TeamEvents> cache_;  // by rule id
  std::map<std::string, Warning> warnings_;  // by sports event id
  base::ClockSignal kick_;                   // ends the loop's current wait
};

// The kickoff as the log shows it: day/month hour:minute in local time.
std::string LocalKickoff(int64_t unix_seconds);

}  // namespace luram::teams
