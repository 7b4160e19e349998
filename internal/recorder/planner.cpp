// The planner: which upcoming or running recording gets a slot on its
// account, moves to the same channel on another account when its own is
// full, or becomes a conflict; the conflict groups, the preview of a
// recording about to be scheduled, and settling a group by priorities. The
// time arithmetic is sched's; this decides what is fed to it.
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "internal/base/text.h"
#include "internal/events/hub.h"
#include "internal/recorder/recorder_impl.h"
#include "internal/recorder/recording_json.h"
#include "internal/sched/sched.h"
#include "internal/store/store.h"

namespace luram::recorder {

namespace {

sched::Item ToItem(const store::Recording& r) {
  return {r.id, r.channel_key, r.start_at, r.end_at, r.priority, r.created_at, r.state == "recording"};
}

// An account that is not in the map counts as having one slot, so its rows are still planned.
int SlotsOf(const std::map<std::string, store::Account>& accounts, const std::string& id) {
  auto it = accounts.find(id);
  return it == accounts.end() ? 1 : static_cast<int>(it->second.EffectiveSlots());
}

// The pointer leads into the map and is good only as long as that entry stays.
const store::Account* Find(const std::map<std::string, store::Account>& accounts, const std::string& id) {
  auto it = accounts.find(id);
  return it == accounts.end() ? nullptr : &it->second;
}

// A moved row is in both members. A row in neither has no slot anywhere and becomes a conflict,
// unless it is already recording.
struct Allocation {
  std::set<std::string> placed;
  std::map<std::string, store::Channel> moves;  // row id -> the channel that takes it
};

// The order in which unplaced rows try other accounts: what the user values
// most first, then what was asked for first.
bool LessLoser(const store::Recording* a, const store::Recording* b) {
  if (a->priority != b->priority) return a->priority > b->priority;
  if (a->created_at != b->created_at) return a->created_at < b->created_at;
  if (a->start_at != b->start_at) return a->start_at < b->start_at;
  // The id comes last so that no two rows tie and repeated passes try them in the same order.
  return a->id < b->id;
}

// The fallback candidates of each channel, read once per pass.
class Candidates {
 public:
  // Keeps references only: the context, store and account map must outlive this object.
  Candidates(const base::Context& ctx, store::Store& st, const std::map<std::string, store::Account>& accounts)
      : ctx_(ctx), st_(st), accounts_(accounts) {}
  // Empty results are cached too, so a channel that failed to load is not tried again in this
  // pass. Adding to a std::map moves no entries, so lists returned earlier stay valid.
  const std::vector<store::Channel>& For(const std::string& channel_key) {
    auto it = by_channel_.find(channel_key);
    if (it != by_channel_.end()) return it->second;
    std::vector<store::Channel> list;
    // A channel that cannot be read gets no fallback.
    if (auto ch = st_.Channel(ctx_, channel_key)) list = FallbackChannels(ctx_, st_, *ch, accounts_);
    return by_channel_.emplace(channel_key, std::move(list)).first->second;
  }

