/*
 * Drives the pairing manager against a real store in a temporary folder and a clock that moves
 * only when a test advances it. The fixture sends log lines and window events to one event log, so
 * a test can compare what the manager answers, what the store holds and what was announced. A
 * device gets its token either from Pair while the window is open, or from Challenge followed by
 * Inherit with a keyed proof, and Authenticate then shows what was stored for it. The window's
 * timer runs beside the test, which is why some tests wait in real time as well.
 */
#include "internal/pairing/manager.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "internal/logx/logx.h"
#include "internal/security/tokens.h"
#include "internal/store/conns.h"
#include "internal/testutil/event_log.h"
#include "internal/testutil/tempdir.h"

namespace luram::pairing {
namespace {

using namespace std::chrono_literals;

// A fixed start lets expected times be written as sums: a window opened at once ends at kStart +
// 1800.
constexpr int64_t kStart = 1'700'000'000;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink holds this, so TearDown has to take it out before the fixture goes away.
    logx::SetOutput([this](std::string_view line) { log.Add("log", std::string(line)); });
    OpenStore();
    ASSERT_TRUE(st->Identity(ctx, "home"));
    NewManager();
  }
  void TearDown() override {
    // The manager works through a plain pointer to the store, so it has to end before the store is
    // closed.
    m.reset();
    if (st) st->Close();
    logx::SetOutput(nullptr);
  }

  void OpenStore() {
    auto s = store::Store::Open(tmp.Path());
    ASSERT_TRUE(s) << s.error().Message();
    st = std::move(*s);
  }
  void NewManager() {
    // The old manager ends before its successor is built, so two never serve the same store. On
    // the first call there is none and this does nothing.
    m.reset();
    auto made = Manager::New(ctx, st.get(), st->sealer(), Options{&clock, logx::Tagged("pairing")});
    ASSERT_TRUE(made) << made.error().Message();
    m = std::move(*made);
    // The callback can only be set once New has returned, so the log shows no event for a window
    // that New itself restores.
    m->SetOnChange([this](bool open, base::Time until) {
      log.Add(open ? "open" : "closed", std::to_string(base::UnixSeconds(until)));
    });
  }
  // Waits until the timer task sleeps on the clock, so that an Advance
  // reaches it.
  void WaitTimerAsleep() {
    // Polls for up to 500 rounds of 1 ms in real time. The check that follows wants exactly one
    // sleeper, so a timer left over from an earlier opening would fail here.
    for (int i = 0; i < 500 && clock.Sleepers() == 0; ++i) usleep(1000);
    ASSERT_EQ(clock.Sleepers(), 1);
  }
  std::string Stored(std::string_view sql) {
    // Reads past the manager through the store's writer connection, which stays taken until this
    // returns. A test that already holds the writer must give it back first.
    auto c = store::detail::Conns::W(*st, ctx);
    auto q = (*c)->Prepare(sql);
    EXPECT_TRUE(q);
    auto row = q->Step();
    return row && *row ? q->Text(0) : "<none>";
  }
  PairResponse PairOK(const std::string& id, const std::string& platform) {
    auto r = m->Pair(ctx, id, "name " + id, platform, "", "");
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : PairResponse{};
  }
  std::string Proof(const std::string& nonce, const std::string& device) {
    auto secret = st->PairingSecret(ctx);
    // The key is the raw secret, not its Base64 form, and the message is the nonce directly
    // followed by the device id. A proof therefore fits one nonce and one device only.
    return security::Base64Std(security::HmacSHA256(*secret, nonce + device));
  }

  // Members are destroyed in reverse order: the manager before the store and the clock it uses,
  // and the folder last, after the store inside it.
  testutil::TempDir tmp;
  testutil::EventLog log;
  base::ManualClock clock{base::FromUnix(kStart)};
  base::Context ctx;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<Manager> m;
};

