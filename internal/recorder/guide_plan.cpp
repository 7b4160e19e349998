// Planning from the guide: recordings that follow the guide move with their
// programme, series rules become recordings for the coming week's airings,
// then the slots are reallocated.
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "internal/events/hub.h"
#include "internal/events/hub_json.h"
#include "internal/recorder/recorder_impl.h"
#include "internal/sched/sched.h"
#include "internal/store/store.h"

namespace luram::recorder {

namespace {

// How far from its old airing a followed programme is looked for.
constexpr int64_t kFollowReach = 3 * 3600;
// Rules plan airings that started up to this long ago and are still on ...
constexpr int64_t kRuleLookBack = 30 * 60;
// ... up to this far ahead.
constexpr int64_t kRuleHorizon = 7 * 86400;

std::string HourMinute(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  localtime_r(&t, &tm);
  return fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min);
}

std::string AiringKey(std::string_view epg_id, int64_t start) { return fmt::format("{}@{}", epg_id, start); }
std::string TimeKey(int64_t start, std::string_view identity) { return fmt::format("t:{}|{}", start, identity); }

bool SameSubTitle(const std::string& a, const std::string& b) {
  return a.empty() || b.empty() || sched::Fold(a) == sched::Fold(b);
}

// The channel each guide id of the programmes is recorded from: the rule's
// own channel, else the first that carries it; nullopt when none does.
std::map<std::string, std::optional<store::Channel>> ChannelsOf(const base::Context& ctx, store::Store& st,
                                                                const store::Rule& rule,
                                                                const std::vector<store::Programme>& progs) {
  std::map<std::string, std::optional<store::Channel>> channel_of;
  for (const auto& p : progs) {
    if (channel_of.contains(p.epg_id)) continue;
    std::optional<store::Channel> pick;
    if (auto chans = st.ChannelsByEPG(ctx, p.epg_id)) {
      for (auto& c : *chans) {
        if (rule.channel_key.empty() || c.stable_key == rule.channel_key) {
          pick = std::move(c);
          break;
        }
      }
    }
    channel_of.emplace(p.epg_id, std::move(pick));
  }
  return channel_of;
}

// What a series already holds: the airings it planned or cancelled (by
// airing and by start and episode), and the episodes it planned.
struct SeriesPlan {
  std::unordered_set<std::string> known, identities;
};

SeriesPlan PlanOf(const std::vector<store::Recording>& rows) {
  SeriesPlan plan;
  for (const auto& r : rows) {
    if (r.state == "failed") continue;
    if (r.state == "cancelled") {
      plan.known.insert(AiringKey(r.epg_id, r.prog_start));
      continue;
    }
    std::string id = sched::EpisodeIdentity(r.title, r.sub_title, r.episode_num);
    if (!id.empty()) plan.identities.insert(id);
    plan.known.insert(AiringKey(r.epg_id, r.prog_start));
    plan.known.insert(TimeKey(r.prog_start, id));
  }
  return plan;
}

// The rule's recording of one airing on the channel, with these paddings.
store::Recording RuleRecording(const store::Rule& rule, const store::Channel& ch, const store::Programme& p,
                               int64_t before, int64_t after) {
  store::Recording r;
  r.profile_id = rule.profile_id;
  r.rule_id = rule.id;
  r.channel_key = ch.stable_key;
  r.account_id = ch.account_id;
  r.epg_id = p.epg_id;
  r.prog_start = p.start;
  r.prog_stop = p.stop;
  r.title = p.title;
  r.sub_title = p.sub_title;
  r.episode_num = p.episode_num;
  r.series_key = p.series_key;
  r.icon_url = p.icon_url;
  r.pad_before_s = before;
  r.pad_after_s = after;
  sched::Span w = sched::Window(p.start, p.stop, before, after);
  r.start_at = w.start;
  r.end_at = w.end;
  r.follow_epg = true;
  r.state = "scheduled";
  r.created_by = "rule:" + rule.id;
  return r;
}

}  // namespace

void Recorder::Impl::Plan(const base::Context& ctx) {
  FollowEPG(ctx);
  PlanRules(ctx);
  Reallocate(ctx);
}