 private:
  const base::Context& ctx_;
  store::Store& st_;
  const std::map<std::string, store::Account>& accounts_;
  std::map<std::string, std::vector<store::Channel>> by_channel_;
};

// Plans in two steps and writes nothing. Each account first fills its own slots; then the rows
// left over try their fallback channels one by one, and the first that fits takes them. An earlier
// row's move counts for the later ones, which is why their order matters.
Allocation PlanAllocation(const std::vector<store::Recording>& rows,
                          const std::map<std::string, store::Account>& accounts, Candidates& candidates) {
  Allocation out;
  std::map<std::string, std::vector<sched::Item>> lists;
  for (const auto& r : rows) lists[r.account_id].push_back(ToItem(r));
  for (const auto& [account, items] : lists) {
    for (const auto& id : sched::Allocate(items, SlotsOf(accounts, account))) out.placed.insert(id);
  }
  std::vector<const store::Recording*> unplaced;
  for (const auto& r : rows) {
    // A running recording is never moved, even when its account has no slot for it in the plan.
    if (!out.placed.contains(r.id) && r.state != "recording") unplaced.push_back(&r);
  }
  std::stable_sort(unplaced.begin(), unplaced.end(), LessLoser);
  for (const store::Recording* r : unplaced) {
    for (const auto& cand : candidates.For(r->channel_key)) {
      // Creates an empty list for an account that has no rows yet, which is how an idle account
      // can take one.
      std::vector<sched::Item>& current = lists[cand.account_id];
      std::vector<sched::Item> trial = current;
      sched::Item moved = ToItem(*r);
      // The item keeps its id and times but takes the candidate's channel, so sched judges it by
      // what it would record there.
      moved.channel_key = cand.stable_key;
      trial.push_back(std::move(moved));
      sched::IDSet admitted = sched::Allocate(trial, SlotsOf(accounts, cand.account_id));
      if (!admitted.contains(r->id)) continue;
      // A move never costs a row that is already placed its slot.
      bool keeps = std::all_of(current.begin(), current.end(), [&](const sched::Item& it) {
        return !out.placed.contains(it.id) || admitted.contains(it.id);
      });
      if (!keeps) continue;
      current = std::move(trial);
      out.placed.insert(r->id);
      out.moves.emplace(r->id, cand);
      break;
    }
  }
  return out;
}

std::vector<std::string> ChannelKeysOf(const std::vector<store::Recording>& rows) {
  std::set<std::string> keys;
  for (const auto& r : rows) keys.insert(r.channel_key);
  return {keys.begin(), keys.end()};
}

}  // namespace

// A row that ends exactly at now is already over and is left out.
base::Result<std::vector<store::Recording>> ActiveRows(const base::Context& ctx, store::Store& st, int64_t now) {
  auto rows = st.ListRecordings(ctx, InStates({"scheduled", "conflict", "recording"}));
  if (!rows) return rows;
  std::erase_if(*rows, [&](const store::Recording& r) { return r.end_at <= now; });
  return rows;
}

// A failed read gives an empty map. Planning then goes on with one slot per account and without
// fallbacks, as FallbackChannels keeps only candidates whose account is in the map.
std::map<std::string, store::Account> SlotsFor(const base::Context& ctx, store::Store& st) {
  std::map<std::string, store::Account> out;
  if (auto all = st.Accounts(ctx)) {
    for (auto& a : *all) out.emplace(a.id, std::move(a));
  }
  return out;
}

// The id is derived from the members, not stored: account "a" with r1 and r2 hashes "ar1,r2", and
// the first 8 bytes give 16 hex digits. The same members in the same order give the same id on
// every call, so Resolve can find a group by computing them afresh; once the members change, the
// old id matches nothing.
std::string GroupID(std::string_view account_id, const std::vector<std::string>& ids) {
  std::string text(account_id);
  for (size_t i = 0; i < ids.size(); i++) {
    if (i > 0) text += ',';
    text += ids[i];
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr) != 1 || n < 8) return std::string(16, '0');
  return base::Hex(std::string_view(reinterpret_cast<const char*>(md), 8));
}

// Rows are grouped by account first, so a conflict group never spans two accounts. The maps point
// into rows, which must stay unchanged meanwhile. Names are read in one query; a channel without
// one gets an empty name.
std::vector<ConflictGroup> GroupsOf(const base::Context& ctx, store::Store& st,
                                    const std::vector<store::Recording>& rows,
                                    const std::map<std::string, store::Account>& accounts) {
  std::map<std::string, std::vector<const store::Recording*>> by_account;
  std::map<std::string, const store::Recording*> by_id;
  for (const auto& r : rows) {
    by_account[r.account_id].push_back(&r);
    by_id.emplace(r.id, &r);
  }
  std::map<std::string, std::string> names;
  if (auto n = st.ChannelNames(ctx, ChannelKeysOf(rows))) names = std::move(*n);
  std::vector<ConflictGroup> out;
  for (const auto& [account, list] : by_account) {
    const store::Account* acc = Find(accounts, account);
    const int slots = SlotsOf(accounts, account);
    std::vector<sched::Item> items;
    items.reserve(list.size());
    for (const auto* r : list) items.push_back(ToItem(*r));
    for (const auto& g : sched::Conflicts(items, slots)) {
      ConflictGroup cg;
      cg.id = GroupID(account, g.ids);
      cg.account_id = account;
      if (acc) cg.account_name = acc->name;
      cg.from = g.from;
      cg.to = g.to;
      cg.available_slots = slots;
      for (const auto& id : g.ids) {
        auto it = by_id.find(id);
        if (it == by_id.end()) continue;
        auto name = names.find(it->second->channel_key);
        cg.recordings.push_back(ToJSON(*it->second, name == names.end() ? "" : name->second));
      }
      out.push_back(std::move(cg));
    }
  }
  return out;
}

