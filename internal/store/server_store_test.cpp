/*
 * Runs the store's server row, device, setting and command log calls against a database and checks
 * both what they return and what the tables then hold. The four suite names are aliases of one
 * fixture, which supplies the store `s`, the context `ctx`, the clock `now` and the Raw and
 * RawText helpers that go round the store's own calls. Tests move `now` by hand, so stored times
 * can be compared exactly. A base::Error is true when it holds a failure, so ASSERT_FALSE around a
 * write means it succeeded, while a Result is true when it holds a value. The migration test
 * stands apart and opens its own stores on a temporary directory.
 */
#include <gtest/gtest.h>

#include "internal/store/records_json.h"
#include "internal/store/store_fixture_test.h"

namespace luram::store {
namespace {

using namespace std::chrono_literals;

using ServerRowTest = StoreFixture;
using DeviceTest = StoreFixture;
using SettingsTest = StoreFixture;
using CommandLogTest = StoreFixture;

TEST_F(ServerRowTest, IdentityIsMadeOnceAndKeepsItsName) {
  auto first = s->Identity(ctx, "Living room");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->sid.size(), 36u);
  EXPECT_EQ(first->name, "Living room");
  EXPECT_EQ(first->created_at, kStart);
  EXPECT_EQ(first->pairing_window_until, 0);
  EXPECT_EQ(first->pairing_secret_enc, "");

  // With the clock moved, a row made afresh would carry kStart + 100, so the unchanged created_at
  // shows that the first row was read back.
  now += 100;
  auto second = s->Identity(ctx, "Another name");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sid, first->sid);
  EXPECT_EQ(second->name, "Living room");
  EXPECT_EQ(second->created_at, kStart);

  // The setters change the existing row. The name passed to Identity counts only when the row is
  // made, so the third call must return "Den".
  ASSERT_FALSE(s->SetServerName(ctx, "Den"));
  ASSERT_FALSE(s->SetPairingWindow(ctx, kStart + 1800));
  auto third = s->Identity(ctx, "ignored");
  EXPECT_EQ(third->name, "Den");
  EXPECT_EQ(third->pairing_window_until, kStart + 1800);
}

TEST_F(ServerRowTest, PairingSecretIsSealedAndMayBeAbsent) {
  auto missing = s->PairingSecret(ctx);
  ASSERT_FALSE(missing) << "no server row yet";
  // A missing server row must give some other error than ErrNotFound; a row without a secret is no
  // error at all.
  EXPECT_FALSE(base::Is(missing.error(), ErrNotFound()));

  ASSERT_TRUE(s->Identity(ctx, "n"));
  EXPECT_EQ(s->PairingSecret(ctx).value(), "") << "none stored yet";

  std::string secret(32, '\x07');
  // A zero byte inside the secret catches any step that treats it as a C string and would cut it
  // to three bytes.
  secret[3] = '\0';
  ASSERT_FALSE(s->SetPairingSecret(ctx, secret));
  EXPECT_EQ(s->PairingSecret(ctx).value(), secret);
  auto row = s->Identity(ctx, "n");
  // Sealing adds 28 bytes, so the 32-byte secret is stored as 60.
  EXPECT_EQ(row->pairing_secret_enc.size(), secret.size() + 28);
  EXPECT_EQ(row->pairing_secret_enc.find(secret), std::string::npos) << "never stored in clear";

  ASSERT_FALSE(s->SetPairingSecret(ctx, ""));
  EXPECT_EQ(RawText("SELECT pairing_secret_enc FROM server"), "<null>");
  EXPECT_EQ(s->PairingSecret(ctx).value(), "");

  // Forty bytes exceed the 28 that sealing adds, so the value is long enough to reach the
  // authentication step and fail there. Blob only views the temporary string, which lives until
  // Raw returns.
  Raw("UPDATE server SET pairing_secret_enc = ?", Blob{std::string(40, 'x')});
  auto damaged = s->PairingSecret(ctx);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Message(), "cipher: message authentication failed");
}

// Builds a device whose other fields follow from its arguments: id "d1" paired at 10 is named
// "Phone d1" and last seen at 15. The name is read from d.id because the parameter `id` has been
// moved from by then.
Device MakeDevice(std::string id, int64_t paired_at, std::string icloud = "") {
  Device d;
  d.id = std::move(id);
  d.name = "Phone " + d.id;
  d.platform = "ios";
  d.icloud_user_hash = std::move(icloud);
  d.paired_at = paired_at;
  d.last_seen = paired_at + 5;
  d.via = "window";
  return d;
}

