/*
 * Checks how the governor's state goes to disk and back, from the text form of a time through the
 * JSON codec and the file to whole governors. The codec tests pass kT0 as the current time,
 * against which the times in the text are judged. A restart is played by destroying one GovImpl
 * and building another on the same directory, with a Rig that outlives both and supplies the clock
 * and the network. Saves run on a separate task that sleeps on the manual clock, so a test waits
 * for that sleeper before it moves the time.
 */
#include "internal/ingest/governor_state.h"

#include <atomic>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/syserr.h"
#include "internal/ingest/governor_fixture_test.h"
#include "internal/logx/logx.h"
#include "internal/testutil/scoped_env.h"
#include "internal/testutil/tempdir.h"

namespace luram::ingest {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::Time;
using namespace govtest;

// The process's time zone for one test.
class ScopedTZ {
 public:
  // localtime_r need not look at TZ again by itself, so tzset must follow the change for the new
  // zone to hold.
  explicit ScopedTZ(const std::string& tz) : env_(std::in_place, "TZ", tz) { tzset(); }
  ~ScopedTZ() {
    // The variable must be back before tzset reads it. A plain member would be restored after the
    // destructor's body, too late, hence the optional emptied here.
    env_.reset();
    tzset();
  }

 private:
  std::optional<testutil::ScopedEnv> env_;
};

// Lines of the server log while it lives.
class LogCapture {
 public:
  LogCapture() {
    logx::SetOutput([this](std::string_view line) {
      std::scoped_lock lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Removes the sink, which captures this, while the mutex and the vector still exist; they are
  // destroyed after this body.
  ~LogCapture() { logx::SetOutput(nullptr); }
  std::vector<std::string> Lines() {
    std::scoped_lock lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Gives the permission bits, or -1 when lstat fails. lstat looks at a link itself, so a link at a
// path is not mistaken for its target.
int ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool Exists(const std::string& path) { return ModeOf(path) >= 0; }

// Polls a condition that another task makes true, for at most two seconds.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One more look after the last sleep, so a condition that came true during it is not missed.
  return cond();
}

void ExpectSameHost(const PersistedHost& a, const PersistedHost& b) {
  EXPECT_EQ(a.blocked_until, b.blocked_until);
  EXPECT_EQ(a.block_reason, b.block_reason);
  EXPECT_EQ(a.block_fingerprint, b.block_fingerprint);
  EXPECT_EQ(a.strikes, b.strikes);
  EXPECT_EQ(a.last_strike_at, b.last_strike_at);
  EXPECT_EQ(a.penalty_429, b.penalty_429);
  EXPECT_EQ(a.log, b.log);
  EXPECT_EQ(a.log_by_class, b.log_by_class);
}

// Leaves the top-level fingerprint out, so a caller that cares compares it itself. Equal sizes
// plus each name of a found in b make the host sets the same. A failed ASSERT leaves this helper,
// not the calling test.
void ExpectSame(const PersistedGov& a, const PersistedGov& b) {
  ASSERT_EQ(a.hosts.size(), b.hosts.size());
  for (const auto& [name, h] : a.hosts) {
    SCOPED_TRACE(name);
    ASSERT_EQ(b.hosts.count(name), 1u);
    ExpectSameHost(h, b.hosts.at(name));
  }
  EXPECT_EQ(a.endpoints, b.endpoints);
}

// One host with many fields set and one with few, so the encoder's treatment of zero values is
// seen beside full ones. The empty "background" list must come out as [] and not vanish.
PersistedGov Sample() {
  PersistedGov g;
  g.fingerprint = "0123456789abcdef";
  PersistedHost& p = g.hosts["portal.example:8080"];
  p.blocked_until = kT0 + 15min;
  p.block_reason = "banned";
  p.block_fingerprint = "0123456789abcdef";
  p.strikes = 2;
  p.last_strike_at = kT0;
  p.log = {kT0 + 500ms, kT0 + 850ms};
  p.log_by_class["playback"] = p.log;
  p.log_by_class["background"] = {};
  PersistedHost& x = g.hosts["x.example:80"];
  x.blocked_until = kT0 + 360s;
  x.block_reason = "429";
  x.penalty_429 = 3;
  g.endpoints["http://portal.example:8080"] = "/stalker_portal/server/load.php";
  return g;
}

// Formats in the process's local zone and parses back to the same instant. POSIX zone strings
// count west of Greenwich as positive, so "EET-2" is two hours ahead of UTC, while "NST+3:30"
// turns 22:13:20 into 18:43:20-03:30. Trailing zeros of the fraction go: 500 ms is ".5", one
// microsecond ".000001". The zero Time is written as year 1 in UTC whatever the zone.
TEST(GovStateTimeTest, Format) {
  struct Case {
    std::string tz;
    Time t;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"UTC0", Time{}, "0001-01-01T00:00:00Z"},
           {"EET-2", Time{}, "0001-01-01T00:00:00Z"},
           {"UTC0", kT0, "2023-11-14T22:13:20Z"},
           {"UTC0", kT0 + 500ms, "2023-11-14T22:13:20.5Z"},
           {"UTC0", kT0 + 123456789ns, "2023-11-14T22:13:20.123456789Z"},
           {"UTC0", kT0 + 1us, "2023-11-14T22:13:20.000001Z"},
           {"EET-2", kT0, "2023-11-15T00:13:20+02:00"},
           {"NST+3:30", kT0 + 10ms, "2023-11-14T18:43:20.01-03:30"},
       }) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatStateTime(c.t), c.text) << c.tz;
    auto back = ParseStateTime(c.text);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.t) << c.text;
  }
}

