/*
 * Checks how the recorder shares an account's slots among planned recordings whose times overlap.
 * The tests stock a store, run Reallocate, and read the outcome back from the rows and the logged
 * events. Resolve takes the id of a group that ConflictGroups reported, changes priorities and
 * lets the slots be shared out again, while PreviewWithFallback answers the same question for a
 * row that is not stored. A group id is derived from the account and the member ids, so it stays
 * the same as long as the same rows compete.
 */
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "internal/recorder/recorder_fixture_test.h"
#include "internal/recorder/recorder_internal.h"
#include "internal/recorder/recording_json.h"
#include "internal/sched/sched.h"

namespace luram::recorder {
namespace {

struct Acc {
  std::string id;
  // How many different channels the account can stream at once; overlapping rows on one channel
  // count once.
  int slots;
  std::string name;
};
struct Ch {
  // Channels of two accounts can stand in for each other when epg matches; with epg empty, the
  // name has to provide the match.
  std::string key, account, name, epg;
};
struct Planned {
  std::string id, channel, account;
  int64_t start, end;  // from the test's now
  std::string state = "scheduled";
  // The higher value gets the slot first, but it does not take one from a running row.
  int64_t priority = 0;
  // 0 means unset: Put stores 1 instead, so rows that leave it out tie on creation time.
  int64_t created = 0;
};
// Where a row should end up.
struct Want {
  // The account and channel differ from the planned ones when the row was moved to a fallback.
  std::string id, state, account, channel;
};

// Rows are inserted through the store and not planned by the recorder, so a case can start from
// any state, such as a row already recording or in conflict.
class PlannerTest : public RecorderTest {
 protected:
  // Stores the accounts, channels and planned rows of one case.
  void Stock(const std::vector<Acc>& accs, const std::vector<Ch>& chans, const std::vector<Planned>& rows) {
    for (const auto& a : accs) AddAccount(a.id, a.slots, a.name);
    for (const auto& c : chans) AddChannel(c.key, c.account, c.name, c.epg);
    for (const auto& r : rows) Put(r);
  }
  store::Recording Put(const Planned& row) {
    store::Recording r;
    r.id = row.id;
    r.profile_id = "p";
    r.channel_key = row.channel;
    r.account_id = row.account;
    r.title = "Show " + row.id;
    // kT0 is 1700000000, so an offset of 150 is stored as 1700000150; a negative offset gives a
    // row that has already begun.
    r.start_at = kT0 + row.start;
    r.end_at = kT0 + row.end;
    r.state = row.state;
    r.priority = row.priority;
    r.created_at = row.created ? row.created : 1;
    // InsertRecording returns an error that tests false on success, hence EXPECT_FALSE.
    EXPECT_FALSE(store_->InsertRecording(base::Context(), r));
    return r;
  }
  // Keeps the order of the list, so comparing the result checks the order as well as the members.
  std::vector<std::string> Ids(const std::vector<RecordingJSON>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.id);
    return out;
  }
  static std::string Dump(const auto& v) {
    // ordered_json keeps the keys in the order they were written, where plain json would sort
    // them; the tests compare the text itself, field order included.
    nlohmann::ordered_json j = v;
    return j.dump();
  }
};

TEST(GroupIDTest, FirstHalfOfTheSHA1OfAccountAndMembers) {
  struct Case {
    std::string account;
    std::vector<std::string> ids;
    std::string want;
  };
  // The hashed text is the account followed directly by the ids joined with commas. The id keeps
  // 16 hex digits, which is 8 of the digest's 20 bytes.
  for (const Case& c : {Case{"a", {"r1", "r2"}, "5bd4fd20828ad529"}, Case{"a", {"r1"}, "4542b977ef53c20d"},
                        Case{"acc-1", {"x", "y", "z"}, "cc6f0ae85e8dbb93"}, Case{"", {}, "da39a3ee5e6b4b0d"}}) {
    EXPECT_EQ(GroupID(c.account, c.ids), c.want) << c.account;
  }
}

TEST_F(PlannerTest, ReallocateDecidesSlotsAndFallbacks) {
  struct Case {
    const char* name;
    std::vector<Acc> accounts;
    std::vector<Ch> channels;
    std::vector<Planned> rows;
    // Need not list every row; those left out are not checked.
    std::vector<Want> want;
    // Ids in the order they are announced. A row that was already in conflict before the pass and
    // stays there is not expected here.
    std::vector<std::string> conflict_events;
  };
  // Together the cases fix the ranking: running rows first, then higher priority, then earlier
  // creation. Start time does not decide: in the last case "late" starts at 100 and "early" at
  // 150, yet "early" keeps the slot because it was created at 3 and not 7.
  const std::vector<Case> cases = {
      {"one channel takes one slot however many rows record it",
       {{"a", 1, "A"}},
       {{"k1", "a", "One", ""}},
       {{"r1", "k1", "a", 100, 200}, {"r2", "k1", "a", 150, 300}},
       {{"r1", "scheduled", "a", "k1"}, {"r2", "scheduled", "a", "k1"}},
       {}},
      {"a running row keeps its slot against a higher priority",
       {{"a", 1, "A"}},
       {{"k1", "a", "One", ""}, {"k2", "a", "Two", ""}},
       {{"r1", "k1", "a", -100, 200, "recording"}, {"r2", "k2", "a", 0, 100, "scheduled", 5}},
       {{"r1", "recording", "a", "k1"}, {"r2", "conflict", "a", "k2"}},
       {"r2"}},
      // A probe lowered the account to one slot under two running channels:
      // another recording of a running channel shares its stream.
      {"a running channel is shared on an overloaded account",
       {{"a", 1, "A"}},
       {{"k1", "a", "One", ""}, {"k2", "a", "Two", ""}, {"k3", "a", "Three", ""}},
       {{"r1", "k1", "a", -100, 200, "recording"},
        {"r2", "k2", "a", -100, 200, "recording"},
        {"r3", "k1", "a", 50, 150},
        {"r4", "k3", "a", 50, 150}},
       {{"r3", "scheduled", "a", "k1"}, {"r4", "conflict", "a", "k3"}},
       {"r4"}},
      {"a conflict that fits again is scheduled silently; a past row is left to the step",
       {{"a", 2, "A"}},
       {{"k1", "a", "One", ""}, {"k2", "a", "Two", ""}, {"k3", "a", "Three", ""}},
       {{"r1", "k1", "a", 100, 200, "conflict"},
        {"r2", "k2", "a", -300, -100, "conflict"},
        {"r3", "k3", "a", -300, 0, "scheduled"}},
       {{"r1", "scheduled", "a", "k1"}, {"r2", "conflict", "a", "k2"}, {"r3", "scheduled", "a", "k3"}},
       {}},
      // b's FHD channel would take r2 only at the cost of y, which is
      // placed there: the HD channel of c takes it; d's SD is never needed.
      {"the best candidate that costs no placed row its slot",
       {{"a", 1, "Main"}, {"b", 1, "B"}, {"c", 1, "C"}, {"d", 1, "D"}},
       {{"k1", "a", "One", ""},
        {"k2", "a", "Sport", "sport"},
        {"b2", "b", "Sport FHD", "sport"},
        {"b9", "b", "Nine", ""},
        {"c2", "c", "Sport HD", "sport"},
        {"d2", "d", "Sport SD", "sport"}},
       {{"r1", "k1", "a", 100, 200, "scheduled", 9},
        {"r2", "k2", "a", 100, 200, "scheduled", 5},
        {"y", "b9", "b", 150, 250}},
       {{"r1", "scheduled", "a", "k1"}, {"r2", "scheduled", "c", "c2"}, {"y", "scheduled", "b", "b9"}},
       {}},
      {"two rows compete for one fallback account: the first by priority moves",
       {{"a", 1, "Main"}, {"b", 1, "B"}},
       {{"k1", "a", "News", "news"},
        {"k2", "a", "Film", "film"},
        {"k3", "a", "Docs", ""},
        {"b1", "b", "News", "news"},
        {"b2", "b", "Film", "film"}},
       {{"r0", "k3", "a", 100, 200, "scheduled", 9},
        {"r1", "k1", "a", 100, 200, "scheduled", 1, 5},
        {"r2", "k2", "a", 100, 200, "scheduled", 2, 9}},
       {{"r0", "scheduled", "a", "k3"}, {"r2", "scheduled", "b", "b2"}, {"r1", "conflict", "a", "k1"}},
       {"r1"}},
      {"a channel with neither guide id nor base name has no candidate",
       {{"a", 1, "Main"}, {"b", 1, "B"}},
       {{"k0", "a", "Zero", ""}, {"k1", "a", "HD", ""}, {"b1", "b", "HD", ""}},
       {{"r0", "k0", "a", 100, 200, "scheduled", 0, 1}, {"r1", "k1", "a", 100, 200, "scheduled", 0, 2}},
       {{"r0", "scheduled", "a", "k0"}, {"r1", "conflict", "a", "k1"}},
       {"r1"}},
      {"equal rows: the one created first keeps the slot",
       {{"a", 1, "A"}},
       {{"k1", "a", "One", ""}, {"k2", "a", "Two", ""}},
       {{"late", "k1", "a", 100, 200, "scheduled", 0, 7}, {"early", "k2", "a", 150, 250, "scheduled", 0, 3}},
       {{"early", "scheduled", "a", "k2"}, {"late", "conflict", "a", "k1"}},
       {"late"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case serves as a distinct name; the subtraction works only because c is a
    // reference into cases, not a copy.
    Fresh(std::to_string(&c - cases.data()));
    Stock(c.accounts, c.channels, c.rows);
    // Only events logged after this point are compared, so anything logged earlier cannot disturb
    // the case.
    const size_t events_before = log_.Of("conflict").size();
    rec_->Reallocate(base::Context());
    for (const Want& w : c.want) {
      store::Recording r = Row(w.id);
      EXPECT_EQ(r.state, w.state) << w.id;
      EXPECT_EQ(r.account_id, w.account) << w.id;
      EXPECT_EQ(r.channel_key, w.channel) << w.id;
    }
    std::vector<std::string> events;
    auto all = log_.Of("conflict");
    for (size_t i = events_before; i < all.size(); i++) {
      // The logged text ends in a space and one more word after the JSON. Cutting at the last
      // space leaves spaces inside the JSON untouched.
      auto j = nlohmann::json::parse(all[i].text.substr(0, all[i].text.rfind(' ')));
      events.push_back(j["id"]);
    }
    EXPECT_EQ(events, c.conflict_events);
    // A second pass changes nothing and announces nothing again.
    rec_->Reallocate(base::Context());
    EXPECT_EQ(log_.Of("conflict").size(), all.size());
  }
}

TEST_F(PlannerTest, ConflictGroupIsResolvedAndAFallbackMovesTheLoser) {
  AddAccount("a", 1, "Main");
  AddChannel("k1", "a", "One");
  AddChannel("k2", "a", "Two");
  // r1 and r2 overlap from 150 to 200 on one slot with equal priority, so r1 wins by its creation
  // time, 10 against 20.
  Put({"r1", "k1", "a", 100, 200, "scheduled", 0, 10});
  Put({"r2", "k2", "a", 150, 300, "scheduled", 0, 20});
  Make(MakeConfig());
  rec_->Reallocate(base::Context());
  EXPECT_EQ(Row("r1").state, "scheduled");
  EXPECT_EQ(Row("r2").state, "conflict");

  auto groups = rec_->ConflictGroups(base::Context());
  ASSERT_EQ(groups.size(), 1u);
  const ConflictGroup& g = groups[0];
  EXPECT_EQ(g.id, "5bd4fd20828ad529");  // SHA-1 of "ar1,r2"
  std::string json = Dump(g);
  // The window is the overlap and not the whole span: the later start, 150, to the earlier end,
  // 200, each added to kT0.
  EXPECT_TRUE(json.starts_with(R"({"id":"5bd4fd20828ad529","accountId":"a","accountName":"Main",)"
                               R"("from":1700000150,"to":1700000200,"availableSlots":1,"recordings":[{"id":"r1",)"))
      << json;
  // The group holds the row that has the slot as well as the one that lost it.
  EXPECT_EQ(Ids(g.recordings), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(g.recordings[1].channel_name, "Two");
  EXPECT_EQ(g.recordings[1].state, "conflict");

  // An id that matches no current group is an error.
  auto missing = rec_->Resolve(base::Context(), "0000000000000000", {"r2"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "conflict group not found");

  // Keeping r2 lifts it one above the group's highest priority, from 0 to 1, while r1 stays at 0;
  // the new pass then gives r2 the slot. The returned group already shows the new states.
  auto settled = rec_->Resolve(base::Context(), g.id, {"r2"});
  ASSERT_TRUE(settled) << settled.error().Message();
  EXPECT_EQ(settled->id, g.id);
  EXPECT_EQ(Ids(settled->recordings), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(settled->recordings[0].state, "conflict");
  EXPECT_EQ(settled->recordings[1].state, "scheduled");
  EXPECT_EQ(Row("r2").priority, 1);
  EXPECT_EQ(Row("r1").priority, 0);
  EXPECT_TRUE(log_.Has("conflict", "\"id\":\"r1\""));
  // An empty keep list saves no priority above the highest and only
  // reallocates.
  auto again = rec_->ConflictGroups(base::Context());
  // Resolving does not dissolve the group: both rows still overlap on a single slot, only the
  // loser has changed.
  ASSERT_EQ(again.size(), 1u);
  ASSERT_TRUE(rec_->Resolve(base::Context(), again[0].id, {}));
  EXPECT_EQ(Row("r2").priority, 1);
  EXPECT_EQ(Row("r1").priority, 0);
  EXPECT_EQ(Row("r1").state, "conflict");

  // Another account carries the loser's channel: it moves there.
  AddAccount("b", 1, "Backup");
  AddChannel("b1", "b", "One HD");
  rec_->Reallocate(base::Context());
  store::Recording moved = Row("r1");
  EXPECT_EQ(moved.state, "scheduled");
  EXPECT_EQ(moved.account_id, "b");
  EXPECT_EQ(moved.channel_key, "b1");
  ASSERT_EQ(moved.incidents.size(), 1u);
  EXPECT_EQ(moved.incidents[0].kind, "account_fallback");
  // The incident uses the display names of account and channel, while the log line below uses
  // their ids.
  EXPECT_EQ(moved.incidents[0].detail, "account Main saturated: recording on Backup (One HD)");
  EXPECT_EQ(moved.incidents[0].at, kT0);
  // A move to another account is noted as an incident but does not count as a failure.
  EXPECT_FALSE(FailureOf(moved));
  EXPECT_TRUE(log_.Has("log", "account fallback: r1 moved from a to b (b1)"));
  EXPECT_TRUE(rec_->ConflictGroups(base::Context()).empty());
}

TEST_F(PlannerTest, PreviewShowsGroupsWarningsAndTheMoveWithoutSaving) {
  struct Case {
    const char* name;
    bool backup;  // an account that carries the channel
    std::vector<std::string> group_members;
    std::vector<std::string> warnings;
    // The expected move as JSON text; empty when no move is proposed.
    std::string fallback;
  };
  const Case cases[] = {
      {"no other account: a group that holds the preview", false, {"preview", "x"}, {}, ""},
      // On b the recording starts 5 s after y ends on another channel, and
      // b's one slot is freed only 10 s after y's end.
      {"moved next to a release gap",
       true,
       {},
       {"fallback", "slot_release_gap"},
       R"({"channelKey":"b2","channelName":"Sport","accountId":"b","accountName":"Backup",)"
       R"("fromAccountId":"a","fromAccountName":"Main"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(std::to_string(&c - cases));
    // x holds a's only slot from 500 to 2000, so the previewed row, 1000 to 2000 on another
    // channel, cannot fit on a.
    Stock({{"a", 1, "Main"}}, {{"k1", "a", "One", ""}, {"k2", "a", "Sport", "sport"}}, {{"x", "k1", "a", 500, 2000}});
    if (c.backup) {
      Stock({{"b", 1, "Backup"}}, {{"b2", "b", "Sport", "sport"}, {"b9", "b", "Other", ""}},
            {{"y", "b9", "b", 0, 995}});
    }
    store::Recording rec;
    rec.profile_id = "p";
    rec.channel_key = "k2";
    rec.account_id = "a";
    rec.start_at = kT0 + 1000;
    rec.end_at = kT0 + 2000;
    rec.state = "scheduled";
    Preview p = rec_->PreviewWithFallback(base::Context(), rec);
    // The call fills in the caller's row: a placeholder id, and now as creation time, which ranks
    // it behind x, stored with 1.
    EXPECT_EQ(rec.id, "preview");
    EXPECT_EQ(rec.created_at, kT0);
    if (c.group_members.empty()) {
      EXPECT_TRUE(p.groups.empty());
    } else {
      ASSERT_EQ(p.groups.size(), 1u);
      // The preview is listed before x although x starts earlier, so members are not ordered by
      // start time.
      EXPECT_EQ(Ids(p.groups[0].recordings), c.group_members);
    }
    EXPECT_EQ(p.warnings, c.warnings);
    EXPECT_EQ(p.fallback ? Dump(*p.fallback) : "", c.fallback);
    // Nothing was saved: the stored rows are as they were.
    EXPECT_EQ(store_->ListRecordings(base::Context(), {})->size(), c.backup ? 2u : 1u);
    EXPECT_EQ(Row("x").state, "scheduled");
    EXPECT_TRUE(Row("x").incidents.empty());
  }
}

TEST_F(PlannerTest, ResolvingAtTheHighestPriorityStillRanksTheKeptFirst) {
  // One above this value would overflow, so the kept row cannot simply be raised past the highest.
  constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
  AddAccount("a", 1, "Main");
  AddChannel("k1", "a", "One");
  AddChannel("k2", "a", "Two");
  Put({"r1", "k1", "a", 100, 200, "scheduled", kTop, 10});
  Put({"r2", "k2", "a", 150, 300, "scheduled", 0, 20});
  Make(MakeConfig());
  rec_->Reallocate(base::Context());
  // Makes sure r2 really starts as the loser; otherwise the result after Resolve would prove
  // nothing.
  ASSERT_EQ(Row("r2").state, "conflict");
  auto groups = rec_->ConflictGroups(base::Context());
  ASSERT_EQ(groups.size(), 1u);
  auto settled = rec_->Resolve(base::Context(), groups[0].id, {"r2"});
  ASSERT_TRUE(settled) << settled.error().Message();
  // The kept row stops at the maximum and the other is lowered by one, which keeps r2 strictly
  // ahead. A tie at the maximum would fall to creation time, and r1, with 10 against 20, would win
  // again.
  EXPECT_EQ(Row("r2").priority, kTop);
  EXPECT_EQ(Row("r1").priority, kTop - 1);
  EXPECT_EQ(Row("r2").state, "scheduled");
  EXPECT_EQ(Row("r1").state, "conflict");
}

}  // namespace
}  // namespace luram::recorder
