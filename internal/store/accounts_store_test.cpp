/*
 * Checks how the store keeps accounts and channels, writing through its public methods and reading
 * back through them, or through raw SQL where the stored form matters. The fixture supplies the
 * store `s`, the context `ctx`, the clock `now` and the `Raw` and `RawText` helpers. Accounts go
 * in by a single call, while a channel push is a writer that must be filled and then committed. An
 * error value is true when something failed, so writes are wrapped in `ASSERT_FALSE`, while a
 * result is true when it holds a value. Two tests, on effective slots and the JSON forms, use no
 * stored rows.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/store/conns.h"
#include "internal/store/records_json.h"
#include "internal/store/store_fixture_test.h"

namespace luram::store {
namespace {

using namespace std::chrono_literals;

using AccountStoreTest = StoreFixture;
using ChannelStoreTest = StoreFixture;

// The password is a parameter so that a test can push the same id with other credentials. The slot
// count of 2 differs from the 4 that the probe tests store, which shows whose value survived.
store::Account Xtream(const std::string& id, const std::string& password = "secret") {
  store::Account a;
  a.id = id;
  a.kind = "xtream";
  a.name = "Provider " + id;
  a.creds.base = "http://provider.example";
  a.creds.username = "user";
  a.creds.password = password;
  a.max_slots = 2;
  return a;
}

store::Channel Chan(const std::string& key, const std::string& account, const std::string& name,
                    const std::string& epg = "") {
  store::Channel c;
  c.stable_key = key;
  c.account_id = account;
  c.stream_ref = "ref-" + key;
  c.name = name;
  c.epg_id = epg;
  return c;
}

// A failed read comes back as one made-up id holding the message, so the comparison in the calling
// test fails and prints the cause.
std::vector<std::string> AccountIDs(Store& s) {
  std::vector<std::string> ids;
  auto list = s.Accounts(base::Context());
  if (!list) return {"<error: " + list.error().Message() + ">"};
  for (const auto& a : *list) ids.push_back(a.id);
  return ids;
}

// Keeps the order of the list, so callers compare ranking as well as membership.
std::vector<std::string> Keys(const std::vector<store::Channel>& list) {
  std::vector<std::string> keys;
  for (const auto& c : list) keys.push_back(c.stable_key);
  return keys;
}

// Runs a whole push: begin, add each channel, commit. It returns void because the fatal gtest
// assertions need that, and such a failure leaves only this helper, not the test that called it.
void PushChannels(Store& s, const std::vector<store::Channel>& list, const std::string& gen = "g") {
  auto w = s.BeginChannelReplace(base::Context());
  ASSERT_TRUE(w) << w.error().Message();
  for (const auto& c : list) ASSERT_FALSE(w->Add(c)) << c.stable_key;
  ASSERT_FALSE(w->Commit(gen));
}

TEST_F(AccountStoreTest, PushDeletesOnlyThePushersUnusedAccounts) {
  const struct {
    const char* name;
    const char* setup;  // makes account A needed, or not
    bool a_kept;
  } cases[] = {
      {"unused", "", false},
      {"scheduled recording",
       "INSERT INTO recording(id, profile_id, channel_key, account_id, start_at, end_at, state, "
       "created_at, updated_at) VALUES('r', 'p', 'c', 'A', 0, 0, 'scheduled', 0, 0)",
       true},
      {"conflicting recording",
       "INSERT INTO recording(id, profile_id, channel_key, account_id, start_at, end_at, "
       "state, created_at, updated_at) VALUES('r', 'p', 'c', 'A', 0, 0, 'conflict', 0, 0)",
       true},
      {"finished recording",
       "INSERT INTO recording(id, profile_id, channel_key, account_id, start_at, end_at, state, "
       "created_at, updated_at) VALUES('r', 'p', 'c', 'A', 0, 0, 'done', 0, 0)",
       false},
      {"enabled rule on its channel",
       "INSERT INTO rule(id, profile_id, kind, channel_key, created_at) "
       "VALUES('u', 'p', 'series', 'ca', 0)",
       true},
      {"disabled rule on its channel",
       "INSERT INTO rule(id, profile_id, kind, channel_key, created_at, enabled) "
       "VALUES('u', 'p', 'series', 'ca', 0, 0)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so rows left by the previous case would otherwise decide
    // whether A is still needed.
    Raw("DELETE FROM account");
    Raw("DELETE FROM recording");
    Raw("DELETE FROM rule");
    // A and B come from different pushers. The later push by D1 lists only C, so A is up for
    // deletion while B, pushed by D2, must stay in every case.
    ASSERT_FALSE(s->ReplaceAccounts(ctx, {Xtream("A")}, "D1"));
    ASSERT_FALSE(s->ReplaceAccounts(ctx, {Xtream("B")}, "D2"));
    // The rule cases reach A only through this channel: the rule names `ca`, and `ca` belongs to
    // A. The recording cases name channel `c`, which is not pushed, so there the recording's own
    // account id has to protect A.
    PushChannels(*s, {Chan("ca", "A", "Chan A")});
    if (*c.setup) Raw(c.setup);
    ASSERT_FALSE(s->ReplaceAccounts(ctx, {Xtream("C")}, "D1"));
    std::vector<std::string> want =
        c.a_kept ? std::vector<std::string>{"A", "B", "C"} : std::vector<std::string>{"B", "C"};
    EXPECT_EQ(AccountIDs(*s), want);
  }
}

TEST_F(AccountStoreTest, PushFailsWhenAccountsInUseCannotBeTold) {
  ASSERT_FALSE(s->ReplaceAccounts(ctx, {Xtream("A")}, "D1"));
  Raw("INSERT INTO recording(id, profile_id, channel_key, account_id, start_at, end_at, state, created_at, "
      "updated_at) VALUES('r', 'p', 'c', 'A', 0, 0, 'scheduled', 0, 0)");
  // Without the rule table the in-use query cannot run. Deleting A as
  // unused would strand the scheduled recording.
  Raw("DROP TABLE rule");
  // The same pusher now leaves A out, which forces the in-use check to run. The whole push must
  // fail, so B may not appear either.
  auto err = s->ReplaceAccounts(ctx, {Xtream("B")}, "D1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "accounts in use: no such table: rule");
  EXPECT_EQ(AccountIDs(*s), (std::vector<std::string>{"A"})) << "nothing changed";
}

TEST_F(AccountStoreTest, ProbeResultsSurviveAPushWithTheSameCredentials) {
  ASSERT_FALSE(s->ReplaceAccounts(ctx, {Xtream("A")}, "D"));
  ASSERT_FALSE(s->SetProbedSlots(ctx, "A", 4, 99));

  const struct {
    const char* name;
    store::Account pushed;
    int64_t slots;
    const char* source;
    int64_t probed_at;
  } cases[] = {
      {"same credentials", Xtream("A"), 4, "user_info", 99},
      {"changed password", Xtream("A", "new"), 2, "default", 0},
  };
  for (const auto& c : cases) {
    // Puts the row back to the known state of 4 slots probed at 99. For the changed password, the
    // push then drops that result: the slots return to the pushed 2, the source to "default" and
    // the probe time to 0.
    ASSERT_FALSE(s->ReplaceAccounts(ctx, {Xtream("A")}, "D"));
    ASSERT_FALSE(s->SetProbedSlots(ctx, "A", 4, 99));
    ASSERT_FALSE(s->ReplaceAccounts(ctx, {c.pushed}, "D"));
    auto a = s->Account(ctx, "A");
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->max_slots, c.slots) << c.name;
    EXPECT_EQ(a->slots_source, c.source) << c.name;
    EXPECT_EQ(a->probed_at, c.probed_at) << c.name;
  }

  // A user's override wins over the probe; the probe time stays while the
  // credentials do.
  ASSERT_FALSE(s->ReplaceAccounts(ctx, {Xtream("A")}, "D"));
  // The last case left A with another password, so the push just above discarded the probe result,
  // and it has to be stored again before the override is tried.
  ASSERT_FALSE(s->SetProbedSlots(ctx, "A", 4, 99));
  store::Account over = Xtream("A");
  over.slots_source = "user_override";
  over.max_slots = 7;
  over.max_slots_override = 7;
  ASSERT_FALSE(s->ReplaceAccounts(ctx, {over}, "D"));
  auto a = s->Account(ctx, "A").value();
  EXPECT_EQ(a.max_slots, 7);
  EXPECT_EQ(a.slots_source, "user_override");
  EXPECT_EQ(a.probed_at, 99);
  // The probe still overwrites the slot count under an override, from 7 to 1; only the source is
  // left alone.
  ASSERT_FALSE(s->SetProbedSlots(ctx, "A", 0, 120));
  a = s->Account(ctx, "A").value();
  EXPECT_EQ(a.slots_source, "user_override") << "a probe never replaces the user's choice";
  EXPECT_EQ(a.max_slots, 1) << "a probe count below 1 is stored as 1";
  ASSERT_FALSE(s->MarkProbeAttempt(ctx, "A", 130));
  EXPECT_EQ(s->Account(ctx, "A")->probed_at, 130);
  EXPECT_EQ(s->Account(ctx, "A")->max_slots, 1);
}

TEST_F(AccountStoreTest, StoredFormAndReadBack) {
  store::Account a = Xtream("A");
  a.max_slots = 0;
  a.force_ipv4 = true;
  a.user_agent = "UA/1";
  // The values fill the fields by position, so their order must follow the declaration of the
  // credentials; the third is the password. Its last byte is not valid UTF-8.
  a.creds = {"b", "u", "p\xff", "portal", "00:1A:79:00:00:01", "MAG250", "Europe/Berlin", "http://u"};
  store::Account b = Xtream("B");
  b.mirrors = {"http://m1", "http://m2"};
  now = kStart + 5;
  // B is pushed first although A is expected first below, which shows that the list is ordered by
  // id and not by push order.
  ASSERT_FALSE(s->ReplaceAccounts(ctx, {b, a}, "dev"));

  // An account without mirrors stores NULL, not a sealed empty list.
  EXPECT_EQ(RawText("SELECT mirrors_enc FROM account WHERE id = 'A'"), "<null>");
  EXPECT_EQ(RawText("SELECT max_slots FROM account WHERE id = 'A'"), "1") << "0 is stored as 1";
  // SQLite's `instr` gives 0 when the text is not found, so the password does not stand readable
  // in the column.
  EXPECT_EQ(RawText("SELECT instr(creds_enc, 'secret') FROM account WHERE id = 'B'"), "0") << "sealed";

  auto list = s->Accounts(ctx).value();
  ASSERT_EQ(list.size(), 2u);
  store::Account want_a = a;
  want_a.max_slots = 1;
  // The three bytes are U+FFFD in UTF-8, the replacement character that takes the place of the
  // invalid byte.
  want_a.creds.password = "p\xEF\xBF\xBD";
  want_a.updated_at = kStart + 5;
  want_a.pushed_by = "dev";
  EXPECT_EQ(list[0], want_a);
  EXPECT_EQ(list[1].mirrors, b.mirrors);
  EXPECT_TRUE(base::Is(s->Account(ctx, "none").error(), ErrNotFound()));

  // Values that do not open read as empty; the account stays listed.
  Raw("UPDATE account SET creds_enc = ?, mirrors_enc = ? WHERE id = 'B'", Blob{"garbage"}, Blob{"garbage"});
  auto damaged = s->Account(ctx, "B").value();
  EXPECT_EQ(damaged.creds, Credentials{});
  EXPECT_TRUE(damaged.mirrors.empty());
}

TEST_F(AccountStoreTest, EffectiveSlots) {
  const struct {
    // A positive override wins even when it lowers the count, as 5 with override 1 gives 1. Zero
    // or a negative override falls back to the account's count, and the result never drops below
    // 1, as with -1 and -5.
    int64_t max_slots, override_slots, want;
  } cases[] = {{2, 3, 3}, {2, 0, 2}, {0, 0, 1}, {-1, -5, 1}, {5, 1, 1}};
  for (const auto& c : cases) {
    store::Account a;
    a.max_slots = c.max_slots;
    a.max_slots_override = c.override_slots;
    EXPECT_EQ(a.EffectiveSlots(), c.want) << c.max_slots << "/" << c.override_slots;
  }
}

TEST_F(ChannelStoreTest, PushKeepsChannelsThatPendingWorkNames) {
  PushChannels(*s, {Chan("c1", "A", "One"), Chan("c2", "A", "Two"), Chan("c3", "A", "Three")}, "gen-1");
  Raw("INSERT INTO recording(id, profile_id, channel_key, account_id, start_at, end_at, state, created_at, "
      "updated_at) VALUES('r', 'p', 'c1', 'A', 0, 0, 'recording', 0, 0)");
  Raw("INSERT INTO rule(id, profile_id, kind, channel_key, created_at) VALUES('u', 'p', 'series', 'c2', 0)");
  now = kStart + 50;
  PushChannels(*s, {Chan("c4", "A", "Four")}, "gen-2");
  // The names One, Two and Four contain the letter o, but Three does not. This search could not
  // reveal a leftover `c3`, so that key is looked up by itself below.
  EXPECT_EQ(Keys(s->SearchChannels(ctx, "o", 200).value()).size(), 3u);
  for (const char* key : {"c1", "c2", "c4"}) EXPECT_TRUE(s->Channel(ctx, key)) << key;
  EXPECT_TRUE(base::Is(s->Channel(ctx, "c3").error(), ErrNotFound()));
  auto meta = s->ChannelMeta(ctx).value();
  EXPECT_EQ(meta.generation, "gen-2");
  EXPECT_EQ(meta.count, 1) << "kept channels are not counted";
  EXPECT_EQ(RawText("SELECT pushed_at FROM channel_meta"), std::to_string(kStart + 50));
}

TEST_F(ChannelStoreTest, AbortLeavesTheTableAsItWas) {
  EXPECT_EQ(s->ChannelMeta(ctx)->generation, "");
  EXPECT_EQ(s->ChannelMeta(ctx)->count, 0);
  PushChannels(*s, {Chan("c1", "A", "One")}, "gen-1");
  {
    // Each writer lives in its own block. In the second one the end of the block is what rolls the
    // push back, so it must close before the reads that follow.
    auto w = s->BeginChannelReplace(ctx);
    ASSERT_TRUE(w);
    ASSERT_FALSE(w->Add(Chan("c2", "A", "Two")));
    w->Abort();
    EXPECT_TRUE(w->Add(Chan("c3", "A", "Three"))) << "ended";
  }
  {
    auto w = s->BeginChannelReplace(ctx);
    ASSERT_TRUE(w);
    ASSERT_FALSE(w->Add(Chan("c2", "A", "Two")));
    // Dropped without Commit: rolled back as well.
  }
  EXPECT_TRUE(s->Channel(ctx, "c1"));
  EXPECT_FALSE(s->Channel(ctx, "c2"));
  EXPECT_EQ(s->ChannelMeta(ctx)->generation, "gen-1");
}

TEST_F(ChannelStoreTest, WriterConnectionIsFreeOnceThePushEnds) {
  // The writer stays alive to the end of the test, so the later success shows that `Commit` itself
  // gives the connection back, without waiting for the destructor.
  auto w = s->BeginChannelReplace(ctx);
  ASSERT_TRUE(w);
  {
    // The short timeout turns a wait for the held connection into a quick failure instead of a
    // hang.
    auto [short_ctx, cancel] = base::WithTimeout(ctx, 20ms);
    EXPECT_FALSE(detail::Conns::W(*s, short_ctx)) << "held by the push";
    cancel();
  }
  ASSERT_FALSE(w->Commit("g"));
  auto [short_ctx, cancel] = base::WithTimeout(ctx, 2s);
  EXPECT_TRUE(detail::Conns::W(*s, short_ctx)) << "the committed writer still held the connection";
  cancel();
}

TEST_F(ChannelStoreTest, StoredColumnsAndWhatReadsFill) {
  store::Channel c = Chan("k", "A", "Ça va HD!", "epg.1");
  c.logo_url = "http://logo";
  c.category = "News";
  c.country = "FR";
  c.favorite = true;
  c.folder_ids = {"f1", "f2"};
  ASSERT_FALSE(s->UpsertChannel(ctx, c));
  // The folded name loses accent, case and punctuation: "Ça va HD!" becomes "ca va hd". The folder
  // ids are joined with commas.
  EXPECT_EQ(RawText("SELECT name_fold || '|' || favorite || '|' || folder_ids FROM channel"), "ca va hd|1|f1,f2");
  store::Channel want = c;
  want.favorite = false;
  want.folder_ids.clear();
  EXPECT_EQ(s->Channel(ctx, "k").value(), want) << "favourite and folders are never read back";
}

TEST_F(ChannelStoreTest, ChannelJSONForms) {
  store::Channel c = Chan("k", "A", "Name");
  // Empty optional fields and a false favourite are left out of the JSON altogether.
  EXPECT_EQ(ChannelJSON(c), R"({"stableKey":"k","accountId":"A","streamRef":"ref-k","name":"Name"})");
  c.logo_url = "l";
  c.category = "c";
  c.country = "DE";
  c.epg_id = "e";
  c.favorite = true;
  c.folder_ids = {"f"};
  std::string full =
      R"({"stableKey":"k","accountId":"A","streamRef":"ref-k","name":"Name","logoURL":"l","category":"c",)"
      R"("country":"DE","epgId":"e","favorite":true,"folderIds":["f"]})";
  EXPECT_EQ(ChannelJSON(c), full);
  EXPECT_EQ(ParseChannel(full).value(), c);
  // A null counts as an absent field and unknown keys are skipped. A wrong type, a top level that
  // is not an object, or cut-off text fails the parse.
  EXPECT_EQ(ParseChannel(R"({"stableKey":"k","epgId":null,"extra":1})")->stable_key, "k");
  for (const char* bad : {R"({"name":5})", R"({"favorite":"yes"})", R"({"folderIds":[1]})", "[]", "{"}) {
    EXPECT_FALSE(ParseChannel(bad)) << bad;
  }
}

TEST_F(ChannelStoreTest, SearchRanksExactThenPrefixThenShorter) {
  PushChannels(*s, {Chan("contains", "A", "The BBC Show"), Chan("prefix-long", "A", "BBC One HD"),
                    Chan("prefix-short", "A", "BBC One"), Chan("exact", "A", "BBC!"), Chan("other", "A", "ZDF")});
  // "BBC!" folds to exactly "bbc" and leads. "BBC One" and "BBC One HD" both start with the query,
  // so the shorter goes first, and the name with it in the middle comes last.
  EXPECT_EQ(Keys(s->SearchChannels(ctx, "bbc", 0).value()),
            (std::vector<std::string>{"exact", "prefix-short", "prefix-long", "contains"}));
  // Outer spaces are dropped and the inner run counts as one space, so this searches for "bbc
  // one".
  EXPECT_EQ(Keys(s->SearchChannels(ctx, "  BBC  one ", 0).value()),
            (std::vector<std::string>{"prefix-short", "prefix-long"}));
  // None of these holds a letter or digit to search for. They must find nothing, though a
  // substring search for empty text would match every channel.
  for (const char* nothing : {"", "   ", "%", "_", "!?\\", "\xff\xfe"}) {
    auto got = s->SearchChannels(ctx, nothing, 10);
    ASSERT_TRUE(got) << nothing;
    EXPECT_TRUE(got->empty()) << nothing;
  }
  auto mixed = s->SearchChannels(ctx, "bbc\xff", 10);
  ASSERT_TRUE(mixed) << "invalid UTF-8 in a search is no error";
  EXPECT_EQ(mixed->size(), 4u);
}

TEST_F(ChannelStoreTest, SearchLimit) {
  std::vector<store::Channel> many;
  // 250 matches exceed the largest limit, so the size of each result comes from the limit and not
  // from the data.
  for (int i = 0; i < 250; ++i) many.push_back(Chan(fmt::format("k{:03}", i), "A", fmt::format("Sport {}", i)));
  PushChannels(*s, many);
  // A limit out of range falls back to 20 and is not clamped: 200 gives 200, but 201 gives 20.
  const struct {
    int64_t limit;
    size_t want;
  } cases[] = {{0, 20}, {-3, 20}, {1, 1}, {200, 200}, {201, 20}, {500, 20}};
  for (const auto& c : cases) {
    EXPECT_EQ(s->SearchChannels(ctx, "sport", c.limit)->size(), c.want) << c.limit;
  }
}

TEST_F(ChannelStoreTest, FallbackCandidates) {
  PushChannels(
      *s, {Chan("a-bbc", "A", "BBC One", "bbc1"), Chan("b-bbc", "B", "UK: BBC One HD", "bbc1.uk"),
           Chan("c-bbc", "C", "BBC One", "bbc1"), Chan("b-100", "B", "100 Sport", ""), Chan("c-bxc", "C", "BXC", "")});
  // The guide id must match in full, so "bbc1" does not find "bbc1.uk". The wildcard cases have
  // bait in the data: an unescaped "10%" would match "100 Sport", and "b_c" would match "BXC". A
  // channel that fits both by id and by name, like `a-bbc`, is listed once.
  const struct {
    const char* name;
    const char* exclude;
    const char* epg;
    const char* base;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing to match on", "A", "", "", {}},
      {"by guide id, other accounts only", "A", "bbc1", "", {"c-bbc"}},
      {"by base name", "A", "", "bbc one", {"b-bbc", "c-bbc"}},
      {"guide id or base name", "C", "bbc1", "bbc one", {"a-bbc", "b-bbc"}},
      {"percent is literal", "A", "", "10%", {}},
      {"underscore is literal", "A", "", "b_c", {}},
      {"backslash is literal", "A", "", "b\\", {}},
      {"quotes are plain text", "A", "", "' OR 1=1 --", {}},
      {"invalid UTF-8", "A", "\xff", "\xfe", {}},
  };
  for (const auto& c : cases) {
    auto got = s->FallbackCandidates(ctx, c.exclude, c.epg, c.base);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(Keys(*got), c.want) << c.name;
  }
}

TEST_F(ChannelStoreTest, FallbackCandidatesAreCapped) {
  std::vector<store::Channel> many;
  // One channel more than the cap of 500, all in an account that is not excluded and all with the
  // wanted guide id.
  for (int i = 0; i < 501; ++i) many.push_back(Chan(fmt::format("k{:03}", i), "B", "Same", "epg"));
  PushChannels(*s, many);
  EXPECT_EQ(s->FallbackCandidates(ctx, "A", "epg", "")->size(), 500u);
}

TEST_F(ChannelStoreTest, NamesInChunksAndGuideIds) {
  std::vector<store::Channel> list;
  std::vector<std::string> keys;
  for (int i = 0; i < 900; ++i) {
    // Every third channel gets a guide id, 300 of 900, split evenly by parity: 150 with "e0" and
    // 150 with "e1".
    list.push_back(Chan(fmt::format("k{}", i), "A", fmt::format("Name {}", i), i % 3 ? "" : fmt::format("e{}", i % 2)));
    keys.push_back(fmt::format("k{}", i));
  }
  PushChannels(*s, list);
  // One repeated and one unknown key make 902 requests, yet the map holds 900 names: the repeat
  // collapses and the unknown key is left out without an error.
  keys.push_back("k5");
  keys.push_back("unknown");
  auto names = s->ChannelNames(ctx, keys);
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(names->size(), 900u);
  EXPECT_EQ(names->at("k899"), "Name 899");
  EXPECT_FALSE(names->count("unknown"));
  EXPECT_TRUE(s->ChannelNames(ctx, {})->empty());

  EXPECT_EQ(s->EPGIDSet(ctx).value(), (StringSet{"e0", "e1"}));
  auto by_epg = s->ChannelsByEPG(ctx, "e1").value();
  EXPECT_EQ(by_epg.size(), 150u);
  // The order is that of text, not of numbers, because these keys have no leading zeros: "k105"
  // sorts before "k15".
  EXPECT_TRUE(std::is_sorted(by_epg.begin(), by_epg.end(),
                             [](const auto& a, const auto& b) { return a.stable_key < b.stable_key; }));
}

}  // namespace
}  // namespace luram::store