TEST(GovStateTimeTest, ParseRejects) {
  // A fraction needs one to nine digits, so both ".Z" and ten digits fail. The 29th of February
  // 2023 fails because that is no leap year. The years 9999 and 1000 lie outside what 64 bits of
  // nanoseconds around 1970 can hold, roughly 1677 to 2262.
  for (const char* text : {"",
                           "2023-11-14",
                           "2023-11-14T22:13:20",
                           "2023-11-14 22:13:20Z",
                           "2023-11-14t22:13:20Z",
                           "2023-02-29T00:00:00Z",
                           "2024-13-01T00:00:00Z",
                           "2023-11-14T24:00:00Z",
                           "2023-11-14T22:60:00Z",
                           "2023-11-14T22:13:60Z",
                           "2023-11-14T22:13:20.Z",
                           "2023-11-14T22:13:20.1234567891Z",
                           "2023-11-14T22:13:20+0200",
                           "2023-11-14T22:13:20+24:00",
                           "2023-11-14T22:13:20Zjunk",
                           "+2023-11-14T22:13:20Z",
                           "2023-1a-14T22:13:20Z",
                           "9999-12-31T23:59:59Z",
                           "1000-01-01T00:00:00Z",
                           "1970-01-01T00:00:00Z"}) {  // the instant that stands for none
    EXPECT_FALSE(ParseStateTime(text)) << text;
  }
  // 2024 is a leap year, and "-00:00" reads as UTC. A failed parse falls back to the zero Time and
  // so shows as a mismatch.
  EXPECT_EQ(ParseStateTime("2024-02-29T12:00:00-00:00").value_or(Time{}), base::FromUnix(1709208000));
}

TEST(GovStateCodecTest, EncodesInItsFixedShape) {
  // Times are written in the local zone, so the expected text holds only under a fixed one.
  ScopedTZ tz("UTC0");
  // Empty text, zero counters and an empty log are left out, but lastStrikeAt is written even when
  // zero, as "x.example:80" shows. Classes come in name order, so "background" precedes
  // "playback".
  const std::string want = R"({
 "version": 1,
 "fingerprint": "0123456789abcdef",
 "hosts": {
  "portal.example:8080": {
   "blockedUntil": "2023-11-14T22:28:20Z",
   "blockReason": "banned",
   "blockFingerprint": "0123456789abcdef",
   "strikes": 2,
   "lastStrikeAt": "2023-11-14T22:13:20Z",
   "log": [
    "2023-11-14T22:13:20.5Z",
    "2023-11-14T22:13:20.85Z"
   ],
   "logByClass": {
    "background": [],
    "playback": [
     "2023-11-14T22:13:20.5Z",
     "2023-11-14T22:13:20.85Z"
    ]
   }
  },
  "x.example:80": {
   "blockedUntil": "2023-11-14T22:19:20Z",
   "blockReason": "429",
   "lastStrikeAt": "0001-01-01T00:00:00Z",
   "penalty429": 3
  }
 },
 "stalkerEndpoints": {
  "http://portal.example:8080": "/stalker_portal/server/load.php"
 }
})";
  EXPECT_EQ(EncodeGovState(Sample()), want);
  // With nothing to keep, the version and an empty hosts object remain.
  EXPECT_EQ(EncodeGovState(PersistedGov{}), "{\n \"version\": 1,\n \"hosts\": {}\n}");

  auto back = DecodeGovState(want, kT0);
  ASSERT_TRUE(back) << back.error().Message();
  ExpectSame(*back, Sample());
  EXPECT_EQ(back->fingerprint, "0123456789abcdef");
}

TEST(GovStateCodecTest, AcceptsWhatItNeedNotExamine) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> hosts;
  };
  // Null plays two parts: in place of a host it makes the host vanish, inside a host it leaves
  // just that field unset.
  for (const Case& c : std::vector<Case>{
           {"empty object", "{}", {}},
           {"version and fingerprint are not examined; unknown keys ignored",
            R"({"version": "two", "fingerprint": 7, "hosts": null, "later": {"x": [1]}})",
            {}},
           {"null entries are skipped, null fields left out",
            R"({"hosts": {"a:80": null, "b:80": {"blockedUntil": null, "strikes": null,
                "logByClass": {"playback": null}}}})",
            {"b:80"}},
       }) {
    auto g = DecodeGovState(c.text, kT0);
    ASSERT_TRUE(g) << c.name << ": " << g.error().Message();
    std::vector<std::string> hosts;
    for (const auto& [name, h] : g->hosts) hosts.push_back(name);
    EXPECT_EQ(hosts, c.hosts) << c.name;
  }
  // Lists come back oldest first whatever their order in the file.
  auto g = DecodeGovState(R"({"hosts": {"s:80": {"log": ["2023-11-14T22:13:20Z",
      "2023-11-14T22:13:19Z", "2023-11-15T00:13:19.5+02:00"]}}})",
                          kT0);
  ASSERT_TRUE(g) << g.error().Message();
  // The third entry is 00:13:19.5 at +02:00, that is 22:13:19.5Z or kT0 - 500 ms, so the order
  // must come from the instants and not from the text.
  EXPECT_EQ(g->hosts["s:80"].log, (std::deque<Time>{kT0 - 1s, kT0 - 500ms, kT0}));
}