// Brings the saved states in line with a fresh plan. Rows that got a slot become "scheduled", the
// others "conflict", and only rows that changed state or account are written.
void Recorder::Impl::Reallocate(const base::Context& ctx) {
  std::vector<store::Recording> conflicts;
  // The channel table is not the recordings lock's to guard: the candidate
  // searches of the rows that need one are made before the lock is taken,
  // by a trial plan, so that the lock is held for the rows alone.
  auto accounts = SlotsFor(ctx, *cfg_.store);
  Candidates candidates(ctx, *cfg_.store, accounts);
  if (auto early = ActiveRows(ctx, *cfg_.store, NowUnix())) (void)PlanAllocation(*early, accounts, candidates);
  {
    std::scoped_lock lock(rec_mu_);
    // Read again under the lock, because rows may have changed since the trial plan. A channel the
    // trial did not need is still looked up here.
    auto rows = ActiveRows(ctx, *cfg_.store, NowUnix());
    if (rows) {
      Allocation plan = PlanAllocation(*rows, accounts, candidates);
      const int64_t now = NowUnix();
      for (auto& row : *rows) {
        if (row.state == "recording") continue;
        auto move = plan.moves.find(row.id);
        const bool moved = move != plan.moves.end();
        if (moved) {
          // Logged before ApplyMove, which overwrites the account the row comes from.
          Logf("account fallback: {} moved from {} to {} ({})", row.id, row.account_id, move->second.account_id,
               move->second.stable_key);
          ApplyMove(row, Find(accounts, row.account_id), Find(accounts, move->second.account_id), now, move->second);
        }
        const std::string target = plan.placed.contains(row.id) ? "scheduled" : "conflict";
        if (row.state == target) {
          // The state is the same but the channel and account are new, so the row still has to be
          // saved.
          if (moved) (void)cfg_.store->UpdateRecording(ctx, row);
          continue;
        }
        row.state = target;
        // A failed save is recomputed, and announced, by the next pass.
        if (cfg_.store->UpdateRecording(ctx, row)) continue;
        if (target == "conflict") conflicts.push_back(row);
      }
    }
  }
  // Published after rec_mu_ is released, and only for rows that have just become conflicts and
  // were saved, so a standing conflict is not announced at each pass.
  for (const auto& row : conflicts) PublishRec(events::kConflict, row);
  Changed();
  Kick();
}

std::vector<ConflictGroup> Recorder::Impl::ConflictGroups(const base::Context& ctx) {
  auto rows = ActiveRows(ctx, *cfg_.store, NowUnix());
  if (!rows) return {};
  return GroupsOf(ctx, *cfg_.store, *rows, SlotsFor(ctx, *cfg_.store));
}

