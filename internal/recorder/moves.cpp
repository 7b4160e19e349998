// Moving a recording to the same channel on another account.
#include <algorithm>

#include "internal/recorder/recorder_internal.h"
#include "internal/recorder/recording_json.h"
#include "internal/sched/sched.h"
#include "internal/store/store.h"

namespace luram::recorder {

// Flattens the stored credentials into the ingest's own type. The slot limit is the effective one,
// the same figure the planner and the live status use.
ingest::Account ToIngestAccount(const store::Account& a) {
  ingest::Account out;
  out.id = a.id;
  out.kind = a.kind;
  out.name = a.name;
  out.base = a.creds.base;
  out.username = a.creds.username;
  out.password = a.creds.password;
  out.portal = a.creds.portal;
  out.mac = a.creds.mac;
  out.stb_type = a.creds.stb_type;
  out.timezone = a.creds.timezone;
  out.max_slots = static_cast<int>(a.EffectiveSlots());
  out.force_ipv4 = a.force_ipv4;
  out.user_agent = a.user_agent;
  out.mirrors = a.mirrors;
  return out;
}

// Lists the channels that could stand in for ch, best first; the planner takes the first that
// fits. With neither a base name nor an EPG id there is nothing to match on, and a failed search
// also gives an empty list.
std::vector<store::Channel> FallbackChannels(const base::Context& ctx, store::Store& st, const store::Channel& ch,
                                             const std::map<std::string, store::Account>& accounts) {
  std::string base_name = sched::ChannelBaseName(ch.name);
  if (base_name.empty() && ch.epg_id.empty()) return {};
  auto found = st.FallbackCandidates(ctx, ch.account_id, ch.epg_id, base_name);
  if (!found) return {};
  std::vector<store::Channel> kept;
  for (auto& c : *found) {
    if (!accounts.contains(c.account_id)) continue;
    if (!sched::SameChannel(ch.name, ch.epg_id, ch.country, c.name, c.epg_id, c.country)) continue;
    kept.push_back(std::move(c));
  }
  // Higher quality wins; account id and stable key settle ties, so equal candidates keep the same
  // order from pass to pass.
  std::stable_sort(kept.begin(), kept.end(), [](const store::Channel& a, const store::Channel& b) {
    int qa = sched::QualityRank(a.name), qb = sched::QualityRank(b.name);
    if (qa != qb) return qa > qb;
    if (a.account_id != b.account_id) return a.account_id < b.account_id;
    return a.stable_key < b.stable_key;
  });
  return kept;
}

// Changes the row in memory only; saving is the caller's. The labels come first because from_label
// may fall back on row.account_id, which is overwritten below. An EPG id the row already has is
// kept.
void ApplyMove(store::Recording& row, const store::Account* from, const store::Account* to, int64_t at,
               const store::Channel& ch) {
  std::string from_label = from && !from->name.empty() ? from->name : row.account_id;
  std::string to_label = to && !to->name.empty() ? to->name : ch.account_id;
  row.channel_key = ch.stable_key;
  row.account_id = ch.account_id;
  if (row.epg_id.empty() && !ch.epg_id.empty()) row.epg_id = ch.epg_id;
  row.incidents.push_back({at, std::string(kIncidentAccountFallback), 0,
                           "account " + from_label + " saturated: recording on " + to_label + " (" + ch.name + ")"});
}

}  // namespace luram::recorder