TEST(GovStateCodecTest, RejectsOnlyFilesThatAreNoStateAtAll) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // a part of the error's text
  };
  // The deep nesting sits under "later", a key the decoder otherwise ignores, so ignored parts
  // count toward the depth too. The large text is well-formed JSON of just over 17 MiB, so its
  // size alone must stop it.
  for (const Case& c : std::vector<Case>{
           {"cut short", R"({"hosts": {"h:80": {"strikes": 1)", "not valid JSON"},
           {"not an object", "[]", "the file: want an object"},
           {"nested too deep", R"({"hosts": {"h:80": {"later": [[[[[[[[[[[[]]]]]]]]]]]]}}})", "nested deeper than"},
           {"too large", "{\"x\": \"" + std::string(17 << 20, 'a') + "\"}", "larger than"},
       }) {
    auto g = DecodeGovState(c.text, kT0);
    ASSERT_FALSE(g) << c.name;
    EXPECT_NE(g.error().Message().find(c.error), std::string::npos) << c.name << ": " << g.error().Message();
  }
}

TEST(GovStateCodecTest, DropsTheBadValueAndKeepsTheRest) {
  // Beside each bad value a good one, which must survive.
  auto host = [](const std::string& fields) {
    // The caller's field stands in the same object as strikes and blockReason, so a case shows
    // that a bad field leaves its neighbours alone; "ok:80" and the endpoint show the same one
    // level up.
    return R"({"hosts": {"h:80": {"strikes": 2, "blockReason": "auth", )" + fields +
           R"(}, "ok:80": {"penalty429": 1}}, "stalkerEndpoints": {"http://ok": "/portal.php"}})";
  };
  struct Case {
    std::string name;
    std::string text;
    std::string dropped;  // a part of the note on the dropped value
    bool host_kept;       // "h:80" still there
  };
  std::vector<Case> cases = {
      {"hosts not an object", R"({"hosts": [], "stalkerEndpoints": {"http://ok": "/portal.php"}})",
       "hosts: want an object", false},
      {"host not an object",
       R"({"hosts": {"h:80": 5, "ok:80": {"penalty429": 1}}, "stalkerEndpoints": {"http://ok": "/portal.php"}})",
       R"(hosts["h:80"]: want an object)", false},
      {"empty host name",
       R"({"hosts": {"": {}, "ok:80": {"penalty429": 1}}, "stalkerEndpoints": {"http://ok": "/portal.php"}})",
       "want a host name", false},
      {"control character in a host name",
       R"({"hosts": {"h\n:80": {}, "ok:80": {"penalty429": 1}}, "stalkerEndpoints": {"http://ok": "/portal.php"}})",
       "want a host name", false},
      {"negative counter", host(R"("penalty429": -1)"), R"(hosts["h:80"].penalty429: want a number from 0)", true},
      {"huge counter", host(R"("penalty429": 2000000)"), "penalty429: want a number from 0", true},
      {"fractional counter", host(R"("penalty429": 1.5)"), "penalty429: want a whole number", true},
      {"counter as text", host(R"("penalty429": "3")"), "penalty429: want a whole number", true},
      {"counter beyond any integer", host(R"("penalty429": 1e300)"), "penalty429: want a whole number", true},
      {"unsigned counter", host(R"("penalty429": 18446744073709551615)"), "penalty429: want a number", true},
      {"overlong fingerprint", host(R"("blockFingerprint": ")" + std::string(65, 'a') + "\""),
       "blockFingerprint: want a fingerprint", true},
      {"silence two days ahead", host(R"("blockedUntil": "2023-11-16T22:13:20Z")"), "lies too far ahead", true},
      {"silence not a time", host(R"("blockedUntil": "yesterday")"), "blockedUntil: not a time", true},
      {"silence a number", host(R"("blockedUntil": 1700000000)"), "blockedUntil: want a time", true},
      {"silence beyond the clock's range", host(R"("blockedUntil": "2263-01-01T00:00:00Z")"), "out of range", true},
      {"strike two hours ahead", host(R"("lastStrikeAt": "2023-11-15T00:13:21Z")"), "lastStrikeAt: ", true},
      {"log not a list", host(R"("log": {})"), "log: want a list of times", true},
      {"log entry a number", host(R"("log": [1])"), "log: want a time", true},
      {"log entry far ahead", host(R"("log": ["2023-11-15T22:13:20Z"])"), "too far ahead", true},
      {"unknown request class", host(R"("logByClass": {"vip": []})"), R"(logByClass["vip"]: want a request class)",
       true},
      {"classes not an object", host(R"("logByClass": [])"), "logByClass: want an object", true},
      {"endpoint pointing elsewhere",
       R"({"stalkerEndpoints": {"http://p": "@evil.example/load.php", "http://ok": "/portal.php"}, "hosts": {"h:80": {}, "ok:80": {"penalty429": 1}}})",
       "want a known endpoint path", true},
      {"endpoint not text",
       R"({"stalkerEndpoints": {"http://p": 3, "http://ok": "/portal.php"}, "hosts": {"h:80": {}, "ok:80": {"penalty429": 1}}})",
       "want a known endpoint path", true},
      {"empty endpoint",
       R"({"stalkerEndpoints": {"http://p": "", "http://ok": "/portal.php"}, "hosts": {"h:80": {}, "ok:80": {"penalty429": 1}}})",
       "want a known endpoint path", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> dropped;
    auto g = DecodeGovState(c.text, kT0, &dropped);
    ASSERT_TRUE(g) << g.error().Message();
    // Exactly one note: the good neighbours must not be reported, nor the same value twice.
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_NE(dropped[0].find(c.dropped), std::string::npos) << dropped[0];
    EXPECT_EQ(g->hosts.count("h:80"), c.host_kept ? 1u : 0u);
    if (c.name != "hosts not an object") {
      EXPECT_EQ(g->hosts.count("ok:80") ? g->hosts.at("ok:80").penalty_429 : 0, 1);
    }
    EXPECT_EQ(g->endpoints, (std::map<std::string, std::string>{{"http://ok", "/portal.php"}}));
    // True just for the texts built by host(), in which "h:80" has strikes and a reason to lose.
    if (c.text.find("\"strikes\": 2") != std::string::npos) {
      EXPECT_EQ(g->hosts.at("h:80").strikes, 2);
      EXPECT_EQ(g->hosts.at("h:80").block_reason, "auth");
    }
  }
  // A list keeps its good entries.
  std::vector<std::string> dropped;
  auto g = DecodeGovState(
      R"({"hosts": {"s:80": {"log": ["2023-11-14T22:13:19Z", 7, "2023-11-15T22:13:20Z", "2023-11-14T22:13:20Z"]}}})",
      kT0, &dropped);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(dropped.size(), 2u);
  EXPECT_EQ(g->hosts["s:80"].log, (std::deque<Time>{kT0 - 1s, kT0}));
  // One bad field among good hosts costs that field only.
  std::string bad = EncodeGovState(Sample());
  // The sample's other host has no penalty and so no such field in the text; the search finds the
  // one of "x.example:80". It relies on the encoder's spacing.
  bad.replace(bad.find("\"penalty429\": 3"), 16, "\"penalty429\": -3");
  auto kept = DecodeGovState(bad, kT0);
  ASSERT_TRUE(kept) << kept.error().Message();
  PersistedGov want = Sample();
  want.hosts["x.example:80"].penalty_429 = 0;
  ExpectSame(*kept, want);
}