// Plans as if rec were already saved, on copies, and writes nothing to the store. It does fill in
// the caller's rec: a missing id and creation time are needed to tell it apart and rank it among
// the real rows. If the active rows cannot be read, rec is planned alone.
Preview Recorder::Impl::PreviewWithFallback(const base::Context& ctx, store::Recording& rec) {
  const int64_t now = NowUnix();
  auto rows = ActiveRows(ctx, *cfg_.store, now);
  if (rec.id.empty()) rec.id = "preview";
  if (rec.created_at == 0) rec.created_at = now;
  std::vector<store::Recording> copies = rows ? std::move(*rows) : std::vector<store::Recording>{};
  // It must stay the last element: the code below recognises it by its place at the back.
  copies.push_back(rec);
  auto accounts = SlotsFor(ctx, *cfg_.store);
  Candidates candidates(ctx, *cfg_.store, accounts);
  Allocation plan = PlanAllocation(copies, accounts, candidates);
  Preview out;
  for (auto& copy : copies) {
    auto move = plan.moves.find(copy.id);
    if (move == plan.moves.end()) continue;
    const store::Channel& ch = move->second;
    if (&copy == &copies.back()) {
      FallbackInfo f;
      f.channel_key = ch.stable_key;
      f.channel_name = ch.name;
      f.account_id = ch.account_id;
      if (const auto* to = Find(accounts, ch.account_id)) f.account_name = to->name;
      f.from_account_id = copy.account_id;
      if (const auto* from = Find(accounts, copy.account_id)) f.from_account_name = from->name;
      out.fallback = std::move(f);
    }
    // Moves of other rows are applied too, so that the groups below show the state after the plan.
    // The incident's time is 0 because these copies are dropped.
    ApplyMove(copy, Find(accounts, copy.account_id), Find(accounts, ch.account_id), 0, ch);
  }
  for (auto& g : GroupsOf(ctx, *cfg_.store, copies, accounts)) {
    bool has =
        std::any_of(g.recordings.begin(), g.recordings.end(), [&](const RecordingJSON& r) { return r.id == rec.id; });
    if (has) out.groups.push_back(std::move(g));
  }
  if (out.fallback) out.warnings.push_back("fallback");
  const store::Recording& mine = copies.back();
  std::vector<sched::Item> items;
  // Checked after the moves, so the gap warning concerns the account the recording would end up
  // on.
  for (const auto& c : copies) {
    if (c.account_id == mine.account_id) items.push_back(ToItem(c));
  }
  auto gaps = sched::ReleaseGapWarnings(items, SlotsOf(accounts, mine.account_id));
  if (std::find(gaps.begin(), gaps.end(), mine.id) != gaps.end()) out.warnings.push_back("slot_release_gap");
  return out;
}

const base::Error& ErrGroupNotFound() {
  static const base::Error e = base::Errorf("conflict group not found");
  return e;
}

// Settles a group by lifting the kept recordings above the rest and planning again. With
// priorities 2, 5 and 3 and the first one kept, max is 5, so the first becomes 6 and the others
// stay. Ids in keep that are not in the group have no effect.
base::Result<ConflictGroup> Recorder::Impl::Resolve(const base::Context& ctx, const std::string& group_id,
                                                    const std::vector<std::string>& keep) {
  std::optional<ConflictGroup> found;
  for (auto& g : ConflictGroups(ctx)) {
    if (g.id == group_id) {
      found = std::move(g);
      break;
    }
  }
  if (!found) return base::Fail(ErrGroupNotFound());
  // Starting at 0 means a kept recording ends up with at least 1, even if the whole group has
  // negative priorities.
  int64_t max = 0;
  for (const auto& r : found->recordings) max = std::max(max, r.priority);
  // A client may set any priority; at the very top there is no max + 1, so
  // the others step down by one instead and the kept ones still win.
  if (max == std::numeric_limits<int64_t>::max()) --max;
  const std::set<std::string> kept(keep.begin(), keep.end());
  for (const auto& r : found->recordings) {
    Mutate(ctx, r.id, [&](store::Recording& row) {
      if (kept.contains(row.id)) {
        row.priority = max + 1;
      } else if (row.priority > max) {
        row.priority = max;
      }
      return true;
    });
  }
  // Comes after all priorities are set, since a plan made halfway could give the slot to the wrong
  // row.
  Reallocate(ctx);
  // The group keeps its id and time span, but its recordings are read again, as the new plan may
  // have changed their state, account or channel. Rows that can no longer be read are left out.
  ConflictGroup out = *found;
  out.recordings.clear();
  std::vector<store::Recording> rows;
  for (const auto& r : found->recordings) {
    if (auto row = cfg_.store->Recording(ctx, r.id)) rows.push_back(std::move(*row));
  }
  std::map<std::string, std::string> names;
  if (auto n = cfg_.store->ChannelNames(ctx, ChannelKeysOf(rows))) names = std::move(*n);
  for (const auto& row : rows) {
    auto name = names.find(row.channel_key);
    out.recordings.push_back(ToJSON(row, name == names.end() ? "" : name->second));
  }
  return out;
}

}  // namespace luram::recorder
