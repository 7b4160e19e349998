// The recorder with the real ingest engine reading an ffmpeg-made stream
// that nginx serves on loopback at its own pace.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <sqlite3.h>

#include "internal/base/thread.h"
#include "internal/events/hub.h"
#include "internal/ingest/fanout.h"
#include "internal/recorder/recorder.h"
#include "internal/recorder/recording_json.h"
#include "internal/recorder/running_recorder_test.h"
#include "internal/store/store.h"
#include "internal/testutil/fake_provider.h"
#include "internal/testutil/live_channel.h"
#include "internal/testutil/nginx.h"
#include "internal/testutil/scoped_env.h"
#include "internal/testutil/tempdir.h"

namespace luram::recorder {
namespace {

// Runs ffprobe through the shell and returns the container duration in seconds, or -1 when the
// shell cannot be started or nothing is printed. Text that is not a number comes back from atof as
// 0, so an unreadable file falls below the lower bound in each test. The path goes inside single
// quotes, so it must not contain one.
double ProbeSeconds(const std::string& path) {
  std::string cmd = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "' 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return -1;
  // Zero-filled and read one byte short of its size, so the text always ends in a null for atof.
  char buf[64] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  pclose(f);
  return n > 0 ? std::atof(buf) : -1;
}

// Lists the .ts files below root in path order, which puts part-0001 before part-0002 within one
// folder. A root that does not exist yet sets ec and gives an empty list, so a test can poll
// before the recorder has made its folder.
std::vector<std::string> PartFiles(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".ts") out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// State passes between the phases of a test through the folder in tmp_, not through objects: one
// phase fills the store and closes it, the next opens it again as a starting server would.
class RecorderE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // It streams like a live channel for longer than any recording here.
    nginx_ = testutil::ServeLiveChannel(tmp_.Join("www"), "ch.ts", 20);
    ASSERT_TRUE(nginx_);
  }

  // A scheduled recording of the channel from now-1 to now+len.
  static store::Recording Upcoming(const std::string& channel, const std::string& account, const std::string& title,
                                   int64_t len) {
    store::Recording r;
    r.profile_id = "p";
    r.channel_key = channel;
    r.account_id = account;
    r.title = title;
    const int64_t now = base::UnixSeconds(std::chrono::system_clock::now());
    // A start one second in the past makes the recording due at the recorder's first look. With
    // len 4 the window is 5 seconds wide, of which about 4 are still to come.
    r.start_at = now - 1;
    r.end_at = now + len;
    r.state = "scheduled";
    return r;
  }

  // Stores the account, the channel and a recording from now-1 to now+len.
  std::string Schedule(int64_t len) {
    // The store is open only while the rows go in. Whoever records next, a recorder in this
    // process or a forked child, opens its own.
    auto st = store::Store::Open(tmp_.Join("data"));
    EXPECT_TRUE(st);
    store::Account a;
    a.id = "acc";
    a.kind = "m3u";
    a.name = "Local";
    a.max_slots = 1;
    EXPECT_FALSE((*st)->ReplaceAccounts(base::Context(), {a}, "test"));
    store::Channel c;
    c.stable_key = "ch";
    c.account_id = "acc";
    c.name = "Local One";
    c.stream_ref = nginx_->URL("/ch.ts");
    EXPECT_FALSE((*st)->UpsertChannel(base::Context(), c));
    store::Recording r = Upcoming("ch", "acc", "News", len);
    EXPECT_FALSE((*st)->InsertRecording(base::Context(), r));
    EXPECT_FALSE((*st)->Close());
    return r.id;
  }

  // The config keeps the raw store pointer and a lambda on this fixture, so the store and the
  // fixture must outlive the recorder built from it.
  Config MakeConfig(store::Store* st) {
    // Every part of the real thing but the reserve, which the tests set.
    Config c;
    c.store = st;
    c.data_dir = tmp_.Join("data");
    c.recordings_dir = [this] { return tmp_.Join("rec"); };
    // Short intervals let recordings of a few seconds start, reach the disk and end close to their
    // planned times.
    c.timings.step = std::chrono::milliseconds(100);
    c.timings.flush = std::chrono::milliseconds(200);
    c.reserve = reserve_;
    return c;
  }