TEST(GovStateFileTest, WriteReplacesAtomicallyWithOwnerOnlyMode) {
  testutil::TempDir dir;
  std::string path = dir.Join("ingest-governor.json");
  // A ".tmp" left by an interrupted write, readable by all, is replaced.
  testutil::WriteFile(path + ".tmp", "half a fi");
  ::chmod((path + ".tmp").c_str(), 0666);
  // With no umask to strip bits, the 0600 seen below must come from the write itself and not from
  // the environment. The umask belongs to the whole process, so it goes back right after the call.
  mode_t old = ::umask(0);
  base::Error err = WriteGovStateFile(dir.Path(), "{\"version\": 1}");
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(testutil::ReadFile(path), "{\"version\": 1}");
  // The leftover had mode 0666; renamed as it was, it would have passed that mode on to the final
  // file.
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_FALSE(Exists(path + ".tmp"));
  auto read = ReadGovStateFile(dir.Path());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "{\"version\": 1}");

  // A missing data directory is made.
  std::string nested = dir.Join("a/b");
  ASSERT_FALSE(WriteGovStateFile(nested, "{}"));
  EXPECT_EQ(ModeOf(nested), 0750);
  EXPECT_EQ(testutil::ReadFile(nested + "/ingest-governor.json"), "{}");
}

TEST(GovStateFileTest, FailuresLeaveTheFileAsItWas) {
  testutil::TempDir dir;
  std::string path = dir.Join("ingest-governor.json");
  testutil::WriteFile(path, "kept");
  // A link planted at the ".tmp" path is not followed.
  testutil::WriteFile(dir.Join("victim"), "victim");
  // Unlike the plain leftover in the test above, which is replaced, a link makes the write fail.
  // Following it would have put the new text into "victim".
  ASSERT_EQ(::symlink(dir.Join("victim").c_str(), (path + ".tmp").c_str()), 0);
  EXPECT_TRUE(WriteGovStateFile(dir.Path(), "new"));
  EXPECT_EQ(testutil::ReadFile(dir.Join("victim")), "victim");
  EXPECT_EQ(testutil::ReadFile(path), "kept");

  // A data directory that is a file.
  EXPECT_TRUE(WriteGovStateFile(dir.Join("victim"), "new"));
  EXPECT_EQ(testutil::ReadFile(dir.Join("victim")), "victim");

  auto missing = ReadGovStateFile(dir.Join("none"));
  ASSERT_FALSE(missing);
  // The errno survives in the error, so a caller can tell a file that is not there from other
  // failures.
  EXPECT_TRUE(base::IsErrno(missing.error(), ENOENT)) << missing.error().Message();
}