void Recorder::Impl::FollowEPG(const base::Context& ctx) {
  auto rows = ActiveRows(ctx, *cfg_.store, NowUnix());
  if (!rows) return;
  for (const auto& row : *rows) {
    if (ctx.IsDone()) return;
    if (!row.follow_epg || row.epg_id.empty() || row.prog_start == 0) continue;
    auto progs =
        cfg_.store->ProgrammesFor(ctx, row.epg_id, row.prog_start - kFollowReach, row.prog_stop + kFollowReach);
    if (!progs || progs->empty()) continue;
    const std::string title = sched::Fold(row.title);
    const store::Programme* best = nullptr;
    for (const auto& p : *progs) {
      if (sched::Fold(p.title) != title || !SameSubTitle(row.sub_title, p.sub_title)) continue;
      // The first of equally near airings wins: the list is by start.
      if (!best || std::llabs(p.start - row.prog_start) < std::llabs(best->start - row.prog_start)) best = &p;
    }
    if (!best || (best->start == row.prog_start && best->stop == row.prog_stop)) continue;
    const store::Programme p = *best;
    const int64_t now = NowUnix();
    bool changed = false;
    auto m = Mutate(ctx, row.id, [&](store::Recording& r) {
      if (r.state != "scheduled" && r.state != "conflict" && r.state != "recording") return false;
      sched::Span w = sched::Window(p.start, p.stop, r.pad_before_s, r.pad_after_s);
      if (r.state == "recording") {
        // A running recording is never cut off in the past.
        r.end_at = std::max(w.end, now);
      } else {
        r.start_at = w.start;
        r.end_at = w.end;
      }
      r.prog_start = p.start;
      r.prog_stop = p.stop;
      if (r.episode_num.empty()) r.episode_num = p.episode_num;
      changed = true;
      return true;
    });
    if (changed && !m.err) Logf("EPG follow: {} moved to {}–{}", row.id, HourMinute(p.start), HourMinute(p.stop));
  }
}

void Recorder::Impl::PlanRules(const base::Context& ctx) {
  auto rules = cfg_.store->Rules(ctx);
  if (!rules) return;
  const int64_t now = NowUnix();
  for (const auto& rule : *rules) {
    if (ctx.IsDone()) return;
    if (rule.enabled && rule.kind == "series" && !rule.series_key.empty()) ExpandRule(ctx, now, rule);
  }
}

int Recorder::Impl::ExpandRule(const base::Context& ctx, int64_t now, const store::Rule& rule) {
  // The guide and the channels are read before the recordings lock is
  // taken: a long series must not hold up the engine's row updates.
  auto progs = cfg_.store->ProgrammesBySeries(ctx, rule.series_key, now - kRuleLookBack, now + kRuleHorizon);
  if (!progs || progs->empty()) return 0;
  std::erase_if(*progs, [&](const store::Programme& p) { return now >= p.stop; });
  if (progs->empty()) return 0;
  auto channel_of = ChannelsOf(ctx, *cfg_.store, rule, *progs);
  auto [default_before, default_after] = cfg_.pads ? cfg_.pads() : DefaultPads();
  const int64_t before = rule.pad_before_s >= 0 ? rule.pad_before_s : default_before;
  const int64_t after = rule.pad_after_s >= 0 ? rule.pad_after_s : default_after;

  int count = 0;
  {
    // Held from the read of the existing recordings to the last insert, so
    // that two expansions of one rule (a pass and a rule just added) never
    // both plan the same airing.
    std::scoped_lock lock(rec_mu_);
    store::RecordingFilter of_series;
    of_series.series_key = rule.series_key;
    auto all = cfg_.store->ListRecordings(ctx, of_series);
    if (!all) return 0;
    SeriesPlan plan = PlanOf(*all);
    for (const auto& p : *progs) {
      if (ctx.IsDone()) break;
      std::string identity = sched::EpisodeIdentity(p.title, p.sub_title, p.episode_num);
      std::string airing = AiringKey(p.epg_id, p.start), at = TimeKey(p.start, identity);
      if (plan.known.contains(airing) || plan.known.contains(at)) continue;
      if (rule.new_only && !identity.empty() && plan.identities.contains(identity)) continue;
      const auto& ch = channel_of[p.epg_id];
      if (!ch) continue;
      store::Recording r = RuleRecording(rule, *ch, p, before, after);
      if (cfg_.store->InsertRecording(ctx, r)) continue;
      if (!identity.empty()) plan.identities.insert(identity);
      plan.known.insert(std::move(airing));
      plan.known.insert(std::move(at));
      count++;
    }
  }
  if (count == 0) return 0;
  Logf("rule {} ({}): {} recording(s) planned", rule.id, rule.title, count);
  if (cfg_.hub) {
    nlohmann::ordered_json data = {{"ruleId", rule.id}, {"created", count}};
    events::PublishJSON(*cfg_.hub, std::string(events::kStatus), nullptr, data);
  }
  return count;
}

int Recorder::Impl::ExpandRuleNow(const base::Context& ctx, const store::Rule& rule) {
  int n = ExpandRule(ctx, NowUnix(), rule);
  Reallocate(ctx);
  return n;
}

}  // namespace luram::recorder