TEST_F(ManagerTest, FirstAppleDeviceGetsTheSecretAndClosesTheWindow) {
  ASSERT_TRUE(m->Open(ctx, false));
  PairResponse first = PairOK("phone-1", "ios");
  // The secret is 32 bytes, and padded Base64 writes each started group of 3 bytes as 4
  // characters: 11 groups make 44.
  ASSERT_EQ(first.pairing_secret.size(), 44u);
  EXPECT_EQ(first.pairing_secret, security::Base64Std(*st->PairingSecret(ctx)));
  EXPECT_EQ(first.device_token.size(), 43u);
  EXPECT_EQ(first.server_id, st->Identity(ctx, "")->sid);
  EXPECT_EQ(first.station_id, first.server_id);
  EXPECT_FALSE(m->IsOpen());
  EXPECT_EQ(Stored("SELECT pairing_window_until FROM server"), "0");
  // Pair closes the window itself, and tells of it once.
  EXPECT_EQ(log.Of("closed").size(), 1u);

  // The same device again: its own id does not count against it.
  ASSERT_TRUE(m->Open(ctx, false));
  EXPECT_FALSE(PairOK("phone-1", "ios").pairing_secret.empty());
  // Another Apple device: no secret, and the window still closes.
  ASSERT_TRUE(m->Open(ctx, false));
  EXPECT_TRUE(PairOK("tablet-2", "ipados").pairing_secret.empty());
  EXPECT_FALSE(m->IsOpen());
}

TEST_F(ManagerTest, OnlyTheFourApplePlatformsCount) {
  const struct {
    const char* platform;
    bool apple;
  } cases[] = {{"IOS", true},     {"tvOS", true},     {"macos", true}, {"iPadOS", true},
               {"iphone", false}, {"android", false}, {"", false}};
  // Case does not matter, but the name must be one of the four: "iphone" is a device and does not
  // count.
  for (const auto& c : cases) EXPECT_EQ(IsApplePlatform(c.platform), c.apple) << c.platform;

  ASSERT_TRUE(m->Open(ctx, false));
  // Non-Apple devices never get the secret and leave the window open.
  EXPECT_TRUE(PairOK("a", "iphone").pairing_secret.empty());
  EXPECT_TRUE(PairOK("b", "android").pairing_secret.empty());
  EXPECT_TRUE(m->IsOpen());
  // Two devices are stored by now, but neither is an Apple one, so this is still the first Apple
  // device: it gets the secret and closes the window.
  EXPECT_FALSE(PairOK("c", "IOS").pairing_secret.empty());
  EXPECT_FALSE(m->IsOpen());
}

TEST_F(ManagerTest, RefusalsOfPair) {
  // A blank id is refused before the window is looked at.
  auto blank = m->Pair(ctx, "   ", "n", "ios", "", "");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(base::Is(blank.error(), ErrBadRequest()));
  // SetUp opens no window, so a good id gets as far as the window check and fails there.
  auto closed = m->Pair(ctx, "x", "n", "ios", "", "");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), ErrPairingClosed()));
  auto devices = st->Devices(ctx, true);
  EXPECT_TRUE(devices->empty()) << "nothing stored";
}

TEST_F(ManagerTest, PairingAgainReplacesTheTokenAndKeepsTheICloudHash) {
  ASSERT_TRUE(m->Open(ctx, false));
  auto first = m->Pair(ctx, "d", "one", "android", "  hash-1 ", "");
  ASSERT_TRUE(first);
  // Revoking alone already makes the first token useless. Pairing again then has to bring the same
  // device back under a new token.
  ASSERT_TRUE(*st->RevokeDevice(ctx, "d"));
  EXPECT_FALSE(m->Authenticate(ctx, first->device_token));
  // One Open serves both pairings, because an Android device leaves the window open. The empty
  // hash here must not wipe the stored one, while the new name does replace the old.
  auto second = m->Pair(ctx, "d", "two", "android", "", "production");
  ASSERT_TRUE(second);
  EXPECT_TRUE(base::Is(m->Authenticate(ctx, first->device_token).error(), store::ErrNotFound()));
  auto dev = m->Authenticate(ctx, second->device_token);
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ(dev->name, "two");
  // The hash was sent as "  hash-1 ", so it is also trimmed on its way into the store.
  EXPECT_EQ(dev->icloud_user_hash, "hash-1");
  EXPECT_EQ(dev->via, "window");
  EXPECT_EQ(dev->paired_at, kStart);
  EXPECT_TRUE(base::Is(m->Authenticate(ctx, "").error(), store::ErrNotFound()));
}