// A governor on a data directory, with a network the test sets.
struct Rig {
  // Governors hold the clock's address and a callback into this Rig, and may write to the
  // directory as they are destroyed, so each test declares its Rig before them.
  testutil::TempDir dir;
  base::ManualClock clock{kT0};
  // Guards fp, which a governor may ask for on one thread while a test sets it on another.
  std::mutex mu;
  std::string fp = "A";

  std::shared_ptr<GovImpl> New(GovTimings t = {}) {
    return std::make_shared<GovImpl>(
        dir.Path(),
        [this] {
          std::scoped_lock lock(mu);
          return fp;
        },
        &clock, t);
  }
  void SetNetwork(std::string f) {
    std::scoped_lock lock(mu);
    fp = std::move(f);
  }
  std::string File() { return testutil::ReadFile(dir.Join("ingest-governor.json")); }
  bool HasFile() { return Exists(dir.Join("ingest-governor.json")); }
};

// The state a busy minute leaves: a portal banned with requests logged, an
// Xtream host after two 429s, an endpoint remembered.
void BusyMinute(GovImpl& g, base::ManualClock& clock) {
  // No time passes between the three requests: AdmitPass hands out departures 350 ms apart, at
  // kT0, 350 ms and 700 ms, without sleeping. The first is a background request and the others
  // playback, so both class lists get entries.
  for (int i = 0; i < 3; ++i) {
    auto pass = g.AdmitPass("portal:80", S, i == 0 ? GovClass::kBackground : GovClass::kPlayback, clock.Now(),
                            clock.Now() + 6s);
    ASSERT_EQ(pass.kind, GovImpl::Pass::kAdmitted);
    g.Release("portal:80");
  }
  EXPECT_EQ(g.PenalizeBan("portal:80", S), 15min);
  EXPECT_EQ(g.Penalize429("x:80", X, 0s), 45s);
  // The clock reaches the end of the first silence before the second 429, which then doubles 45 s
  // to 90 s. The ban, counted from kT0, has 15 min - 45 s left from here.
  clock.Advance(45s);
  EXPECT_EQ(g.Penalize429("x:80", X, 0s), 90s);
  g.RememberEndpoint("portal", "/portal.php");
}

TEST(GovernorStateTest, RestartKeepsWhatTheFileHolds) {
  Rig rig;
  auto first = rig.New();
  BusyMinute(*first, rig.clock);
  first->SaveNow();
  EXPECT_EQ(ModeOf(rig.dir.Join("ingest-governor.json")), 0600);
  PersistedGov before = first->Snapshot();
  EXPECT_EQ(before.hosts.at("portal:80").log.size(), 3u);
  EXPECT_EQ(before.hosts.at("x:80").penalty_429, 2);
  first.reset();

  LogCapture log;
  auto second = rig.New();
  ExpectSame(second->Snapshot(), before);
  EXPECT_EQ(second->Endpoint("portal"), "/portal.php");
  EXPECT_EQ(second->Remaining("portal:80"), 15min - 45s);
  auto refused = second->AdmitPass("portal:80", S, GovClass::kPlayback, rig.clock.Now(), rig.clock.Now() + 6s);
  EXPECT_EQ(refused.kind, GovImpl::Pass::kRefused);
  // Restored hosts count as Xtream hosts: a success clears the portal's strikes.
  second->NoteSuccess("portal:80");
  EXPECT_EQ(second->Snapshot().hosts.at("portal:80").strikes, 0);
  EXPECT_TRUE(log.Lines().empty());
}