  // Runs a recorder on the stored recordings until the row is final.
  store::Recording RecordUntilFinal(const std::string& id) {
    auto st = store::Store::Open(tmp_.Join("data"));
    EXPECT_TRUE(st);
    store::Recording out;
    {
      // The recorder lives in its own scope because it uses the store: it must be gone before
      // Close below.
      RunningRecorder rec(MakeConfig(st->get()));
      // At most 300 polls of 100 ms, about 30 seconds. If the row is not final by then, a
      // default-constructed row is returned and the caller's checks decide.
      for (int i = 0; i < 300; i++) {
        auto r = (*st)->Recording(base::Context(), id);
        // Any state but these two counts as final, so done, partial and failed all end the wait. A
        // failed read is simply tried again.
        if (r && r->state != "scheduled" && r->state != "recording") {
          out = *r;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    EXPECT_FALSE((*st)->Close());
    return out;
  }

  testutil::TempDir tmp_;
  std::unique_ptr<testutil::Nginx> nginx_;
  // MakeConfig copies this value, so a test that wants another one sets it before its recorder is
  // made.
  int64_t reserve_ = 0;
};

TEST_F(RecorderE2E, RecordsALocalStreamIntoPartsThatFFprobeReads) {
  std::string id = Schedule(4);
  store::Recording r = RecordUntilFinal(id);
  ASSERT_EQ(r.state, "done");
  auto parts = PartFiles(tmp_.Join("rec"));
  // Nothing interrupts this recording, so it must stay in one part.
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_TRUE(parts[0].ends_with("/part-0001.ts"));
  int64_t size = static_cast<int64_t>(std::filesystem::file_size(parts[0]));
  // An MPEG transport stream packet is 188 bytes; a remainder would mean that a packet was cut.
  EXPECT_EQ(size % 188, 0);
  EXPECT_EQ(r.bytes, size);
  double secs = ProbeSeconds(parts[0]);
  // About 4 seconds of the window lie ahead when the recording is stored. The bounds leave room on
  // both sides for start-up and pacing.
  EXPECT_GT(secs, 2.5);
  EXPECT_LT(secs, 7.5);
}

// The 8 seconds must cover the wait for the start and the 3 seconds of reading, with enough left
// that the recording still runs at the end.
TEST_F(RecorderE2E, ARelayOfARunningRecordingIsAStreamThatFFprobeReads) {
  std::string id = Schedule(8);
  auto st = store::Store::Open(tmp_.Join("data"));
  ASSERT_TRUE(st);
  // Declared before the recorder, so it is destroyed after it: the store closes last, also when an
  // assertion leaves the test early.
  struct Closer {
    store::Store* st;
    ~Closer() { (void)st->Close(); }
  } closer{st->get()};
  RunningRecorder rec(MakeConfig(st->get()));
  ASSERT_TRUE(rec);
  for (int i = 0; i < 100 && !rec->IsRunning(id); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto relay = rec->OpenRelay(id);
  ASSERT_TRUE(relay) << relay.error().Message();
  // What a live viewer gets over about three seconds of the channel.
  const std::string out = tmp_.Join("relay.ts");
  {
    // The inner scope closes the file, which flushes its buffer before ffprobe reads it.
    std::ofstream f(out, std::ios::binary);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
      // The 200 ms limit brings the loop back to its deadline even when no data comes.
      auto b = relay->sub->C().Pop(base::Context(), std::chrono::milliseconds(200));
      if (b) f.write(reinterpret_cast<const char*>(b->data()), static_cast<std::streamsize>(b->size()));
    }
  }
  ASSERT_TRUE(rec->IsRunning(id)) << "the recording must still run while its relay is read";
  double secs = ProbeSeconds(out);
  EXPECT_GT(secs, 1.5);
  EXPECT_LT(secs, 5);
  relay->close();
  // Closing a relay ends only that viewer's feed; the recording must go on.
  EXPECT_TRUE(rec->IsRunning(id));
}

TEST_F(RecorderE2E, KilledMidRecordingResumesIntoTheNextPart) {
  std::string id = Schedule(7);
  // A separate process can be killed without ending the test. Schedule has closed its store by
  // now, so no SQLite connection is carried across the fork, which SQLite does not allow.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The server as it runs for real, until it is killed.
    auto st = store::Store::Open(tmp_.Join("data"));
    // The child leaves by _exit and never returns from the test body, since that would run the
    // fixture's teardown on the folder and the nginx that the parent still uses.
    if (!st) ::_exit(2);
    auto rec = Recorder::New(MakeConfig(st->get()));
    // Boot comes before Run and returns an error, so a true value here means failure.
    if (!rec || (*rec)->Boot(base::Context())) ::_exit(3);
    (*rec)->Run(base::Context());
    ::_exit(0);
  }
  // Ends and reaps the child when an assertion returns before the explicit kill below.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  std::string part;
  for (int i = 0; i < 200 && part.empty(); i++) {
    auto parts = PartFiles(tmp_.Join("rec"));
    // Waits for 100 whole packets, 18800 bytes, so that the kill hits a part that already holds
    // data. The loop gives up after about 10 seconds.
    if (!parts.empty() && std::filesystem::file_size(parts[0]) >= 188 * 100) part = parts[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(part.empty()) << "the child recorded nothing";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The last write was torn by the crash.
  {
    // 0x47 is the sync byte that begins each transport stream packet. 100 such bytes look like the
    // start of a packet but are too short for one, so the remainder is 100 if the part ended on a
    // packet boundary.
    std::ofstream f(part, std::ios::app | std::ios::binary);
    f << std::string(100, '\x47');
  }
  ASSERT_NE(std::filesystem::file_size(part) % 188, 0u);

  // The second recorder starts on what the killed one left, while the 7-second window is still
  // open.
  store::Recording r = RecordUntilFinal(id);
  EXPECT_EQ(r.state, "partial");
  // The torn tail must be cut from the old part itself, not just left behind when the next part
  // begins.
  EXPECT_EQ(std::filesystem::file_size(part) % 188, 0u);
  auto parts = PartFiles(tmp_.Join("rec"));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(parts[1].ends_with("/part-0002.ts"));
  EXPECT_GT(std::filesystem::file_size(parts[1]), 0u);
  bool power_loss = false;
  // Gathers over all incidents, so the restart may stand anywhere among them.
  for (auto& inc : r.incidents) power_loss |= inc.kind == "power_loss" && inc.detail == "server restarted";
  EXPECT_TRUE(power_loss);
  // The row counts both parts, with the first at its size after the cut.
  EXPECT_EQ(r.bytes, static_cast<int64_t>(std::filesystem::file_size(parts[0]) + std::filesystem::file_size(parts[1])));
}

TEST_F(RecorderE2E, RecordingStopsAtTheDiskLimit) {
  std::string id = Schedule(8);
  // A disk of 40 KB; the reserve is then 0 by itself.
  testutil::ScopedEnv limit("LURAM_TEST_DISK_LIMIT_BYTES", "40000");
  // Set before RecordUntilFinal, which builds the config from it.
  reserve_ = -1;
  store::Recording r = RecordUntilFinal(id);
  EXPECT_EQ(r.state, "partial");
  bool disk_full = false;
  for (auto& inc : r.incidents) disk_full |= inc.kind == "disk_full" && inc.detail == "disk full";
  EXPECT_TRUE(disk_full);
  auto parts = PartFiles(tmp_.Join("rec"));
  ASSERT_EQ(parts.size(), 1u);
  int64_t size = static_cast<int64_t>(std::filesystem::file_size(parts[0]));
  EXPECT_GT(size, 0);
  // Whole packets fit the limit up to 212, or 39856 bytes; a 213th would make 40044.
  EXPECT_LE(size, 40000);
  EXPECT_EQ(size % 188, 0);
  EXPECT_EQ(r.bytes, size);
}

TEST_F(RecorderE2E, XtreamStartRefusedForTheConnectionLimitMovesToASecondAccount) {
  // Someone else in the house watches on the first account: its provider
  // answers every stream with 403. The second account has the channel too.
  testutil::FakeProvider busy, spare;
  // Both providers give this same answer, so the account data does not tell them apart; only their
  // replies to the stream request do.
  const std::string info = R"({"user_info":{"auth":1,"status":"Active","max_connections":"1","active_cons":"1"}})";
  busy.Xtream({.username = "u1",
               .password = "p1",
               .api = {testutil::UserInfoReply(info)},
               .live = {{"101", {testutil::TextReply(403, "Forbidden")}}}});
  // The redirect leads to the nginx stream, so the second account delivers real data.
  spare.Xtream({.username = "u2",
                .password = "p2",
                .api = {testutil::UserInfoReply(info)},
                .live = {{"202", {testutil::RedirectReply(302, nginx_->URL("/ch.ts"))}}}});
  std::string id;
  {
    auto st = store::Store::Open(tmp_.Join("data"));
    ASSERT_TRUE(st);
    std::vector<store::Account> accounts;
    for (auto [acc, prov, user, pass] : {std::tuple{"a", &busy, "u1", "p1"}, std::tuple{"b", &spare, "u2", "p2"}}) {
      store::Account a;
      a.id = acc;
      a.kind = "xtream";
      a.name = acc;
      a.creds.base = prov->URL("");
      a.creds.username = user;
      a.creds.password = pass;
      a.max_slots = 1;
      accounts.push_back(a);
    }
    ASSERT_FALSE((*st)->ReplaceAccounts(base::Context(), accounts, "test"));
    // The two channels share their epg_id, while key, account and name differ. Each ref matches
    // the stream id that its own provider answers for.
    for (auto [key, acc, name, ref] :
         {std::tuple{"ka", "a", "UK: Sport HD", "101"}, std::tuple{"kb", "b", "UK: Sport", "202"}}) {
      store::Channel c;
      c.stable_key = key;
      c.account_id = acc;
      c.name = name;
      c.epg_id = "sport.uk";
      c.stream_ref = ref;
      ASSERT_FALSE((*st)->UpsertChannel(base::Context(), c));
    }
    store::Recording r = Upcoming("ka", "a", "Match", 5);
    ASSERT_FALSE((*st)->InsertRecording(base::Context(), r));
    id = r.id;
    ASSERT_FALSE((*st)->Close());
  }
  store::Recording r = RecordUntilFinal(id);
  EXPECT_EQ(r.state, "done");
  // The row itself moves to the account and channel that delivered, not only its incidents.
  EXPECT_EQ(r.account_id, "b");
  EXPECT_EQ(r.channel_key, "kb");
  EXPECT_GT(r.bytes, 0);
  bool moved = false, refused = false;
  for (auto& inc : r.incidents) {
    moved |= inc.kind == "account_fallback";
    refused |= inc.kind == "refused";
  }
  // The move is noted as a fallback, and the 403 leaves no refused incident because another
  // account took over.
  EXPECT_TRUE(moved);
  EXPECT_FALSE(refused);
  // The first account must really have been asked; a recorder that went straight to the second
  // would fail here.
  EXPECT_GE(busy.LiveHits("101"), 1);
  EXPECT_GE(spare.LiveHits("202"), 1);
}

TEST_F(RecorderE2E, AnAccountWhoseCredentialsNoLongerOpenFailsWithTheCause) {
  struct Case {
    std::string name;
    // What is lost after the account was stored: the whole key, or only the
    // sealed mirrors of the row.
    std::function<void()> spoil;
    // The expected final state, which also tells below whether the login itself must be lost.
    std::string state;
  };
  const std::string data = tmp_.Join("data");
  const std::vector<Case> cases = {
      {"secret.key replaced", [&] { std::filesystem::remove(data + "/secret.key"); }, "failed"},
      {"mirrors alone unreadable",
       [&] {
         // Writes to the database behind the store's back, which is why the store is closed before
         // spoil runs. Only the mirrors column changes, so the login can still be opened.
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open((data + "/server.db").c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db, "UPDATE account SET mirrors_enc = x'00'", nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(db);
       },
       "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with empty folders, so neither a key nor a part from the case before can
    // affect it.
    std::filesystem::remove_all(data);
    std::filesystem::remove_all(tmp_.Join("rec"));
    // A new provider for each case starts its hit counts at zero.
    testutil::FakeProvider prov;
    prov.Xtream(
        {.username = "u",
         .password = "p",
         .api = {testutil::UserInfoReply(R"({"user_info":{"auth":1,"status":"Active","max_connections":"1"}})")},
         .live = {{"101", {testutil::RedirectReply(302, nginx_->URL("/ch.ts"))}}}});
    std::string id;
    {
      auto st = store::Store::Open(data);
      ASSERT_TRUE(st);
      store::Account a;
      a.id = "acc";
      a.kind = "xtream";
      a.name = "Home";
      a.creds.base = prov.URL("");
      a.creds.username = "u";
      a.creds.password = "p";
      // Gives the mirrors column something to lose. Names under .invalid are reserved and never
      // resolve.
      a.mirrors = {"http://mirror.invalid"};
      ASSERT_FALSE((*st)->ReplaceAccounts(base::Context(), {a}, "test"));
      store::Channel ch;
      ch.stable_key = "k";
      ch.account_id = "acc";
      ch.name = "One";
      ch.stream_ref = "101";
      ASSERT_FALSE((*st)->UpsertChannel(base::Context(), ch));
      store::Recording r = Upcoming("k", "acc", "News", 3);
      ASSERT_FALSE((*st)->InsertRecording(base::Context(), r));
      id = r.id;
      ASSERT_FALSE((*st)->Close());
    }
    c.spoil();
    {
      auto st = store::Store::Open(data);
      ASSERT_TRUE(st);
      auto a = (*st)->Account(base::Context(), "acc");
      ASSERT_TRUE(a);
      // Both cases set this flag, so it alone does not show that the account is unusable. The
      // empty username does: it is expected only where the recording fails.
      EXPECT_TRUE(a->sealed_lost);
      EXPECT_EQ(a->creds.username.empty(), c.state == "failed");
      ASSERT_FALSE((*st)->Close());
    }
    store::Recording r = RecordUntilFinal(id);
    EXPECT_EQ(r.state, c.state);
    // Lost mirrors do not stop a recording, as the main address and the login suffice. The checks
    // after this are for the lost key.
    if (c.state == "done") {
      EXPECT_GT(r.bytes, 0);
      continue;
    }
    ASSERT_FALSE(r.incidents.empty());
    EXPECT_EQ(r.incidents.back().kind, "refused");
    EXPECT_EQ(r.incidents.back().detail,
              "account credentials unreadable (sealed with another secret.key): restore it or enter the account "
              "again");
    // The cause must be named as such, not appear as a complaint about the empty address that the
    // lost credentials leave.
    for (const auto& inc : r.incidents) EXPECT_EQ(inc.detail.find("needs base"), std::string::npos) << inc.detail;
    auto failure = FailureOf(r);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason, "server_error");
    // With no login to send, the recording must fail before the provider gets any request, for the
    // stream or for the account data.
    EXPECT_EQ(prov.LiveHits("101"), 0);
    EXPECT_EQ(prov.PlayerAPIHits(), 0);
  }
}

}  // namespace
}  // namespace luram::recorder