TEST_F(ManagerTest, InheritWithAProofOfTheSecret) {
  auto ch = m->Challenge();
  EXPECT_EQ(ch.nonce.size(), 32u);
  EXPECT_EQ(ch.expires_at, base::FromUnix(kStart) + 60s);
  clock.Advance(10s);
  // Ten of the nonce's 60 seconds are gone, so it is still good. The pairing time below is that of
  // this call, not of the challenge.
  auto r = m->Inherit(ctx, "192.0.2.5", ch.nonce, "mac-1", "Mac", "macos", Proof(ch.nonce, "mac-1"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->pairing_secret.empty()) << "an inherited pairing never carries the secret";
  EXPECT_FALSE(m->IsOpen()) << "the window is neither needed nor opened";
  auto dev = m->Authenticate(ctx, r->device_token);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->via, "inherit");
  EXPECT_EQ(dev->paired_at, kStart + 10);

  // Spent: the same nonce and proof again.
  auto again = m->Inherit(ctx, "192.0.2.5", ch.nonce, "mac-1", "Mac", "macos", Proof(ch.nonce, "mac-1"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrInvalidProof()));
}

TEST_F(ManagerTest, InheritRefusals) {
  const std::string ip = "192.0.2.9";
  // A wrong proof spends the nonce too.
  auto ch = m->Challenge();
  // Wrong, spent, unknown and expired all give the same error, so a caller cannot tell them apart.
  // The log line carries the reason.
  EXPECT_TRUE(base::Is(m->Inherit(ctx, ip, ch.nonce, "d", "D", "ios", "AAAA").error(), ErrInvalidProof()));
  EXPECT_TRUE(log.Has("log", "[pairing] inherit refused (bad proof) for \"D\""));
  EXPECT_TRUE(
      base::Is(m->Inherit(ctx, ip, ch.nonce, "d", "D", "ios", Proof(ch.nonce, "d")).error(), ErrInvalidProof()));
  // Never issued.
  EXPECT_TRUE(
      base::Is(m->Inherit(ctx, ip, "made-up", "d", "D", "ios", Proof("made-up", "d")).error(), ErrInvalidProof()));
  // Expired: 61 s old.
  auto old = m->Challenge();
  // One second past the nonce's life of 60 s, so even a correct proof comes too late.
  clock.Advance(61s);
  EXPECT_TRUE(
      base::Is(m->Inherit(ctx, ip, old.nonce, "d", "D", "ios", Proof(old.nonce, "d")).error(), ErrInvalidProof()));
  // Empty fields, without trimming.
  for (auto [nonce, id, proof] : {std::tuple{"", "d", "p"}, {"n", "", "p"}, {"n", "d", ""}}) {
    EXPECT_TRUE(base::Is(m->Inherit(ctx, ip, nonce, id, "D", "ios", proof).error(), ErrBadRequest()));
  }
  EXPECT_TRUE(st->Devices(ctx, true)->empty());
}

TEST_F(ManagerTest, TwentyInheritAttemptsAMinutePerClient) {
  const std::string ip = "192.0.2.7";
  // Refusals for an empty field are not attempts.
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(base::Is(m->Inherit(ctx, ip, "", "d", "", "", "p").error(), ErrBadRequest()));
  // Twenty attempts, successful or not, a second apart.
  for (int i = 0; i < 20; ++i) {
    auto ch = m->Challenge();
    // Even rounds fail and odd ones succeed, which shows that both kinds use up the allowance.
    std::string proof = i % 2 ? Proof(ch.nonce, "d") : "bad";
    auto r = m->Inherit(ctx, ip, ch.nonce, "d", "D", "ios", proof);
    ASSERT_FALSE(!r && base::Is(r.error(), ErrRateLimited())) << "attempt " << i + 1;
    // No step after the last round: the attempts fall at 0 to 19 s and the clock stays at 19 s for
    // the refusal below.
    if (i < 19) clock.Advance(1s);
  }
  auto ch = m->Challenge();
  auto limited = m->Inherit(ctx, ip, ch.nonce, "d", "D", "ios", Proof(ch.nonce, "d"));
  ASSERT_FALSE(limited);
  EXPECT_TRUE(base::Is(limited.error(), ErrRateLimited()));
  // The refused attempt did not spend the nonce and is not counted.
  EXPECT_TRUE(m->Inherit(ctx, "198.51.100.1", ch.nonce, "d", "D", "ios", Proof(ch.nonce, "d")))
      << "another client is not limited";
  // 60 s after the oldest of the twenty one more is admitted.
  clock.Advance(60s - 19s);
  // The clock is at 60 s, so the attempt at 0 s has dropped out and those at 1 to 19 s remain:
  // nineteen. Had the refused attempt at 19 s been counted, there would be twenty and this one
  // would be refused too.
  auto later = m->Challenge();
  EXPECT_TRUE(m->Inherit(ctx, ip, later.nonce, "d", "D", "ios", Proof(later.nonce, "d")));
}