// Silences run on the monotonic clock, whose readings mean nothing to
// another process: the file carries wall times, converted on the way out
// and back, so a restart keeps what is left of each silence, and a wall
// clock stepped while one runs neither stretches nor shortens it.
TEST(GovernorStateTest, SilencesSurviveAWallClockStepAndARestart) {
  Rig rig;
  // Starts at 5000 s while the wall clock starts at kT0, so mixing up the two would be wrong by
  // decades and could not go unnoticed.
  base::ManualClock mono(base::FromUnix(5000));  // seconds since boot, say
  auto on_mono = [&mono] { return mono.Now().time_since_epoch(); };
  auto first = std::make_shared<GovImpl>(
      rig.dir.Path(), [] { return std::string("A"); }, &rig.clock, GovTimings{}, on_mono);
  ASSERT_TRUE(first->AdmitPass("portal:80", S, GovClass::kPlayback, mono.Now(), mono.Now() + 6s).kind ==
              GovImpl::Pass::kAdmitted);
  first->Release("portal:80");
  EXPECT_EQ(first->PenalizeBan("portal:80", S), 15min);
  EXPECT_EQ(first->Penalize429("x:80", X, 0s), 45s);
  EXPECT_EQ(first->Snapshot().hosts.at("x:80").blocked_until, kT0 + 45s) << "wall time in the file";
  EXPECT_EQ(first->Snapshot().hosts.at("portal:80").log, std::deque<base::Time>{kT0});

  for (Duration step : {-1h, 1h}) {
    SCOPED_TRACE(step.count());
    // Just the wall clock moves here, an hour behind and then an hour ahead of kT0; what is left
    // must depend on the monotonic one alone.
    rig.clock.Set(kT0 + step);
    EXPECT_EQ(first->Remaining("x:80"), 45s);
    EXPECT_EQ(first->Remaining("portal:80"), 15min);
  }
  rig.clock.Set(kT0);
  mono.Advance(10s);
  rig.clock.Advance(10s);
  first->SaveNow();
  first.reset();

  // The next process: its own monotonic epoch, the wall clock 20 s later.
  mono.Set(base::FromUnix(40));
  rig.clock.Advance(10s);
  auto second = std::make_shared<GovImpl>(
      rig.dir.Path(), [] { return std::string("A"); }, &rig.clock, GovTimings{}, on_mono);
  // 45 s less the 20 s that passed on the wall clock, 10 s before the first governor ended and 10
  // s after.
  EXPECT_EQ(second->Remaining("x:80"), 25s);
  EXPECT_EQ(second->Remaining("portal:80"), 15min - 20s);
  PersistedGov snap = second->Snapshot();
  // Converted back, 25 s left at wall time kT0 + 20 s is again kT0 + 45 s, so a restart does not
  // shift the end.
  EXPECT_EQ(snap.hosts.at("x:80").blocked_until, kT0 + 45s);
  EXPECT_EQ(snap.hosts.at("portal:80").last_strike_at, kT0);
  EXPECT_EQ(snap.hosts.at("portal:80").log, std::deque<base::Time>{kT0});
}

TEST(GovernorStateTest, RestartOnAnotherNetworkLiftsRunningSilencesOnly) {
  struct Case {
    std::string network;  // at the restart
    Duration portal_left;
    int portal_strikes;
  };
  // "": no address yet, which says nothing about the network.
  for (const Case& c : std::vector<Case>{{"A", 12min + 5s, 1}, {"B", 0s, 0}, {"", 12min + 5s, 1}}) {
    SCOPED_TRACE(c.network);
    Rig rig;
    {
      // BusyMinute ends at 45 s. From there "gone:80" is silenced until 165 s and "x:80" until 135
      // s; the portal's ban runs until 900 s. The clock stands at 75 s when the scope ends and the
      // governor's destruction writes the pending save, still on network "A".
      auto first = rig.New();
      BusyMinute(*first, rig.clock);
      EXPECT_EQ(first->Penalize429("gone:80", X, 0s), 45s);
      EXPECT_EQ(first->PenalizeAuth("gone:80", X), 120s);
      rig.clock.Advance(30s);  // x:80's silence (90 s) still runs
    }
    rig.clock.Advance(100s);  // gone:80 and x:80 are over, the portal's 15 min are not
    rig.SetNetwork(c.network);
    LogCapture log;
    auto second = rig.New();
    PersistedGov snap = second->Snapshot();
    const PersistedHost& portal = snap.hosts.at("portal:80");
    // At 175 s the ban has 725 s to go, 12 min 5 s. The move to "B" lifts it and clears the
    // strikes, but leaves its reason and fingerprint in place.
    EXPECT_EQ(second->Remaining("portal:80"), c.portal_left);
    EXPECT_EQ(portal.strikes, c.portal_strikes);
    EXPECT_EQ(portal.block_reason, "banned");
    EXPECT_EQ(portal.block_fingerprint, "A");
    EXPECT_EQ(portal.log.size(), 3u);  // the budgets still count them
    // Silences over before the restart keep their counters.
    EXPECT_EQ(snap.hosts.at("x:80").penalty_429, 2);
    EXPECT_EQ(snap.hosts.at("gone:80").penalty_429, 1);
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(GovernorStateTest, WritesHostsWorthKeepingWithRecentDepartures) {
  Rig rig;
  auto gov = rig.New();
  PersistedHost old;
  old.blocked_until = kT0 - 3h;  // long over, nothing else: still kept
  gov->RestoreHost("old:80", old);
  PersistedHost busy;
  // The log is cut to the hour its longest budget looks back, the class lists to ten minutes. So
  // the entry of 2 h ago goes, the one of 30 min ago stays in log but leaves "playback", and
  // "background" is written empty.
  busy.log = {kT0 - 2h, kT0 - 30min, kT0 - 5min};
  busy.log_by_class["playback"] = {kT0 - 30min, kT0 - 5min};
  busy.log_by_class["background"] = {kT0 - 20min};
  gov->RestoreHost("busy:80", busy);
  // With its old departures gone nothing is left to write, so this host is missing from the file,
  // unlike "old:80" with its past silence.
  PersistedHost stale;
  stale.log = {kT0 - 2h};
  stale.log_by_class["playback"] = stale.log;
  gov->RestoreHost("stale:80", stale);
  gov->NoteTransportFailure("quiet:80", X, false);  // counted in memory only
  gov->SaveNow();

  auto g = DecodeGovState(rig.File(), kT0);
  ASSERT_TRUE(g) << g.error().Message();
  std::vector<std::string> names;
  for (const auto& [name, h] : g->hosts) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"busy:80", "old:80"}));
  const PersistedHost& b = g->hosts.at("busy:80");
  EXPECT_EQ(b.log, (std::deque<Time>{kT0 - 30min, kT0 - 5min}));
  EXPECT_EQ(b.log_by_class.at("playback"), (std::deque<Time>{kT0 - 5min}));
  EXPECT_EQ(b.log_by_class.at("background"), std::deque<Time>{});
  EXPECT_EQ(g->hosts.at("old:80").blocked_until, kT0 - 3h);
}