std::string Token(char c) { return std::string(32, c); }

TEST_F(DeviceTest, PairRevokeAndPairAgain) {
  // The count is kept between device writes: each kind of write below is
  // followed by a look at it.
  EXPECT_EQ(s->ActiveDeviceCount(ctx).value(), 0);
  // The device with the later pairing time goes in first, so the order checked below cannot come
  // from insertion order.
  ASSERT_FALSE(s->UpsertDevice(ctx, MakeDevice("d2", 20), Token('b')));
  EXPECT_EQ(s->ActiveDeviceCount(ctx).value(), 1);
  ASSERT_FALSE(s->UpsertDevice(ctx, MakeDevice("d1", 10, "hash-1"), Token('a')));

  auto found = s->DeviceByToken(ctx, Token('a'));
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, MakeDevice("d1", 10, "hash-1"));
  EXPECT_TRUE(base::Is(s->DeviceByToken(ctx, Token('z')).error(), ErrNotFound()));
  EXPECT_EQ(s->ActiveDeviceCount(ctx).value(), 2);

  // The result tells whether an active device was revoked by this call; a repeat or an unknown id
  // gives false, not an error, and must leave the count alone.
  EXPECT_TRUE(s->RevokeDevice(ctx, "d1").value());
  EXPECT_FALSE(s->RevokeDevice(ctx, "d1").value()) << "already revoked";
  EXPECT_FALSE(s->RevokeDevice(ctx, "unknown").value());
  EXPECT_TRUE(base::Is(s->DeviceByToken(ctx, Token('a')).error(), ErrNotFound()));
  EXPECT_EQ(s->ActiveDeviceCount(ctx).value(), 1);

  auto active = s->Devices(ctx, false).value();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].id, "d2");
  auto all = s->Devices(ctx, true).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "d1") << "ordered by pairing time";
  EXPECT_TRUE(all[0].revoked);
  // The exact text also fixes what is left out: the iCloud hash does not appear, and "revoked" is
  // written only when true, as the second device shows.
  EXPECT_EQ(
      DeviceJSON(all[0]),
      R"({"id":"d1","name":"Phone d1","platform":"ios","pairedAt":10,"lastSeen":15,"revoked":true,"via":"window"})");
  EXPECT_EQ(DeviceJSON(all[1]),
            R"({"id":"d2","name":"Phone d2","platform":"ios","pairedAt":20,"lastSeen":25,"via":"window"})");

  // Pairing again with a new token and no iCloud hash: active again, the
  // stored hash stays.
  Device again = MakeDevice("d1", 30);
  again.via = "inherit";
  again.name = "Renamed";
  ASSERT_FALSE(s->UpsertDevice(ctx, again, Token('c')));
  auto back = s->DeviceByToken(ctx, Token('c'));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->revoked);
  EXPECT_EQ(back->name, "Renamed");
  EXPECT_EQ(back->via, "inherit");
  EXPECT_EQ(back->paired_at, 30);
  EXPECT_EQ(back->icloud_user_hash, "hash-1");
  EXPECT_TRUE(base::Is(s->DeviceByToken(ctx, Token('a')).error(), ErrNotFound())) << "the old token is gone";
  EXPECT_EQ(s->ActiveDeviceCount(ctx).value(), 2) << "a revoked device paired again";

  // The device may present the token it already holds without a conflict, and a hash that is given
  // replaces the stored one.
  ASSERT_FALSE(s->UpsertDevice(ctx, MakeDevice("d1", 40, "hash-2"), Token('c')));
  EXPECT_EQ(s->DeviceByToken(ctx, Token('c'))->icloud_user_hash, "hash-2");
  EXPECT_EQ(s->ActiveDeviceCount(ctx).value(), 2) << "an active device paired again";

  ASSERT_FALSE(s->RevokeAllDevices(ctx));
  EXPECT_EQ(s->ActiveDeviceCount(ctx).value(), 0);
}

TEST_F(DeviceTest, TokenHeldByAnotherDeviceFails) {
  ASSERT_FALSE(s->UpsertDevice(ctx, MakeDevice("d1", 1), Token('a')));
  EXPECT_EQ(s->ActiveDeviceCount(ctx).value(), 1);
  // Here a true value is the expected failure. The refused write must leave neither a row for d2
  // nor a change in the kept count.
  EXPECT_TRUE(s->UpsertDevice(ctx, MakeDevice("d2", 2), Token('a')));
  EXPECT_EQ(s->Devices(ctx, true)->size(), 1u);
  EXPECT_EQ(s->ActiveDeviceCount(ctx).value(), 1);
}

