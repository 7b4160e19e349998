/*
 * Exercises the scheduler's slot arithmetic: padding a time span, finding stretches where more
 * channels are in use than slots, choosing which entries get a slot, and warning about entries
 * that start just after another one ends. Throughout, an entry occupies its channel from start up
 * to but not including end, entries on one channel share a slot, and a slot count below one is
 * treated as one. Tables pin down the tie-breaks and edges, while two randomised tests check
 * results against a plain recount at each integer instant.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/sched/sched.h"

namespace luram::sched {

// GoogleTest finds this overload by argument-dependent lookup, which does not look into the
// unnamed namespace below, so it has to stay out here. A failed comparison then prints a group as,
// for instance, [50, 100) {a,b}.
void PrintTo(const Group& g, std::ostream* os) {
  *os << "[" << g.from << ", " << g.to << ") {";
  for (size_t i = 0; i < g.ids.size(); ++i) *os << (i ? "," : "") << g.ids[i];
  *os << "}";
}

void PrintTo(const Span& s, std::ostream* os) { *os << "[" << s.start << ", " << s.end << ")"; }

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The arguments follow Item's field order, since the braces fill it by position. With the
// defaults, entries tie on priority and creation time and are not running, so a case spells out
// only what it is about.
Item It(std::string id, std::string channel, int64_t start, int64_t end, int64_t priority = 0, int64_t created_at = 0,
        bool running = false) {
  return {std::move(id), std::move(channel), start, end, priority, created_at, running};
}

TEST(WindowTest, PadsWithoutClamping) {
  struct Case {
    int64_t start, stop, before, after;
    Span want;
  };
  // The first row gives 1000 - 60 = 940 and 2000 + 120 = 2120. In the last two rows a padding is
  // kMin, which has no positive counterpart in int64_t, so code that negated a padding before
  // adding it would overflow there.
  const Case cases[] = {
      {1000, 2000, 60, 120, {940, 2120}},
      {1000, 2000, 0, 0, {1000, 2000}},
      {1000, 2000, -60, -30, {1060, 1970}},        // negative paddings shrink
      {10, 20, 100, 0, {-90, 20}},                 // no clamping at zero
      {kMin + 5, kMax - 5, 10, 10, {kMin, kMax}},  // saturates, never wraps
      {kMax, kMax, kMin, kMax, {kMax, kMax}},
      {kMin, kMin, kMax, kMin, {kMin, kMin}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Window(c.start, c.stop, c.before, c.after), c.want)
        << c.start << " " << c.stop << " " << c.before << " " << c.after;
  }
}

TEST(ConflictsTest, Cases) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    int slots;
    std::vector<Group> want;
  };
  // With two slots, c raises the count to three channels at 20 and b lowers it at 50, hence the
  // single group [20, 50). In the [10, 60) case b hands over to c at exactly 30, the count stays
  // at two, and the group runs on without a split. The repeated id r loses its first entry at 100
  // but is still listed at 120 because its second lasts until 150.
  const Case cases[] = {
      {"none", {}, 1, {}},
      {"zero slots count as one", {It("a", "A", 0, 100), It("b", "B", 50, 150)}, 0, {{50, 100, {"a", "b"}}}},
      {"negative slots count as one", {It("a", "A", 0, 100), It("b", "B", 50, 150)}, -3, {{50, 100, {"a", "b"}}}},
      {"same channel shares a slot", {It("a", "A", 0, 100), It("b", "A", 0, 100)}, 1, {}},
      {"back to back", {It("a", "A", 0, 100), It("b", "B", 100, 200)}, 1, {}},
      {"three channels on two slots",
       {It("c", "C", 20, 60), It("a", "A", 0, 100), It("b", "B", 10, 50)},
       2,
       {{20, 50, {"a", "b", "c"}}}},
      {"members active at any instant of the group",
       {It("a", "A", 0, 100), It("b", "B", 10, 30), It("c", "C", 30, 60), It("d", "A", 40, 50)},
       1,
       {{10, 60, {"a", "b", "c", "d"}}}},
      {"two groups in time order",
       {It("x", "X", 200, 300), It("y", "Y", 250, 260), It("a", "A", 0, 100), It("b", "B", 90, 95)},
       1,
       {{90, 95, {"a", "b"}}, {250, 260, {"x", "y"}}}},
      {"empty entries occupy nothing", {It("a", "A", 0, 100), It("b", "B", 50, 50), It("c", "C", 60, 40)}, 1, {}},
      {"ids sorted by bytes",
       {It("b", "B", 0, 10), It("B", "C", 0, 10), It("a", "A", 0, 10)},
       1,
       {{0, 10, {"B", "a", "b"}}}},
      {"repeated id stays in use until its last entry ends",
       {It("r", "A", 0, 100), It("r", "A", 50, 150), It("b", "B", 120, 130)},
       1,
       {{120, 130, {"b", "r"}}}},
      {"extreme times", {It("a", "A", kMin, kMax), It("b", "B", kMax - 1, kMax)}, 1, {{kMax - 1, kMax, {"a", "b"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Conflicts(c.items, c.slots), c.want) << c.name;
  }
}

// Random small schedules against a per-instant count: the groups are exactly
// the maximal runs of instants with more channels in use than slots, each
// with every entry in use during the run.
TEST(ConflictsTest, MatchesBruteForce) {
  // The seed is fixed, so a failing round can be reproduced by running the same build again.
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    int n = static_cast<int>(rng() % 7);
    // Yields -1 to 2, so counts below one are drawn as well.
    int slots = static_cast<int>(rng() % 4) - 1;
    std::vector<Item> items;
    for (int i = 0; i < n; ++i) {
      int64_t start = rng() % 20;
      // The length lies between -2 and 9, which mixes in empty and reversed entries; these satisfy
      // no instant in the check below and so occupy nothing.
      int64_t end = start + static_cast<int64_t>(rng() % 12) - 2;
      // A small id pool so that ids repeat now and then.
      items.push_back(It(std::string(1, static_cast<char>('a' + rng() % 6)),
                         std::string(1, static_cast<char>('A' + rng() % 4)), start, end));
    }
    // The oracle applies the minimum of one slot itself, because the raw count is what goes to
    // Conflicts.
    size_t capacity = slots < 1 ? 1 : slots;
    std::vector<Group> want;
    bool open = false;
    // Starts lie in 0 to 19 and ends reach at most 28, so this range begins before any entry and
    // finishes after the last. A run still open at the end would mean these bounds no longer
    // enclose the generated times.
    for (int64_t t = -5; t <= 35; ++t) {
      std::set<std::string> channels, ids;
      for (const auto& it : items) {
        if (it.start <= t && t < it.end) {
          channels.insert(it.channel_key);
          ids.insert(it.id);
        }
      }
      if (channels.size() > capacity) {
        // The end stays 0 as a placeholder until the run closes.
        if (!open) want.push_back({t, 0, {}});
        open = true;
        auto& g = want.back();
        // Going through a set merges the ids of this instant into those collected so far, without
        // duplicates and in byte order, the order in which Conflicts is expected to list them.
        std::set<std::string> all(g.ids.begin(), g.ids.end());
        all.insert(ids.begin(), ids.end());
        g.ids.assign(all.begin(), all.end());
      } else if (open) {
        // This is the first instant back within capacity, which is exactly the exclusive end of
        // the group.
        want.back().to = t;
        open = false;
      }
    }
    ASSERT_FALSE(open);
    ASSERT_EQ(Conflicts(items, slots), want) << "round " << round;
  }
}

// Together the rows fix the order in which entries are considered: running first, then higher
// priority, older creation, earlier start and smaller id. Each tie-break row leaves the stronger
// keys equal, except that "hi" is also created later than "lo", which shows that priority outranks
// age.
TEST(AllocateTest, Cases) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    int slots;
    IDSet want;
  };
  // In the "two pieces" row z shares channel A with p during [40, 60), leaving [0, 40) and [60,
  // 100) to find a slot. The second piece meets q at 70 with the only slot taken, so z is refused.
  // In the "counts only where it overlaps" row x comes before y because it starts earlier, but it
  // collides with hi during [40, 50); y begins at 50, just as hi ends, and fits.
  const Case cases[] = {
      {"running entries overload a full account",
       {It("r1", "A", 0, 100, 0, 0, true), It("r2", "B", 0, 100, 0, 0, true), It("r3", "C", 0, 100, 0, 0, true)},
       1,
       {"r1", "r2", "r3"}},
      {"running beats higher priority", {It("s", "B", 0, 100, 9), It("r", "A", 50, 60, 0, 0, true)}, 1, {"r"}},
      {"higher priority first", {It("lo", "A", 0, 100, 1, 1), It("hi", "B", 0, 100, 2, 5)}, 1, {"hi"}},
      {"older creation wins", {It("new", "A", 0, 100, 0, 20), It("old", "B", 0, 100, 0, 10)}, 1, {"old"}},
      {"then the earlier start", {It("late", "A", 10, 100, 0, 10), It("early", "B", 5, 100, 0, 10)}, 1, {"early"}},
      {"then the smaller id", {It("b", "A", 0, 100, 0, 10), It("a", "B", 0, 100, 0, 10)}, 1, {"a"}},
      {"same channel shares the slot",
       {It("a", "A", 0, 100), It("b", "A", 50, 150), It("c", "A", 0, 10)},
       1,
       {"a", "b", "c"}},
      {"back to back on one slot", {It("a", "A", 0, 100), It("b", "B", 100, 200)}, 1, {"a", "b"}},
      {"zero slots count as one", {It("a", "A", 0, 100), It("b", "B", 0, 100, 0, 1)}, 0, {"a"}},
      {"an empty entry always fits",
       {It("a", "A", 0, 100, 5), It("b", "B", 0, 100, 5), It("e", "C", 50, 50), It("f", "D", 70, 20)},
       1,
       {"a", "e", "f"}},
      // Running r1 and r2 overload [50,100). e reaches into that interval
      // but only on r1's channel, whose stream it shares: it costs no slot
      // there. f does the same on a channel nobody holds and is refused.
      {"only the entry's own interval counts",
       {It("r1", "A", 0, 100, 0, 0, true), It("r2", "B", 50, 100, 0, 0, true), It("d", "A", 0, 40), It("e", "A", 0, 60),
        It("f", "D", 0, 60), It("c", "C", 200, 300)},
       1,
       {"r1", "r2", "d", "e", "c"}},
      // A probe lowered the account to one slot under two running channels:
      // a new entry on a running channel still joins its stream.
      {"a running channel is shared on an overloaded account",
       {It("r1", "A", 0, 100, 0, 0, true), It("r2", "B", 0, 100, 0, 0, true), It("x", "A", 10, 90, 0, 5),
        It("y", "C", 10, 90, 9, 1)},
       1,
       {"r1", "r2", "x"}},
      // g shares A only while r1 runs; from 100 on it would open A itself
      // while r2 still overloads the account.
      {"sharing covers only the instants the channel is held",
       {It("r1", "A", 0, 100, 0, 0, true), It("r2", "B", 0, 150, 0, 0, true), It("r3", "C", 0, 150, 0, 0, true),
        It("g", "A", 50, 120), It("h", "A", 50, 100)},
       2,
       {"r1", "r2", "r3", "h"}},
      {"a shared stretch in the middle leaves two pieces to test",
       {It("p", "A", 40, 60, 9), It("q", "B", 70, 90, 8), It("z", "A", 0, 100)},
       1,
       {"p", "q"}},
      {"overlapping entries of the channel cover it whole",
       {It("p1", "A", 0, 60, 9), It("p2", "A", 50, 100, 9), It("q", "B", 0, 100), It("z", "A", 10, 90)},
       1,
       {"p1", "p2", "z"}},
      {"a placed entry counts only where it overlaps",
       {It("hi", "B", 0, 50, 9), It("x", "C", 40, 100), It("y", "C", 50, 100)},
       1,
       {"hi", "y"}},
      {"a lower entry fills the gap a higher one leaves",
       {It("hi", "B", 0, 50, 9), It("mid", "C", 0, 100, 5), It("lo", "D", 60, 100, 1)},
       2,
       {"hi", "mid", "lo"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Allocate(c.items, c.slots), c.want) << c.name;
  }
}

// On random schedules: every running entry is admitted; wherever the admitted
// set is oversubscribed every entry in use is on a channel that a running
// entry holds at that instant; and every refused entry has an instant at
// which it would open its channel on an account whose slots the admitted
// entries already fill.
TEST(AllocateTest, AdmittedSetsHoldTheirSlots) {
  std::mt19937 rng(5);
  for (int round = 0; round < 2000; ++round) {
    int n = static_cast<int>(rng() % 8);
    int slots = static_cast<int>(rng() % 3);
    std::vector<Item> items;
    for (int i = 0; i < n; ++i) {
      int64_t start = rng() % 20;
      int64_t end = start + static_cast<int64_t>(rng() % 12) - 2;
      // Ids are unique here, unlike in the Conflicts test, because admission is looked up by id.
      // Priority and creation time take only three values each, so ties are frequent, and about
      // one entry in five is running.
      items.push_back(It("id" + std::to_string(i), std::string(1, static_cast<char>('A' + rng() % 4)), start, end,
                         rng() % 3, rng() % 3, rng() % 5 == 0));
    }
    // Kept to show that Allocate leaves the caller's list at the same length and in the same
    // order.
    const auto before = items;
    IDSet admitted = Allocate(items, slots);
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(items.size(), before.size());
    for (size_t i = 0; i < items.size(); ++i) ASSERT_EQ(items[i].id, before[i].id);

    std::vector<Item> in;
    for (const auto& it : items) {
      if (it.running) {
        EXPECT_TRUE(admitted.contains(it.id)) << it.id;
      }
      if (!admitted.contains(it.id)) continue;
      in.push_back(it);
    }
    // Only running entries may exceed the slots, so without one the admitted entries must be free
    // of conflicts. This also ties Allocate to Conflicts.
    if (std::none_of(items.begin(), items.end(), [](const Item& i) { return i.running; })) {
      EXPECT_TRUE(Conflicts(in, slots).empty());
    }
    // Times are small integers, so every instant can be looked at.
    auto channels_at = [](const std::vector<Item>& list, int64_t t, bool running_only) {
      std::set<std::string> out;
      for (const auto& it : list) {
        if (it.start <= t && t < it.end && (!running_only || it.running)) out.insert(it.channel_key);
      }
      return out;
    };
    const size_t capacity = slots < 1 ? 1 : static_cast<size_t>(slots);
    for (int64_t t = -2; t < 32; ++t) {
      auto held = channels_at(in, t, false);
      if (held.size() > capacity) {
        // Past capacity, the channels held by all admitted entries must equal those held by
        // running ones. A channel found only on the left was opened by an entry that should have
        // been refused.
        EXPECT_EQ(held, channels_at(in, t, true)) << "a channel opened at " << t << " beyond the slots";
      }
    }
    for (const auto& x : items) {
      if (admitted.contains(x.id)) continue;
      bool blocked = false;
      // An empty or reversed entry has no instant to visit, so blocked stays false and refusing
      // such an entry fails the test.
      for (int64_t t = x.start; t < x.end && !blocked; ++t) {
        auto held = channels_at(in, t, false);
        blocked = !held.contains(x.channel_key) && held.size() >= capacity;
      }
      EXPECT_TRUE(blocked) << x.id << " was refused but fits";
    }
  }
}

TEST(ReleaseGapWarningsTest, Cases) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    int slots;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  // Ends from 991 to 1000 leave gaps of 9 down to 0 before the start at 1000, and each must warn.
  // The first two fixed rows hold the limits on either side: a gap of 10 and an overlap of 1 both
  // stay silent.
  for (int64_t end = 991; end <= 1000; ++end) {
    cases.push_back({"warned", {It("a", "A", 500, end), It("b", "B", 1000, 2000)}, 1, {"b"}});
  }
  // In the row with a third channel, A has ended by 1000, but counting it as still held gives A, C
  // and B on two slots, so b is warned. In the last row the gap is only 4, yet adding 10 to the
  // end of a would pass kMax, so the comparison must not overflow.
  const Case fixed[] = {
      {"ends 10 s before", {It("a", "A", 500, 990), It("b", "B", 1000, 2000)}, 1, {}},
      {"overlaps: no gap to wait for", {It("a", "A", 500, 1001), It("b", "B", 1000, 2000)}, 1, {}},
      {"same channel", {It("a", "A", 500, 995), It("b", "A", 1000, 2000)}, 1, {}},
      {"same channel while another channel overlaps: a conflict, not a gap",
       {It("a", "A", 500, 995), It("c", "C", 0, 5000), It("b", "A", 1000, 2000)},
       1,
       {}},
      {"two slots", {It("a", "A", 500, 995), It("b", "B", 1000, 2000)}, 2, {}},
      {"zero slots count as one", {It("a", "A", 500, 995), It("b", "B", 1000, 2000)}, 0, {"b"}},
      {"same id is not another entry", {It("b", "A", 500, 995), It("b", "B", 1000, 2000)}, 1, {}},
      {"an entry starting later does not count",
       {It("a", "A", 500, 995), It("c", "C", 1011, 3000), It("b", "B", 1000, 2000)},
       2,
       {}},
      {"two slots, a third channel still running",
       {It("a", "A", 500, 995), It("c", "C", 0, 5000), It("b", "B", 1000, 2000)},
       2,
       {"b"}},
      {"the released channel goes on in another entry",
       {It("a1", "A", 500, 995), It("a2", "A", 995, 3000), It("b", "B", 1000, 2000)},
       1,
       {"b"}},
      {"an empty entry needs no slot", {It("a", "A", 500, 995), It("b", "B", 1000, 1000)}, 1, {}},
      {"sorted by bytes", {It("z", "Z", 500, 995), It("b", "B", 1000, 2000), It("a", "A", 1000, 2000)}, 2, {"a", "b"}},
      {"extreme times", {It("a", "A", kMin, kMax - 5), It("b", "B", kMax - 1, kMax)}, 1, {"b"}},
  };
  cases.insert(cases.end(), std::begin(fixed), std::end(fixed));
  for (const auto& c : cases) {
    // The generated rows share one name, so the end of the first entry tells them apart. Each row
    // therefore needs at least one entry.
    EXPECT_EQ(ReleaseGapWarnings(c.items, c.slots), c.want) << c.name << " (a ends " << c.items[0].end << ")";
  }
}

}  // namespace
}  // namespace luram::sched