TEST(GovernorStateTest, DamagedFileStartsCleanAndIsOverwritten) {
  struct Case {
    std::string name;
    std::string text;
  };
  // The binary text gives its length, as it starts with a zero byte that would otherwise end the
  // string at once. An empty file counts as damage and is logged like the others.
  for (const Case& c : std::vector<Case>{
           {"cut short", R"({"hosts": {"h:80": {"strikes": 1)"},
           {"binary", std::string("\x00\xff\xfe{", 4)},
           {"empty", ""},
       }) {
    SCOPED_TRACE(c.name);
    Rig rig;
    testutil::WriteFile(rig.dir.Join("ingest-governor.json"), c.text);
    LogCapture log;
    auto gov = rig.New();
    EXPECT_TRUE(gov->Snapshot().hosts.empty());
    EXPECT_EQ(gov->Endpoint("portal"), "");
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("governor: " + rig.dir.Path() + "/ingest-governor.json ignored, starting clean: "),
              std::string::npos)
        << lines[0];
    // The governor works, and its next save replaces the file.
    EXPECT_EQ(gov->PenalizeAuth("h:80", X), 120s);
    gov->SaveNow();
    auto g = DecodeGovState(rig.File(), rig.clock.Now());
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(g->hosts.at("h:80").block_reason, "auth");
  }
}

TEST(GovernorStateTest, ClockBehindAtBootCostsOnlyTheTimesAhead) {
  Rig rig;
  // Written by a run whose clock was right; this boot's clock is two days
  // behind (no real-time clock, no network time yet).
  PersistedGov g = Sample();
  // The silences now end 48 h 15 min and 48 h 6 min after kT0, too far ahead for the decoder to
  // accept at this boot's clock.
  for (auto& [name, h] : g.hosts) h.blocked_until += 48h;
  // Without these fingerprints the rig's network "A" cannot differ from the one a block was set
  // on, so a loss seen below comes from the times.
  g.hosts["portal.example:8080"].block_fingerprint = "";
  g.hosts["x.example:80"].block_fingerprint = "";
  g.endpoints["http://planted"] = "/portal.php";
  std::string text = EncodeGovState(g);
  // The path is swapped in the finished text, so it is the decoder that meets it. 11 is the length
  // of "/portal.php", which the other endpoint's path does not contain.
  text.replace(text.find("/portal.php"), 11, "@evil.example/x");
  testutil::WriteFile(rig.dir.Join("ingest-governor.json"), text);
  LogCapture log;
  auto gov = rig.New();
  PersistedGov got = gov->Snapshot();
  ASSERT_EQ(got.hosts.size(), 2u);
  EXPECT_EQ(got.hosts.at("portal.example:8080").strikes, 2);
  EXPECT_EQ(got.hosts.at("portal.example:8080").block_reason, "banned");
  EXPECT_EQ(got.hosts.at("x.example:80").penalty_429, 3);
  EXPECT_EQ(gov->Endpoint("http://portal.example:8080"), "/stalker_portal/server/load.php");
  EXPECT_EQ(gov->Endpoint("http://planted"), "");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("3 unusable value(s) left out"), std::string::npos) << lines[0];
}

TEST(GovernorStateTest, EmptyEndpointIsNotRemembered) {
  Rig rig;
  auto gov = rig.New();
  // Endpoint answers "" for a portal it does not know, so a stored "" would tell nothing, and the
  // decoder would drop it.
  gov->RememberEndpoint("portal", "");
  gov->SaveNow();
  EXPECT_TRUE(gov->Snapshot().endpoints.empty());
  auto g = DecodeGovState(rig.File(), rig.clock.Now());
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_TRUE(g->endpoints.empty());
}