TEST_F(DeviceTest, TouchSetsLastSeenAndIgnoresUnknownIds) {
  ASSERT_FALSE(s->UpsertDevice(ctx, MakeDevice("d1", 1), Token('a')));
  ASSERT_FALSE(s->TouchDevice(ctx, "d1", 999));
  EXPECT_FALSE(s->TouchDevice(ctx, "nobody", 999));
  EXPECT_EQ(s->DeviceByToken(ctx, Token('a'))->last_seen, 999);
}

TEST_F(DeviceTest, ClientChosenTextsAreStoredAsTheyCome) {
  // Ids and names go in as bound values, whatever they hold; invalid UTF-8
  // still makes valid JSON.
  for (const std::string& id :
       std::vector<std::string>{"x'); DROP TABLE device; --", "a\"b", "id:with:colons", std::string("nul\0byte", 8)}) {
    Device d = MakeDevice(id, 1);
    d.name = "bad \xff\xfe name";
    // The whole id is part of the token, so the token lookup too has to carry quotes and a zero
    // byte unharmed.
    ASSERT_FALSE(s->UpsertDevice(ctx, d, Token(id[0]) + id));
    auto got = s->DeviceByToken(ctx, Token(id[0]) + id);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(got->id, id);
    EXPECT_EQ(got->name, d.name);
    // The stored name keeps its raw bytes; only the JSON differs. Each of the two invalid bytes
    // becomes its own replacement character, three bytes long, so two bytes turn into six.
    EXPECT_NE(DeviceJSON(*got).find("\"name\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD name\""), std::string::npos)
        << DeviceJSON(*got);
  }
}

TEST_F(SettingsTest, MissingReadsEmptyAndWritesReplace) {
  EXPECT_EQ(s->Setting(ctx, "pad_before_s"), "");
  ASSERT_FALSE(s->SetSetting(ctx, "pad_before_s", "60"));
  ASSERT_FALSE(s->SetSetting(ctx, "pad_before_s", "90"));
  EXPECT_EQ(s->Setting(ctx, "pad_before_s"), "90");
  // Setting alone could not tell a replaced row from a second one under the same key, so the rows
  // are counted.
  EXPECT_EQ(RawText("SELECT count(*) FROM settings"), "1");
  ASSERT_FALSE(s->SetSetting(ctx, "push:dev'1", "{}"));
  EXPECT_EQ(s->Setting(ctx, "push:dev'1"), "{}");
}

TEST_F(SettingsTest, AFailingReadReadsEmpty) {
  // A value is stored first, so the empty reading below can only come from the failed read and not
  // from a missing row.
  ASSERT_FALSE(s->SetSetting(ctx, "k", "v"));
  Raw("DROP TABLE settings");
  EXPECT_EQ(s->Setting(ctx, "k"), "");
}

TEST_F(CommandLogTest, FirstStoredAnswerStands) {
  ASSERT_FALSE(s->SaveCommand(ctx, "http:d1:key", "d1", "schedule", 201, R"({"id":"r1"})"));
  now += 5;
  // A repeated save under the same id and device reports success although its answer is dropped.
  // The clock has moved by 5, so an overwritten row would also show in received_at.
  ASSERT_FALSE(s->SaveCommand(ctx, "http:d1:key", "d1", "schedule", 409, R"({"code":"x"})"));
  auto got = s->LookupCommand(ctx, "http:d1:key", "d1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, R"({"id":"r1"})");
  EXPECT_EQ(RawText("SELECT received_at FROM command_log"), std::to_string(kStart));
  EXPECT_TRUE(base::Is(s->LookupCommand(ctx, "http:d1:other", "d1").error(), ErrNotFound()));
}

TEST_F(CommandLogTest, OneDeviceIsNeverAnsweredWithAnothersReply) {
  // Device "a:b" with key "c" and device "a" with key "b:c" form the same
  // command id.
  ASSERT_FALSE(s->SaveCommand(ctx, "http:a:b:c", "a:b", "schedule", 201, "first"));
  EXPECT_EQ(s->LookupCommand(ctx, "http:a:b:c", "a:b")->body, "first");
  // The id matches a stored row but the device does not, so the lookup must report nothing found
  // instead of the other device's body.
  auto other = s->LookupCommand(ctx, "http:a:b:c", "a");
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrNotFound()));
}

