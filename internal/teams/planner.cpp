/*
 * Plans recordings for team rules: each enabled rule's upcoming matches are fetched, matched to a
 * channel through the guide, and stored as scheduled recordings. Loop runs PlanAll on a timer or a
 * kick, and PlanAll calls PlanRule, which goes through Events for the matches and FindChannel for
 * the channel. A match near kickoff without a channel becomes a warning, dropped once the match is
 * planned or over. The event cache and the warnings are shared state under mu_, which is not held
 * across fetches, store calls or callbacks.
 */
#include "internal/teams/planner.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/events/hub.h"
#include "internal/events/hub_json.h"
#include "internal/sched/sched.h"
#include "internal/store/store.h"
#include "internal/teams/warning_json.h"

namespace luram::teams {

namespace {

constexpr int64_t kSearchAround = 1800;      // guide search around kickoff
constexpr int64_t kHorizon = 8 * 24 * 3600;  // kickoffs planned ahead
constexpr int64_t kWarnAhead = 6 * 3600;     // a missing channel is worth a warning

}  // namespace

std::string LocalKickoff(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "-";
  // tm_mon counts from 0, hence the + 1; 7 March at 20:45 gives "07/03 20:45", in the host's time
  // zone.
  return fmt::format("{:02}/{:02} {:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour, tm.tm_min);
}

// Store and source are required, and a null clock becomes the system clock. The hub and the
// changed, reallocate, lock_recordings and default_pads callbacks may be empty; they are tested
// where used.
base::Result<std::unique_ptr<Planner>> Planner::New(Deps deps) {
  if (!deps.store) return base::Fail(base::Errorf("team planner: no store"));
  if (!deps.source) return base::Fail(base::Errorf("team planner: no events source"));
  if (!deps.clock) deps.clock = &base::SystemClock();
  return std::unique_ptr<Planner>(new Planner(std::move(deps)));
}

Planner::Planner(Deps deps) : d_(std::move(deps)) {}

void Planner::Changed() const {
  if (d_.changed) d_.changed();
}

void Planner::Kick() { kick_.Notify(); }

// A kick and a timeout both return true, since either calls for a pass; false means only that the
// context has ended.
bool Planner::WaitKick(const base::Context& ctx, base::Duration timeout) {
  (void)kick_.Sleep(ctx, *d_.clock, timeout);
  return !ctx.IsDone();
}

void Planner::Loop(const base::Context& ctx) {
  if (!d_.clock->Sleep(ctx, d_.timings.first_pass)) return;
  // One ticker: a kicked pass does not push the next timed one back.
  base::Time next_tick = d_.clock->Now() + d_.timings.interval;
  while (!ctx.IsDone()) {
    PlanAll(ctx, false);
    // Ticks missed during a long pass are skipped, not made up: with a 600 s interval and a tick
    // due at 600, a pass ending at 1500 moves it to 1800 and waits 300 s. The interval must be
    // above zero for the loop below to end.
    base::Time now = d_.clock->Now();
    while (next_tick <= now) next_tick += d_.timings.interval;
    if (!WaitKick(ctx, next_tick - now)) return;
  }
}

void Planner::PlanAll(const base::Context& ctx, bool force) {
  auto rules = d_.store->Rules(ctx);
  if (!rules) return;
  for (const auto& rule : *rules) {
    if (rule.kind != "team" || !rule.enabled) continue;
    if (ctx.IsDone()) return;
    PlanRule(ctx, force, rule);
  }
  // The rules as they are now: one added during the pass keeps what its
  // own planning found.
  auto now_rules = d_.store->Rules(ctx);
  // A failed read must not pass for an empty rule list, which would wipe the whole cache and all
  // warnings.
  if (!now_rules) return;
  std::set<std::string, std::less<>> kept;
  for (const auto& rule : *now_rules) {
    if (rule.kind == "team" && rule.enabled) kept.insert(rule.id);
  }
  std::scoped_lock lock(mu_);
  std::erase_if(cache_, [&](const auto& kv) { return !kept.contains(kv.first); });
  std::erase_if(warnings_, [&](const auto& kv) { return !kept.contains(kv.second.rule_id); });
}

// Serves a rule's matches from the cache while they are fresh, with separate reuse times for a
// success and a failure. With force the cache is not consulted, but the result is still stored
// there.
Planner::Fetched Planner::Events(const base::Context& ctx, bool force, const store::Rule& rule) {
  const base::Time now = d_.clock->Now();
  if (!force) {
    std::scoped_lock lock(mu_);
    if (auto it = cache_.find(rule.id); it != cache_.end()) {
      const TeamEvents& e = it->second;
      if (!e.err && now - e.at < d_.timings.reuse_ok) return {e.events, {}};
      // Remembering the failure keeps the source from being asked again at once; the caller gets
      // the older list together with the error.
      if (e.err && now - e.at < d_.timings.reuse_failed) return {e.events, e.err};
    }
  }
  auto [fetch_ctx, cancel] = base::WithTimeout(ctx, d_.timings.fetch_timeout);
  auto got = d_.source->UpcomingForTeam(fetch_ctx, rule.team_id, rule.league_id);
  cancel();
  std::scoped_lock lock(mu_);
  TeamEvents& e = cache_[rule.id];
  // Set on failure too, so the age runs from the last attempt, not from the last good list.
  e.at = d_.clock->Now();
  if (got) {
    e.events = std::move(*got);
    e.err = {};
  } else {
    e.err = got.error();  // the last good list stays
  }
  return {e.events, e.err};
}

// Narrows the guide around kickoff to entries naming the rule's own side, then lets Match choose
// among them. The folded map is shared by all matches of one PlanRule call, so an entry's text is
// built once even when several searches overlap.
std::optional<sports::Candidate> Planner::FindChannel(const base::Context& ctx, const store::Rule& rule,
                                                      const sports::Event& ev, FoldedTexts& folded) {
  const int64_t k = ev.kickoff.seconds;
  auto entries = d_.store->ProgrammesOverlapping(ctx, k - kSearchAround, k + kSearchAround);
  if (!entries || entries->empty()) return std::nullopt;

  sports::Sides sides = sports::TeamSides(rule.team_id, rule.team_name, ev);
  std::vector<std::string> own = sports::TeamAliases(sides.own);
  if (sports::IsCombat(ev.sport)) {
    // A fighter is named by surname alone as often as in full.
    std::vector<std::string> last_words;
    for (const auto& name : sides.own) {
      std::string words = sched::Fold(name);
      // "ana silva" adds "silva"; a one-word name adds nothing.
      if (size_t sp = words.rfind(' '); sp != std::string::npos) last_words.push_back(words.substr(sp + 1));
    }
    own = sports::matcher::MergeUnique({own, last_words});
  }

  std::vector<store::Programme> retained;
  sports::ChannelsByEPG channels;
  std::string own_joined;
  // The separator keeps the lists {"ab", "c"} and {"a", "bc"} from joining to the same text.
  for (const auto& a : own) own_joined.append(a).append(1, '\0');
  std::string key;
  for (auto& p : *entries) {
    // Without the separator, id "a1" at start 23 and id "a" at start 123 would both give "a123".
    key.assign(p.epg_id).append(1, '\0').append(std::to_string(p.start));
    auto [it, fresh] = folded.try_emplace(key);
    SeenEntry& seen = it->second;
    if (fresh) seen.text = sports::matcher::EntryText(p);
    // The text depends on the entry alone, but the verdict depends on the aliases, so it is redone
    // when another match brings different ones.
    if (fresh || seen.aliases != own_joined) {
      seen.aliases = own_joined;
      seen.names_own = sports::matcher::ContainsAny(seen.text, own);
    }
    if (!seen.names_own) continue;
    if (!channels.contains(p.epg_id)) {
      auto chs = d_.store->ChannelsByEPG(ctx, p.epg_id);
      // A failed lookup is kept as an empty list, so the same guide id is not queried again in
      // this call.
      channels.emplace(p.epg_id, chs ? std::move(*chs) : std::vector<store::Channel>{});
    }
    retained.push_back(std::move(p));
  }
  if (retained.empty()) return std::nullopt;
  auto candidates = sports::Match(ev, sides.own, sides.opposing, retained, channels, rule.country);
  if (candidates.empty()) return std::nullopt;
  return std::move(candidates.front());
}

// Returns true only when the warning is new. Later passes over the same match find its id in the
// map and neither log nor publish again.
bool Planner::Warn(const store::Rule& rule, const sports::Event& ev, int64_t now) {
  Warning w;
  w.rule_id = rule.id;
  w.sport_event_id = ev.id;
  w.title = ev.name;
  w.kickoff = ev.kickoff.seconds;
  w.at = now;
  {
    std::scoped_lock lock(mu_);
    if (!warnings_.emplace(ev.id, w).second) return false;
  }
  d_.log("team rule {}: no channel found for {} (kickoff {})", rule.id, base::Quote(ev.name),
         LocalKickoff(ev.kickoff.seconds));
  if (d_.hub) {
    nlohmann::ordered_json data = {{"warning", w}};
    events::PublishJSON(*d_.hub, std::string(events::kStatus), nullptr, data);
  }
  // Called with mu_ released, so the callback may itself call Warnings.
  Changed();
  return true;
}

void Planner::ClearWarning(const std::string& event_id) {
  bool had;
  {
    std::scoped_lock lock(mu_);
    had = warnings_.erase(event_id) > 0;
  }
  if (had) Changed();
}

PlanResult Planner::PlanRule(const base::Context& ctx, bool force, const store::Rule& rule) {
  const int64_t now = base::UnixSeconds(d_.clock->Now());
  PlanResult out;

  Fetched fetched = Events(ctx, force, rule);
  // An error with an older list still in hand does not stop planning; it is reported at the end
  // instead.
  if (fetched.err && fetched.events.empty()) {
    out.warnings.emplace_back(kSportsUnavailable);
    out.err = fetched.err;
    return out;
  }

  auto recordings = d_.store->ListRecordings(ctx, store::RecordingFilter{});
  if (!recordings) {
    out.err = recordings.error();
    return out;
  }
  std::unordered_set<std::string> planned;
  for (const auto& r : *recordings) {
    // The recording's state is not looked at, so any listed row of this profile for the match
    // prevents a second one.
    if (r.profile_id == rule.profile_id) planned.insert(r.sport_event_id);
  }

  auto [pad_before, pad_after] = d_.default_pads ? d_.default_pads() : std::pair<int64_t, int64_t>{120, 300};
  // A negative pad means the default applies; 0 is a real value and means no padding.
  if (rule.pad_before_s >= 0) pad_before = rule.pad_before_s;
  if (rule.pad_after_s >= 0) pad_after = rule.pad_after_s;

  FoldedTexts folded;
  for (const auto& ev : fetched.events) {
    if (!ev.time_known) continue;
    const int64_t k = ev.kickoff.seconds;
    if (k > now + kHorizon) continue;
    if (sports::Window(0, 0, ev).end < now || planned.contains(ev.id)) {
      ClearWarning(ev.id);
      continue;
    }
    auto cand = FindChannel(ctx, rule, ev, folded);
    if (!cand) {
      // The time test comes first, so a match 7 hours away stays silent and is simply tried again
      // by later passes, while one 5 hours away is warned about.
      if (k <= now + kWarnAhead && Warn(rule, ev, now)) out.warnings.emplace_back(kNoChannelForMatch);
      continue;
    }
    sched::Span window = sports::Window(cand->programme.start, cand->programme.stop, ev);
    // Padding counts as recordable time: with a window ending at 10000 and a pad of 300, the match
    // is still planned at 10299 but not at 10300.
    if (now >= window.end + pad_after) continue;
    store::Recording r;
    r.profile_id = rule.profile_id;
    r.rule_id = rule.id;
    r.channel_key = cand->channel.stable_key;
    r.account_id = cand->channel.account_id;
    r.epg_id = cand->channel.epg_id;
    r.prog_start = window.start;
    r.prog_stop = window.end;
    r.title = ev.name.empty() ? cand->programme.title : ev.name;
    r.sub_title = ev.league;
    r.series_key = sched::SeriesKey(r.title);
    r.icon_url = cand->programme.icon_url;
    r.sport_event_id = ev.id;
    r.pad_before_s = pad_before;
    r.pad_after_s = pad_after;
    // The programme times stay unpadded. A window of 36000 to 43200 with pads 120 and 300 records
    // from 35880 to 43500.
    r.start_at = window.start - pad_before;
    r.end_at = window.end + pad_after;
    r.follow_epg = false;
    r.state = "scheduled";
    r.created_by = "rule:" + rule.id;
    base::Error err;
    bool taken = false;
    // Checked again under the lock that the insert holds: another planning
    // or a schedule of the same match may have come first.
    auto insert = [&] {
      store::RecordingFilter f;
      f.profile_id = rule.profile_id;
      auto now_rows = d_.store->ListRecordings(ctx, f);
      if (!now_rows) {
        err = now_rows.error();
        return;
      }
      taken = std::any_of(now_rows->begin(), now_rows->end(),
                          [&](const store::Recording& x) { return x.sport_event_id == ev.id; });
      if (!taken) err = d_.store->InsertRecording(ctx, r);
    };
    if (d_.lock_recordings) {
      d_.lock_recordings(insert);
    } else {
      insert();
    }
    if (err) continue;  // the next pass tries again
    // Also guards against the same match appearing twice in the fetched list.
    planned.insert(ev.id);
    if (taken) {
      ClearWarning(ev.id);
      continue;
    }
    ClearWarning(ev.id);
    ++out.created;
  }

  if (out.created > 0) {
    d_.log("team rule {} ({}): {} match(es) planned", rule.id, rule.team_name, out.created);
    // Runs once after all inserts, not once per recording.
    if (d_.reallocate) d_.reallocate(ctx);
    if (d_.hub) {
      nlohmann::ordered_json data = {{"ruleId", rule.id}, {"created", out.created}};
      events::PublishJSON(*d_.hub, std::string(events::kStatus), nullptr, data);
    }
    Changed();
  }
  if (fetched.err) out.warnings.emplace_back(kSportsUnavailable);
  // May be set even when recordings were created, if they came from an older list.
  out.err = fetched.err;
  return out;
}

std::vector<Warning> Planner::Warnings() const {
  std::vector<Warning> out;
  {
    std::scoped_lock lock(mu_);
    out.reserve(warnings_.size());
    for (const auto& [id, w] : warnings_) out.push_back(w);
  }
  // Sorted on the copy, after the lock is released; the event id breaks ties so that equal
  // kickoffs keep a fixed order.
  std::stable_sort(out.begin(), out.end(), [](const Warning& a, const Warning& b) {
    if (a.kickoff != b.kickoff) return a.kickoff < b.kickoff;
    return a.sport_event_id < b.sport_event_id;
  });
  return out;
}

}  // namespace luram::teams