TEST(GovernorStateTest, SaveTimerWritesOnceAfterTheDelay) {
  Rig rig;
  auto gov = rig.New();
  EXPECT_EQ(gov->PenalizeAuth("a:80", X), 120s);
  // The task must be asleep before the clock moves, since its two seconds count from the time it
  // finds when it goes to sleep.
  ASSERT_TRUE(Eventually([&] { return rig.clock.Sleepers() == 1; }));
  // More changes before the timer fires join the pending save.
  EXPECT_EQ(gov->PenalizeAuth("b:80", X), 120s);
  gov->RememberEndpoint("portal", "/server/load.php");
  rig.clock.Advance(1999ms);
  EXPECT_EQ(rig.clock.Sleepers(), 1);
  EXPECT_FALSE(rig.HasFile());
  rig.clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return rig.HasFile(); }));
  ASSERT_TRUE(Eventually([&] { return rig.clock.Sleepers() == 0; }));
  auto g = DecodeGovState(rig.File(), rig.clock.Now());
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->hosts.size(), 2u);
  EXPECT_EQ(g->endpoints.at("portal"), "/server/load.php");

  // Nothing changed: nothing pending. A change schedules the next save.
  gov->RememberEndpoint("portal", "/server/load.php");
  gov->NoteSuccess("a:80");           // cleared nothing
  std::this_thread::sleep_for(20ms);  // time for a save task to go to sleep, were one woken
  EXPECT_EQ(rig.clock.Sleepers(), 0);
  gov->ForgetEndpoint("portal");
  ASSERT_TRUE(Eventually([&] { return rig.clock.Sleepers() == 1; }));
  rig.clock.Advance(2s);
  // The file exists from the first save, so its content is polled until the second one has
  // replaced it.
  ASSERT_TRUE(Eventually([&] {
    auto now = DecodeGovState(rig.File(), rig.clock.Now());
    return now && now->endpoints.empty();
  }));
}

TEST(GovernorStateTest, PendingSaveIsWrittenWhenTheGovernorGoes) {
  Rig rig;
  auto gov = rig.New();
  EXPECT_EQ(gov->PenalizeBan("s:80", S), 15min);
  // The clock has not moved, so the timer cannot have fired; the write comes from the governor's
  // destruction.
  gov.reset();
  auto g = DecodeGovState(rig.File(), rig.clock.Now());
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->hosts.at("s:80").strikes, 1);
}

TEST(GovernorStateTest, FingerprintChangeThatLiftsSchedulesASave) {
  Rig rig;
  auto gov = rig.New();
  EXPECT_EQ(gov->PenalizeAuth("a:80", X), 120s);
  ASSERT_TRUE(Eventually([&] { return rig.clock.Sleepers() == 1; }));
  rig.clock.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return rig.clock.Sleepers() == 0 && rig.HasFile(); }));
  rig.clock.Advance(28s);
  rig.SetNetwork("B");
  // SetNetwork merely stores the name. The governor looks at the network during this call, 30 s
  // into the 120 s silence, and then lifts it and schedules a save.
  EXPECT_EQ(gov->Remaining("a:80"), 0s);  // sees B, lifts
  ASSERT_TRUE(Eventually([&] { return rig.clock.Sleepers() == 1; }));
  rig.clock.Advance(2s);
  ASSERT_TRUE(Eventually([&] {
    auto g = DecodeGovState(rig.File(), rig.clock.Now());
    // Lifted, the host holds nothing worth keeping.
    return g && g->fingerprint == "B" && g->hosts.empty();
  }));
}

TEST(GovernorStateTest, ConcurrentReportsAndSaves) {
  Rig rig;
  GovTimings t;
  // Shorter than one step of the ticker below, so timed saves come due during the run and meet
  // those made by hand.
  t.save_delay = 1ms;
  auto gov = rig.New(t);
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      std::string host = "h" + std::to_string(w) + ":80";
      for (int i = 0; i < 300; ++i) {
        Time now = rig.clock.Now();
        switch (i % 6) {
          case 0:
            gov->Penalize429(host, w % 2 ? S : X, 0s);
            break;
          case 1:
            gov->PenalizeBan(host, S);
            break;
          case 2:
            gov->NoteTransportFailure(host, X, i % 4 == 0);
            break;
          case 3:
            gov->NoteSuccess(host);
            gov->Remaining(host);
            break;
          case 4:
            if (gov->AdmitPass("p:80", S, GovClass::kPlayback, now, now + 6s).kind == GovImpl::Pass::kAdmitted) {
              gov->Release("p:80");
            }
            break;
          case 5:
            gov->RememberEndpoint("portal" + std::to_string(i % 3), "/portal.php");
            if (w == 0) gov->SaveNow();
            break;
        }
      }
    });
  }
  std::thread ticker([&] {
    while (!stop) {
      rig.clock.Advance(500ms);
      // The network flips as well: 500 ms in nanoseconds leaves a remainder of 2 when divided by
      // 3, so one tick in three lands on "B".
      rig.SetNetwork(rig.clock.Now().time_since_epoch().count() % 3 ? "A" : "B");
      std::this_thread::sleep_for(100us);
    }
  });
  for (auto& w : workers) w.join();
  stop = true;
  ticker.join();
  // With the threads joined the clock stands still, so this save and the snapshot see the same
  // state. Destroying the governor may write once more and must not change it.
  gov->SaveNow();
  PersistedGov last = gov->Snapshot();
  gov.reset();
  auto g = DecodeGovState(rig.File(), rig.clock.Now());
  ASSERT_TRUE(g) << g.error().Message();
  ExpectSame(*g, last);
}

}  // namespace
}  // namespace luram::ingest