TEST_F(CommandLogTest, EachDeviceKeepsItsOwnAnswerUnderOneId) {
  // Device "a:b" with key "c" and device "a" with key "b:c" would form the
  // same id in the colon form; the second device's answer must be stored
  // all the same, so that its retry is answered from the log.
  ASSERT_FALSE(s->SaveCommand(ctx, "http:a:b:c", "a:b", "schedule", 201, "first"));
  ASSERT_FALSE(s->SaveCommand(ctx, "http:a:b:c", "a", "addRule", 422, "second"));
  // The first answer stands for each device separately: this retry must not replace the 422 with
  // its 201.
  ASSERT_FALSE(s->SaveCommand(ctx, "http:a:b:c", "a", "addRule", 201, "retry"));
  auto first = s->LookupCommand(ctx, "http:a:b:c", "a:b");
  auto second = s->LookupCommand(ctx, "http:a:b:c", "a");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->body, "first");
  EXPECT_EQ(second->status, 422);
  EXPECT_EQ(second->body, "second");
}

TEST_F(CommandLogTest, ADeviceKeepsItsNewestAnswersOnly) {
  for (int i = 0; i < kMaxCommandsPerDevice + 5; ++i) {
    ASSERT_FALSE(s->SaveCommand(ctx, "k" + std::to_string(i), "flood", "schedule", 201, "{}"));
    // The clock moves only after every hundredth save, starting with k0, so k1 to k100 share one
    // received_at. With five saves over the limit, k0 to k4 must go and k5 must stay; that cut
    // falls between equal times, so time alone cannot decide which rows are oldest.
    if (i % 100 == 0) ++now;
  }
  ASSERT_FALSE(s->SaveCommand(ctx, "k0", "owner", "schedule", 201, "mine"));
  EXPECT_EQ(RawText("SELECT count(*) FROM command_log WHERE device_id = 'flood'"),
            std::to_string(kMaxCommandsPerDevice));
  EXPECT_FALSE(s->LookupCommand(ctx, "k4", "flood")) << "the oldest went";
  EXPECT_TRUE(s->LookupCommand(ctx, "k5", "flood"));
  EXPECT_EQ(s->LookupCommand(ctx, "k0", "owner")->body, "mine") << "another device's answers stay";
}

TEST(CommandLogMigrationTest, StoredAnswersSurviveTheNewKey) {
  testutil::TempDir tmp;
  {
    // Only the first three migrations are applied, which leaves the command log as it was before
    // its key changed. The inner block ends the lease and then this store before the same
    // directory is opened again.
    auto old = OpenWithMigrations(tmp.Path(), {Migrations()[0], Migrations()[1], Migrations()[2]});
    ASSERT_TRUE(old) << old.error().Message();
    auto c = detail::Conns::W(**old, base::Context());
    ASSERT_TRUE(
        (*c)->Exec("INSERT INTO command_log(id, device_id, kind, received_at, status, result) "
                   "VALUES('http:d:k', 'd', 'schedule', 5, 201, 'kept')"));
  }
  // Opening normally applies the remaining migrations, which must carry the row over with its body
  // and status.
  auto s = Store::Open(tmp.Path());
  ASSERT_TRUE(s) << s.error().Message();
  auto got = (*s)->LookupCommand(base::Context(), "http:d:k", "d");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->body, "kept");
  EXPECT_EQ(got->status, 201);
}

// A command is pruned only when its age exceeds the limit: at 604801 seconds it goes, at exactly
// 604800 it stays.
TEST_F(CommandLogTest, PruneBoundary) {
  constexpr int64_t kWeek = 7 * 24 * 3600;
  const struct {
    const char* id;
    int64_t age;
    bool kept;
  } cases[] = {
      {"older by a second", kWeek + 1, false},
      {"exactly a week", kWeek, true},
      {"younger by a second", kWeek - 1, true},
      {"fresh", 0, true},
  };
  const int64_t later = kStart + 30 * 24 * 3600;
  for (const auto& c : cases) {
    // The clock is set back by the case's age before each save, so received_at gives exactly that
    // age once `now` returns to `later`. Thirty days of room keep even the oldest save after
    // kStart.
    now = later - c.age;
    ASSERT_FALSE(s->SaveCommand(ctx, c.id, "d", "schedule", 200, "{}"));
  }
  now = later;
  ASSERT_FALSE(s->PruneCommands(ctx, 7 * 24h));
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(s->LookupCommand(ctx, c.id, "d")), c.kept) << c.id;
  }
}

}  // namespace
}  // namespace luram::store