TEST_F(ManagerTest, NoncesBeyondAThousandMakeRoom) {
  // The source is just a distinct string here, so numbers past 255 do no harm. A different one
  // each time keeps the limit per source out of play.
  for (int i = 0; i < 1000; ++i) m->Challenge("192.0.2." + std::to_string(i));
  ASSERT_EQ(m->NonceCount(), 1000u);
  m->Challenge("198.51.100.1");
  // Room is made only when more than 1000 are held before adding: 1000 becomes 1001, and from then
  // on one goes for each that comes.
  EXPECT_EQ(m->NonceCount(), 1001u);
  m->Challenge("198.51.100.2");
  EXPECT_EQ(m->NonceCount(), 1001u) << "one dropped first";
  clock.Advance(61s);
  m->Challenge();
  EXPECT_EQ(m->NonceCount(), 1u) << "expired ones go";
}

TEST_F(ManagerTest, TheOwnersNonceOutlivesAFlood) {
  const std::string owner = "192.168.1.20";
  auto mine = m->Challenge(owner);
  // One address asks for nonces without end; many more take the oldest
  // of the store once it is full. The owner's stays until it is the oldest.
  for (int i = 0; i < 5000; ++i) m->Challenge("192.168.1.66");
  // The flood pushes out its own nonces once it reaches the limit per source. The extra one is the
  // owner's.
  EXPECT_LE(m->NonceCount(), kMaxNoncesPerSource + 1);
  clock.Advance(1s);
  for (int i = 0; i < 990; ++i) m->Challenge("10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200));
  EXPECT_TRUE(m->Inherit(ctx, owner, mine.nonce, "d", "D", "ios", Proof(mine.nonce, "d")));
  // Past the store's size the oldest goes first.
  auto early = m->Challenge(owner);
  // These are 1001 newer nonces from 1001 addresses, as many as the store ever holds, so nothing
  // is left for the early one. The clock has not moved since it was issued, so it did not expire.
  for (int i = 0; i < 1001; ++i) m->Challenge("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200));
  EXPECT_TRUE(base::Is(m->Inherit(ctx, owner, early.nonce, "d", "D", "ios", Proof(early.nonce, "d")).error(),
                       ErrInvalidProof()));
  EXPECT_LE(m->NonceCount(), kMaxNonces + 1);
}

TEST_F(ManagerTest, WindowTimerClosesOneSecondAfterTheEnd) {
  auto first = m->Open(ctx, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, base::FromUnix(kStart) + 30min);
  EXPECT_TRUE(log.Has("open", std::to_string(kStart + 1800)));
  // Opening again restarts the 30 minutes from now, so the end moves 40 s later and the timer has
  // to follow.
  clock.Advance(40s);
  auto second = m->Open(ctx, false);
  ASSERT_TRUE(second);
  ASSERT_TRUE(m->TimerDue());
  EXPECT_EQ(*m->TimerDue(), base::FromUnix(kStart) + 40s + 30min + 1s);
  EXPECT_EQ(Stored("SELECT pairing_window_until FROM server"), std::to_string(kStart + 40 + 1800));
  EXPECT_EQ(m->Until(), *second);

  WaitTimerAsleep();
  clock.Advance(30min - 40s + 1s);  // the first opening's due time
  // At 1801 s the timer of the first opening would fire. It has to find the later end and go back
  // to sleep instead of closing the window.
  WaitTimerAsleep();
  EXPECT_TRUE(m->IsOpen());
  EXPECT_TRUE(log.Of("closed").empty());
  // This brings the clock to 1841 s, the due time of the second opening: 40 + 1800 + 1.
  clock.Advance(40s);
  ASSERT_TRUE(log.WaitFor("closed", "0")) << log.Dump();
  EXPECT_EQ(log.Of("closed").size(), 1u);
  EXPECT_FALSE(m->IsOpen());
  EXPECT_EQ(m->Until(), base::Time{});
  // The timer task works beside the test, so the row is waited for and not read just once.
  EXPECT_TRUE(log.WaitFor([&] { return Stored("SELECT pairing_window_until FROM server") == "0"; }));
}

TEST_F(ManagerTest, RestartRestoresTheStoredWindow) {
  ASSERT_TRUE(m->Open(ctx, false));
  clock.Advance(10min);
  // Ending a manager does not close its window: the row keeps the end, and the next manager takes
  // it up from there.
  NewManager();
  EXPECT_TRUE(m->IsOpen());
  // The end is the stored one, not 30 minutes from the restart.
  EXPECT_EQ(m->Until(), base::FromUnix(kStart) + 30min);
  ASSERT_TRUE(m->TimerDue());
  EXPECT_EQ(*m->TimerDue(), base::FromUnix(kStart) + 30min + 1s);

  // A window that ended while the server was down stays closed, quietly.
  m.reset();
  // The clock is now 70 minutes past the start, 40 minutes after the window's end.
  clock.Advance(1h);
  NewManager();
  EXPECT_FALSE(m->IsOpen());
  EXPECT_FALSE(m->TimerDue());
  // The old end stays in the row, so a value other than 0 does not by itself mean that the window
  // is open; it has to be compared with the clock.
  EXPECT_EQ(Stored("SELECT pairing_window_until FROM server"), std::to_string(kStart + 1800));
  EXPECT_TRUE(log.Of("closed").empty());
}

TEST_F(ManagerTest, CloseTellsOnlyWhenItWasOpen) {
  m->Close(ctx);
  EXPECT_TRUE(log.Of("closed").empty());
  ASSERT_TRUE(m->Open(ctx, false));
  m->Close(ctx);
  EXPECT_EQ(log.Of("closed").size(), 1u);
  // Closing takes the timer away too, so it cannot fire later for a window already closed.
  EXPECT_FALSE(m->TimerDue());
}

// An Open just as the timer finds the window expired: the store, the
// manager and the last event all say open.
TEST_F(ManagerTest, AnOpenAsTheWindowExpiresLeavesItOpenEverywhere) {
  // The events come from the timer task as well as from the test, hence the lock. They share one
  // list because their order is what counts here.
  std::mutex mu;
  std::vector<std::string> events;
  m->SetOnChange([&](bool open, base::Time until) {
    std::scoped_lock lock(mu);
    events.push_back(open ? std::to_string(base::UnixSeconds(until)) : "0");
  });
  ASSERT_TRUE(m->Open(ctx, false));
  // The timer must be asleep before the clock moves, or the Advance below would not be what wakes
  // it.
  WaitTimerAsleep();
  base::Result<base::Time> reopened;
  {
    // The store's writer is busy: the timer, having found the window
    // expired, waits for it.
    auto writer = store::detail::Conns::W(*st, ctx);
    ASSERT_TRUE(writer);
    clock.Advance(30min + 1s);
    // Real time, for the timer to wake and reach the busy writer.
    std::this_thread::sleep_for(100ms);
  }
  // The writer is free again, so this Open and the timer's closing now compete. Whichever comes
  // first, the window must end up open.
  reopened = m->Open(ctx, false);
  ASSERT_TRUE(reopened);
  std::this_thread::sleep_for(200ms);  // for a timer still writing
  // The clock stands at kStart + 1801, so the new end is kStart + 3601.
  const std::string want = std::to_string(base::UnixSeconds(*reopened));
  EXPECT_TRUE(m->IsOpen());
  EXPECT_EQ(Stored("SELECT pairing_window_until FROM server"), want);
  std::scoped_lock lock(mu);
  ASSERT_FALSE(events.empty());
  // A closing announced after the new opening would leave "0" as the last event, and listeners
  // would believe the window closed.
  EXPECT_EQ(events.back(), want);
}

// A client that leaves just as it pairs cannot leave the stored window open.
TEST_F(ManagerTest, PairClosesTheStoredWindowEvenWhenTheClientLeaves) {
  ASSERT_TRUE(m->Open(ctx, false));
  auto [req, leave] = base::WithCancel(base::Context());
  // The sink plays the leaving client: it cancels the request from inside Pair, at the moment the
  // pairing is logged.
  logx::SetOutput([&, leave = leave](std::string_view line) {
    if (line.find("device paired via window") != std::string_view::npos) leave();
  });
  auto r = m->Pair(req, "phone", "Phone", "ios", "", "");
  ASSERT_TRUE(r) << r.error().Message();
  // Proves that the cancellation did happen during Pair; without it the checks below would show
  // nothing.
  EXPECT_TRUE(req.Err());
  EXPECT_FALSE(m->IsOpen());
  EXPECT_EQ(Stored("SELECT pairing_window_until FROM server"), "0");
}

TEST_F(ManagerTest, OpenOnFirstStartOnlyWithoutDevices) {
  // The result is an error value, so false means success, both here and in the second call.
  ASSERT_FALSE(m->OpenOnFirstStart(ctx));
  EXPECT_TRUE(m->IsOpen());
  // An Android device leaves the window open, so it has to be closed by hand before the second
  // try.
  PairOK("a", "android");
  m->Close(ctx);
  ASSERT_FALSE(m->OpenOnFirstStart(ctx));
  EXPECT_FALSE(m->IsOpen());
}

TEST_F(ManagerTest, ResetRevokesEveryDeviceAndRenewsTheSecret) {
  ASSERT_TRUE(m->Open(ctx, false));
  auto token = PairOK("a", "android").device_token;
  std::string old_secret = *st->PairingSecret(ctx);
  // The true asks for a reset, which works although the window is already open.
  ASSERT_TRUE(m->Open(ctx, true));
  EXPECT_FALSE(m->Authenticate(ctx, token));
  EXPECT_NE(*st->PairingSecret(ctx), old_secret);
  EXPECT_EQ(st->PairingSecret(ctx)->size(), 32u);
  EXPECT_TRUE(log.Has("log", "[pairing] reset: all devices revoked, new pairing secret"));
  EXPECT_TRUE(log.Has("log", "[pairing] window open until "));
}

TEST_F(ManagerTest, ASecretThatNoLongerUnsealsIsReplaced) {
  std::string old_secret = *st->PairingSecret(ctx);
  ASSERT_EQ(old_secret.size(), 32u);
  // The key file is lost and made anew: the sealed secret no longer opens.
  m.reset();
  // The store is closed before its key file goes, so that reopening has to make a new key instead
  // of going on with the one in memory.
  st->Close();
  ASSERT_EQ(::unlink(tmp.Join("secret.key").c_str()), 0);
  OpenStore();
  // Shows that the secret is unreadable before New runs, so the repair seen below is New's work.
  ASSERT_FALSE(st->PairingSecret(ctx));
  NewManager();
  auto renewed = st->PairingSecret(ctx);
  ASSERT_TRUE(renewed) << renewed.error().Message();
  EXPECT_EQ(renewed->size(), 32u);
  EXPECT_NE(*renewed, old_secret);
  EXPECT_TRUE(log.Has("log", "need `pair --reset`")) << log.Dump();
}

TEST_F(ManagerTest, AStoreErrorReadingTheSecretIsStillAnError) {
  m.reset();
  {
    auto c = store::detail::Conns::W(*st, ctx);
    // The table goes while the writer is held, and the block gives the writer back before New
    // needs the store.
    ASSERT_TRUE((*c)->Exec("DROP TABLE server"));
  }
  // Called directly because NewManager asserts success. A failed read must not pass for a secret
  // that no longer unseals, which New would replace.
  auto made = Manager::New(ctx, st.get(), st->sealer(), Options{&clock, logx::Tagged("pairing")});
  EXPECT_FALSE(made);
}

}  // namespace
}  // namespace luram::pairing
