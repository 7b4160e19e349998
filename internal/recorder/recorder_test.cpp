/*
 * Runs the recorder against a fake ingest, a clock moved by hand and a real store and folder, then
 * checks rows, part files, incidents and logged events. A test usually adds an account, a channel
 * and a recording row, builds the recorder with Make, sets it going with StartRun and appends
 * packets to the fake ingest's fanout. The Config is moved into Make, so hooks and timings must be
 * set before that call. The recorder works in the background, so a test waits for a state or an
 * event before it reads results. Schedules follow clock_, while short real sleeps give an unwanted
 * event time to show up. Byte counts are multiples of 188, the size of one transport stream
 * packet.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "internal/platform/platform.h"
#include "internal/recorder/recorder_fixture_test.h"
#include "internal/recorder/recording_json.h"
#include "internal/testutil/scoped_env.h"

namespace luram::recorder {
namespace {

using std::chrono::seconds;

// The plain case that the others vary: the window opened a second before kT0, so the recording is
// due at once, and with no incident on the way it ends as done.
TEST_F(RecorderTest, RecordsOnTimeIntoPartFilesAndEndsDone) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  Make(MakeConfig());
  StartRun();
  ASSERT_TRUE(WaitRunning(id)) << log_.Dump();
  ASSERT_TRUE(log_.WaitFor("recording_started", id));
  auto data = Packets(50);
  // The periodic flush brings the row up to date while recording.
  const int packets = Feed(0, data, id);
  // The window ends at kT0 + 60, so 61 seconds puts the clock just past it and the recording ends
  // by schedule, not by a stop call.
  clock_.Advance(seconds(61));
  ASSERT_TRUE(WaitState(id, "done")) << log_.Dump();
  EXPECT_TRUE(log_.WaitFor("recording_done", id));
  store::Recording r = Row(id);
  EXPECT_EQ(r.bytes, packets * 188);
  // The row keeps the moment recording began, kT0, not the planned start of kT0 - 1.
  EXPECT_EQ(r.started_at, kT0);
  EXPECT_FALSE(r.file_rel.empty());
  auto segs = store_->Segments(base::Context(), id);
  ASSERT_TRUE(segs);
  ASSERT_EQ(segs->size(), 1u);
  EXPECT_TRUE((*segs)[0].closed);
  EXPECT_EQ((*segs)[0].file_rel, tmp_.Join("rec") + "/" + r.file_rel + "/part-0001.ts");
  // Feed may append more packets than it was given and returns the total. Every extra one must
  // equal the last packet of data, so a return of 52 adds two more copies of the final 188 bytes
  // to the expected text.
  std::string want(data.begin(), data.end());
  for (int i = 50; i < packets; i++) want.append(data.end() - 188, data.end());
  EXPECT_EQ(testutil::ReadFile((*segs)[0].file_rel), want);
  EXPECT_FALSE(rec_->IsRunning(id));
  EXPECT_EQ(rec_->ActiveCount().ingests, 0);
}

TEST_F(RecorderTest, TwoRecordingsOfOneChannelShareOneIngestAndRideOutAProviderFailure) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string r1 = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  Make(MakeConfig());
  StartRun();
  ASSERT_TRUE(WaitRunning(r1)) << log_.Dump();
  Ingest(0)->fanout->Append(Packets(10));
  // The account is full, but the channel's ingest runs: the second joins it.
  std::string r2 = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  ASSERT_TRUE(WaitRunning(r2)) << log_.Dump();
  EXPECT_EQ(Starts(), 1u);
  EXPECT_EQ(rec_->ActiveCount().recordings, 2);
  // The first ten packets went straight to the fanout, so they are added by hand; Feed counts only
  // what it appends itself.
  int packets = 10 + Feed(0, Packets(2), r2);
  // Only a kind and a text are handed over, so the reason and status checked below must be worked
  // out from these. This 401 carries no "slot in use?" hint and counts as provider_refused; with
  // the hint, the next test expects connection_limit.
  Ingest(0)->Incident("refused", "provider refused the connection (HTTP 401), next attempt in 5s");
  // What the provider sends once it serves again goes on into the same part.
  packets += Feed(0, Packets(3), r1);
  EXPECT_TRUE(rec_->IsRunning(r1));
  EXPECT_TRUE(rec_->IsRunning(r2));
  clock_.Advance(seconds(61));
  // No packet was lost, yet both rows end as partial: one incident during the recording is enough
  // to rule out done.
  ASSERT_TRUE(WaitState(r1, "partial")) << log_.Dump();
  ASSERT_TRUE(WaitState(r2, "partial")) << log_.Dump();
  EXPECT_TRUE(HasIncident(Row(r1), "refused", "HTTP 401"));
  EXPECT_EQ(FailureOf(Row(r2))->reason, "provider_refused");
  EXPECT_EQ(FailureOf(Row(r2))->status, 401);
  EXPECT_TRUE(log_.Has("log", "provider failure (provider refused the connection (HTTP 401)"));
  // The second joined at the oldest retained byte.
  EXPECT_EQ(Row(r2).bytes, Row(r1).bytes);
  EXPECT_EQ(Row(r2).bytes, packets * 188);
  EXPECT_EQ(store_->Segments(base::Context(), r1)->size(), 1u);
  EXPECT_EQ(Starts(), 1u);
}

// Every incident the engine reports while it goes on dialling marks the
// recording and leaves it running on its slot: the provider's bad minute
// costs that minute, not the rest of the programme.
TEST_F(RecorderTest, NoIncidentOfARunningIngestStopsItsRecordings) {
  // The kind and detail go in through Incident; reason and status are what the row's failure must
  // show afterwards. A status of 0 means the text holds no HTTP status, so the 1005 in the
  // Cloudflare text must not be taken for one.
  struct Case {
    std::string kind, detail, reason;
    int status;
  };
  // The wording of the detail decides the outcome, not the kind alone. Among the gap rows,
  // "without a byte" gives channel_unavailable, "unreachable" gives provider_unreachable and
  // "without a stable period" gives provider_error. Likewise 401 and 403 with the slot hint are a
  // connection_limit, while 406 with the same hint is a provider_error. A change to the engine's
  // messages can therefore change the reason stored.
  const std::vector<Case> cases = {
      {"refused", "provider refused the connection (HTTP 401, slot in use?), next attempt in 11s", "connection_limit",
       401},
      {"refused", "provider refused the connection (HTTP 403, slot in use?), next attempt in 11s", "connection_limit",
       403},
      {"refused", "provider refused the connection (HTTP 406, slot in use?), next attempt in 11s", "provider_error",
       406},
      {"refused", "provider refused the connection (HTTP 458, slot in use?), next attempt in 11s", "provider_error",
       458},
      {"refused", "provider refused the connection (HTTP 503, slot in use?), next attempt in 11s", "provider_error",
       503},
      {"refused", "provider refused the connection (HTTP 509, slot in use?), next attempt in 11s", "provider_error",
       509},
      {"refused", "provider answered HTTP 400, next attempt in 20s", "provider_error", 400},
      {"refused", "every connection of this account is in use by the server", "connection_limit", 0},
      {"rate_limited", "provider silenced locally, next attempt in 30s", "connection_limit", 0},
      {"rate_limited", "provider answered 429, silent for 20s", "connection_limit", 429},
      {"rate_limited", "provider answered 429, next attempt in 20s", "connection_limit", 429},
      {"rate_limited", "CDN 429, next attempt in 20s", "connection_limit", 429},
      {"banned", "portal denies this address, silent for 5m0s", "provider_refused", 0},
      {"banned", "Cloudflare refuses this address (challenge / 1005)", "provider_refused", 0},
      {"off_air", "channel off air (HTTP 404), retrying every 1m0s", "channel_unavailable", 404},
      {"off_air", "stream not found (HTTP 410), retrying every 1m0s", "channel_unavailable", 410},
      {"frozen_source", "source frozen at the provider (same content looping), retry #1 in 15s", "provider_error", 0},
      {"gap", "23 reconnections in 60 s: backing off 1m0s", "provider_error", 0},
      {"gap", "4 upstream connections without a byte", "channel_unavailable", 0},
      {"gap", "240 reconnections without a stable period", "provider_error", 0},
      {"gap", "provider unreachable (Empty reply from server), pausing 1m0s", "provider_unreachable", 0},
      {"gap", "provider error HTTP 502, next attempt in 20s", "provider_error", 502},
  };
  // One account of one slot per case, all recording at once.
  std::vector<std::string> ids;
  for (size_t i = 0; i < cases.size(); i++) {
    const std::string n = std::to_string(i);
    AddAccount("a" + n, 1);
    AddChannel("k" + n, "a" + n, "Channel " + n);
    // This second channel on the same account is used later to probe whether the account's only
    // slot is still taken.
    AddChannel("other" + n, "a" + n, "Other " + n);
    ids.push_back(AddRecording("k" + n, "a" + n, kT0 - 1, kT0 + 60));
  }
  Make(MakeConfig());
  StartRun();
  // Ingests are found by channel key because the order in which the recordings start is not relied
  // on. The lambda returns a value, so it can't use ASSERT macros; it records a failure and falls
  // back to index 0.
  auto ingest_of = [&](size_t c) {
    for (size_t i = 0; i < Starts(); i++) {
      if (Ingest(i)->channel.key == "k" + std::to_string(c)) return i;
    }
    ADD_FAILURE() << "no ingest for case " << c;
    return size_t{0};
  };
  std::vector<int> packets(cases.size());
  for (size_t c = 0; c < cases.size(); c++) {
    // The ingest must exist before ingest_of can find it, so each recording has to be running
    // before it is fed.
    ASSERT_TRUE(WaitRunning(ids[c])) << log_.Dump();
    packets[c] = Feed(ingest_of(c), Packets(4), ids[c]);
  }
  // All incidents are delivered before any account is probed, so every ingest is in trouble at the
  // same time.
  for (size_t c = 0; c < cases.size(); c++) Ingest(ingest_of(c))->Incident(cases[c].kind, cases[c].detail);
  // While the engine waits out its ladder or the governor's pause the
  // recording keeps its slot: another channel of the account has none.
  std::vector<std::string> others;
  for (size_t c = 0; c < cases.size(); c++) {
    const std::string n = std::to_string(c);
    others.push_back(AddRecording("other" + n, "a" + n, kT0 - 1, kT0 + 60));
  }
  rec_->Kick();
  for (size_t c = 0; c < cases.size(); c++) {
    SCOPED_TRACE(cases[c].detail);
    // A conflict proves that the first recording still holds the single slot. Had the incident
    // freed it, this second recording could have started instead.
    ASSERT_TRUE(WaitState(others[c], "conflict")) << log_.Dump();
    EXPECT_TRUE(rec_->IsRunning(ids[c]));
    EXPECT_EQ(Row(ids[c]).state, "recording");
    // Packets that arrive after the incident must still reach the recording; they are added to the
    // total that the final row is checked against.
    packets[c] += Feed(ingest_of(c), Packets(2), ids[c]);
  }
  EXPECT_EQ(rec_->ActiveCount().recordings, static_cast<int>(cases.size()));
  EXPECT_EQ(rec_->ActiveCount().ingests, static_cast<int>(cases.size()));
  // One start per case means that no ingest was restarted after its incident and that none of the
  // probing recordings got one.
  EXPECT_EQ(Starts(), cases.size());
  EXPECT_FALSE(log_.Has("recording_failed", ""));
  clock_.Advance(seconds(61));
  for (size_t c = 0; c < cases.size(); c++) {
    SCOPED_TRACE(cases[c].detail);
    ASSERT_TRUE(WaitState(ids[c], "partial")) << log_.Dump();
    store::Recording r = Row(ids[c]);
    EXPECT_EQ(r.bytes, packets[c] * 188);
    ASSERT_TRUE(FailureOf(r));
    EXPECT_EQ(FailureOf(r)->reason, cases[c].reason);
    EXPECT_EQ(FailureOf(r)->status, cases[c].status);
    EXPECT_TRUE(HasIncident(r, cases[c].kind, cases[c].detail));
  }
}

// Here the ingest itself finishes with an error, unlike an Incident, after which it goes on. The
// account has a second slot, so a start count that stays at 1 shows that no retry was made, not
// that there was no room for one.
TEST_F(RecorderTest, IngestEndingEarlyFailsWithoutRetry) {
  AddAccount("a", 2);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  Make(MakeConfig());
  StartRun();
  ASSERT_TRUE(WaitRunning(id)) << log_.Dump();
  Ingest(0)->fanout->Append(Packets(5));
  Ingest(0)->End(base::Errorf("provider rejected the account"));
  // Packets had already arrived when the ingest ended, but the recording still ends as failed, not
  // partial.
  ASSERT_TRUE(WaitState(id, "failed")) << log_.Dump();
  EXPECT_TRUE(HasIncident(Row(id), "refused", "provider rejected the account"));
  EXPECT_TRUE(log_.Has("log", "failed without retry"));
  EXPECT_EQ(Starts(), 1u);
}

// Both windows closed ten seconds before kT0, so the rows must be settled without any ingest being
// started. The incident text depends on the state the row was in: a scheduled one was "not
// started", one in conflict had a "slot conflict".
TEST_F(RecorderTest, EndWithoutJob) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string sched = AddRecording("k1", "a", kT0 - 100, kT0 - 10);
  std::string conflict = AddRecording("k1", "a", kT0 - 100, kT0 - 10, "conflict");
  Make(MakeConfig());
  StartRun();
  ASSERT_TRUE(WaitState(sched, "failed"));
  ASSERT_TRUE(WaitState(conflict, "failed"));
  EXPECT_TRUE(HasIncident(Row(sched), "refused", "not started"));
  EXPECT_TRUE(HasIncident(Row(conflict), "refused", "slot conflict"));
  EXPECT_TRUE(log_.WaitFor("recording_failed", sched));
  // A row that was already in conflict is failed without a recording_failed event. The check comes
  // after the wait for the other row's event, so the recorder has had its chance to log one.
  EXPECT_FALSE(log_.Has("recording_failed", conflict));
  EXPECT_GT(changes_.load(), 0);
  EXPECT_EQ(Starts(), 0u);
}

// The start is 100 seconds away, near enough for the advance notice. The mark that it was given is
// kept in the row, so a second recorder built on the same store must not repeat it.
TEST_F(RecorderTest, SoonIsAnnouncedOnce) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 + 100, kT0 + 200);
  Make(MakeConfig());
  StartRun();
  ASSERT_TRUE(log_.WaitFor("recording_soon", id));
  // The event can be seen before the mark is stored. Stopping in between would let the next
  // recorder announce the recording again, so the test waits for the mark too.
  ASSERT_TRUE(log_.WaitFor([&] { return Row(id).soon_notified; }));
  StopRun();
  rec_.reset();
  Make(MakeConfig());
  StartRun();
  // An event that must not come can't be waited for; this gives the second recorder real time in
  // which it could have logged one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log_.Of("recording_soon").size(), 1u);
}

TEST_F(RecorderTest, DiskBudgetWritesWholePacketsAndEndsPartial) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  // 1000 bytes above a reserve of 1000; the flag clears above twice that.
  SetDisk(1'000'000, 2000);
  Config c = MakeConfig();
  c.reserve = 1000;
  Make(std::move(c));
  StartRun();
  ASSERT_TRUE(WaitRunning(id)) << log_.Dump();
  Ingest(0)->fanout->Append(Packets(7));  // 1316 bytes against 1000 of budget
  ASSERT_TRUE(WaitState(id, "partial")) << log_.Dump();
  store::Recording r = Row(id);
  // The budget is 2000 - 1000 = 1000 bytes, which holds five whole packets: 5 * 188 = 940. A sixth
  // would need 1128, so the remaining 60 bytes stay unused and the file never ends in a cut
  // packet.
  EXPECT_EQ(r.bytes, 940);
  EXPECT_TRUE(HasIncident(r, "disk_full", "disk full"));
  auto segs = store_->Segments(base::Context(), id);
  EXPECT_EQ(FileSize((*segs)[0].file_rel), 940);
  ASSERT_TRUE(log_.WaitFor("recording_done", id));
  auto all = log_.All();
  // Positions are stored as index + 1 so that 0 can mean not seen. The disk_full event has to come
  // before the recording_done that it caused.
  size_t full = 0, done = 0;
  for (size_t i = 0; i < all.size(); i++) {
    if (all[i].kind == "disk_full") full = i + 1;
    if (all[i].kind == "recording_done") done = i + 1;
  }
  EXPECT_TRUE(full > 0 && full < done);
  EXPECT_TRUE(rec_->DiskFull());
  // No more starts while full: one incident, however many attempts.
  std::string next = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  ASSERT_TRUE(log_.WaitFor([&] { return HasIncident(Row(next), "disk_full", "recordings volume full"); }));
  EXPECT_EQ(Row(next).state, "scheduled");
  // The flag needs more than 2 * 1000 free bytes, so 2001 is the smallest value that clears it.
  SetDisk(1'000'000, 2001);
  clock_.Advance(seconds(31));
  ASSERT_TRUE(log_.WaitFor([&] { return !rec_->DiskFull(); }, seconds(10)));
}

// With 100 bytes free not even one packet of 188 fits, whatever the reserve. The recording still
// gets to run and only fails once packets arrive; as it has no bytes to keep, it ends as failed,
// not partial.
TEST_F(RecorderTest, DiskStopWithNothingWrittenFails) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  SetDisk(1'000'000, 100);
  Make(MakeConfig());
  StartRun();
  ASSERT_TRUE(WaitRunning(id)) << log_.Dump();
  Ingest(0)->fanout->Append(Packets(2));
  ASSERT_TRUE(WaitState(id, "failed")) << log_.Dump();
  EXPECT_TRUE(log_.WaitFor("disk_full", id));
  EXPECT_TRUE(log_.WaitFor("recording_failed", id));
}

// With the variable set, the flag clears at the first free byte instead of above twice the
// reserve. The variable is set before Make and stays in place until the test returns.
TEST_F(RecorderTest, UnderTheTestLimitAnyFreeByteClearsDiskFull) {
  testutil::ScopedEnv limit("LURAM_TEST_DISK_LIMIT_BYTES", "1000");
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  SetDisk(1000, 0);
  Config c = MakeConfig();
  c.reserve = -1;
  Make(std::move(c));
  StartRun();
  ASSERT_TRUE(WaitRunning(id)) << log_.Dump();
  Ingest(0)->fanout->Append(Packets(1));
  ASSERT_TRUE(WaitState(id, "failed")) << log_.Dump();
  // With nothing free the flag must hold through this wait; the single byte granted next is then
  // what clears it.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_TRUE(rec_->DiskFull());
  SetDisk(1000, 1);
  EXPECT_TRUE(log_.WaitFor([&] { return !rec_->DiskFull(); }));
}

TEST_F(RecorderTest, WriteAndSyncErrorsEndTheRecordingWithTheBytesOnDisk) {
  struct Case {
    const char* name;
    bool fail_sync;
    int64_t bytes;  // what the row may claim; 0: every byte that was written
  };
  for (const Case& c : {Case{"write", false, 940}, Case{"sync", true, 0}}) {
    SCOPED_TRACE(c.name);
    AddAccount("a", 1);
    AddChannel("k1", "a", "One");
    std::string id = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
    Config cfg = MakeConfig();
    // Both are shared because the hooks are moved into the recorder while the test keeps reading
    // the values. In the write case taken counts bytes accepted; in the sync case it counts sync
    // calls. at_failed_sync holds the file size at the failed sync, or -1 until then.
    auto taken = std::make_shared<std::atomic<int64_t>>(0);
    auto at_failed_sync = std::make_shared<std::atomic<int64_t>>(-1);
    if (!c.fail_sync) {
      // The volume takes 1000 bytes, then refuses.
      cfg.write_file = [taken](int fd, const void* p, size_t n) -> ssize_t {
        // The limit first shows as a short write and only then as an error. If all 1316 bytes are
        // offered at once, the first call writes 1000 and the next finds no room and gets ENOSPC.
        // The file then holds a cut sixth packet, which has to be trimmed to reach 940.
        int64_t room = 1000 - taken->load();
        if (room <= 0) {
          errno = ENOSPC;
          return -1;
        }
        ssize_t w = ::write(fd, p, std::min<size_t>(n, static_cast<size_t>(room)));
        if (w > 0) *taken += w;
        return w;
      };
    } else {
      // Linux reports a failed write-back once; the next sync succeeds.
      cfg.sync_file = [taken, at_failed_sync](int fd) {
        // Only the first call fails. The size is read at that moment because more packets may
        // follow, and none of those may be claimed. A recorder that simply synced again would
        // succeed and miss the loss.
        if ((*taken)++ == 0) {
          struct stat st {};
          if (::fstat(fd, &st) == 0) *at_failed_sync = st.st_size;
          errno = EIO;
          return -1;
        }
        return 0;
      };
    }
    Make(std::move(cfg));
    StartRun();
    ASSERT_TRUE(WaitRunning(id)) << log_.Dump();
    Ingest(0)->fanout->Append(Packets(7));
    // More packets until a flush has met the failing disk.
    for (int n = 0; n < 300 && Row(id).state != "partial"; n++) {
      // A sleep of 30 ms for at most 300 rounds bounds this at about nine seconds of real time.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      Ingest(0)->fanout->Append(Packets(1));
    }
    ASSERT_TRUE(WaitState(id, "partial")) << log_.Dump();
    store::Recording r = Row(id);
    // A failed sync ends the recording there: the row claims exactly the
    // whole packets the file held when the sync failed, nothing after.
    const int64_t want = c.bytes ? c.bytes : *at_failed_sync - *at_failed_sync % 188;
    if (c.fail_sync) {
      // Seven packets were appended before the loop, so fewer than 1316 bytes would mean the hook
      // saw no proper file. A size still at -1 would round to 0 and be caught here.
      EXPECT_GE(want, 7 * 188);
    }
    EXPECT_EQ(r.bytes, want);
    EXPECT_TRUE(HasIncident(r, "disk_full", "write error: ")) << log_.Dump();
    auto segs = store_->Segments(base::Context(), id);
    // The row, the segment and the file must agree, so bytes beyond the claimed length have to be
    // cut off the file, not just left out of the count.
    EXPECT_EQ(FileSize((*segs)[0].file_rel), want);
    EXPECT_EQ((*segs)[0].bytes, want);
    EXPECT_TRUE(rec_->DiskFull());
    // Both cases share one fixture. The recorder is stopped before it is destroyed, and the list
    // of started ingests is emptied so that Ingest(0) means this pass's ingest in the next one.
    StopRun();
    rec_.reset();
    cancel_ = nullptr;
    started_.clear();
  }
}

// The warning fires below 10 percent free and is re-armed only above 12, so free space that hovers
// around the limit doesn't repeat it.
TEST_F(RecorderTest, DiskLowOnceUntilRearmed) {
  Make(MakeConfig());
  SetDisk(1000, 95);  // 9.5 % against the default 10
  StartRun();
  ASSERT_TRUE(log_.WaitFor("disk_low", R"({"freeBytes":95,"percent":9.5,"totalBytes":1000})"));
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };  // three measures
  settle();
  SetDisk(1000, 115);  // 11.5 %: not yet above threshold + 2
  settle();
  // Falling back to 9 percent stays silent, because 11.5 was not enough to re-arm the warning.
  SetDisk(1000, 90);
  settle();
  EXPECT_EQ(log_.Of("disk_low").size(), 1u);
  SetDisk(1000, 125);  // re-armed
  // A measure must see the 12.5 percent before the space drops again; without this pause the
  // re-arming could be missed and the second warning would not come.
  settle();
  SetDisk(1000, 90);
  ASSERT_TRUE(log_.WaitFor([&] { return log_.Of("disk_low").size() == 2; }));
}

// The row is left in the recording state, as a recorder that went down mid-recording leaves it.
// StartRun must repair the old part and go on in a new one.
TEST_F(RecorderTest, BootCutsOpenPartsAndResumesIntoANewPart) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 - 100, kT0 + 60, "recording");
  store::Recording r = Row(id);
  r.started_at = kT0 - 100;
  r.file_rel = "folder";
  // The store's update and insert calls return an error that is false on success, hence
  // ASSERT_FALSE.
  ASSERT_FALSE(store_->UpdateRecording(base::Context(), r));
  std::string dir = tmp_.Join("rec") + "/folder";
  std::filesystem::create_directories(dir);
  auto pk = Packets(3);
  // Three packets plus 50 stray bytes make 614; the cut has to bring the file back to the last
  // whole packet, at 564.
  testutil::WriteFile(dir + "/part-0001.ts", std::string(pk.begin(), pk.end()) + std::string(50, 'x'));
  // A stray part file that no row names is never written over.
  testutil::WriteFile(dir + "/part-0002.ts", "keep me");
  ASSERT_FALSE(store_->InsertSegment(base::Context(), {id, 1, dir + "/part-0001.ts", 0, kT0 - 100, 0, false}));
  Make(MakeConfig());
  StartRun();
  // Checked with no wait: the cut is finished by the time StartRun returns.
  EXPECT_EQ(FileSize(dir + "/part-0001.ts"), 3 * 188);
  EXPECT_TRUE(log_.Has("log", "resume: segment 1 of " + id + " truncated to 564 bytes"));
  // The row said recording before the start, so only IsRunning shows that a job has really taken
  // it up again.
  ASSERT_TRUE(log_.WaitFor([&] { return rec_->IsRunning(id); })) << log_.Dump();
  EXPECT_EQ(testutil::ReadFile(dir + "/part-0002.ts"), "keep me");
  const int packets = Feed(0, Packets(4), id);
  clock_.Advance(seconds(61));
  ASSERT_TRUE(WaitState(id, "partial")) << log_.Dump();
  store::Recording done = Row(id);
  // The open segment was stored with 0 bytes, so the three old packets can only be counted by
  // looking at the file. The total is those plus what was fed after the restart.
  EXPECT_EQ(done.bytes, (3 + packets) * 188);
  EXPECT_TRUE(HasIncident(done, "power_loss", "server restarted"));
  auto segs = store_->Segments(base::Context(), id);
  ASSERT_EQ(segs->size(), 2u);
  // Number 2 is taken by the stray file on disk although no segment names it, so the second
  // segment uses part-0003.
  EXPECT_EQ((*segs)[1].file_rel, dir + "/part-0003.ts");
  EXPECT_EQ(FileSize(dir + "/part-0003.ts"), packets * 188);
  // The resume is no first start.
  EXPECT_FALSE(log_.Has("recording_started", id));
}

TEST_F(RecorderTest, BootFinishesRecordingsWhoseWindowHasPassed) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 - 100, kT0 - 10, "recording");
  Make(MakeConfig());
  // Boot is called directly, with no run loop. The row must be final when it returns, so nothing
  // is waited for.
  ASSERT_FALSE(rec_->Boot(base::Context()));
  store::Recording r = Row(id);
  EXPECT_EQ(r.state, "failed");  // no bytes
  EXPECT_TRUE(HasIncident(r, "power_loss", "server restarted"));
  // Recordings settled during Boot get their incident in the row but no recording_failed event.
  EXPECT_TRUE(log_.Of("recording_failed").empty());
}

// The row is read straight after the call because StopRecording returns only once the job has
// finished writing it. A stop before the planned end still counts as done, and a second call
// returns false since nothing is running any more.
TEST_F(RecorderTest, StopRecordingReturnsWithTheRowFinal) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  Make(MakeConfig());
  StartRun();
  ASSERT_TRUE(WaitRunning(id)) << log_.Dump();
  const int packets = Feed(0, Packets(3), id);
  EXPECT_TRUE(rec_->StopRecording(id));
  EXPECT_EQ(Row(id).bytes, packets * 188);
  EXPECT_EQ(Row(id).state, "done");
  EXPECT_FALSE(rec_->StopRecording(id));
}

TEST_F(RecorderTest, QuickStopIsNotOverwrittenByTheStartMark) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  Config c = MakeConfig();
  // Ends every ingest at once: the job ends before its row is marked.
  auto inner = c.start_ingest;
  c.start_ingest = [inner](const base::Context& ctx, ingest::Account a, ingest::Channel ch, ingest::Options o) {
    auto ing = inner(ctx, std::move(a), std::move(ch), std::move(o));
    static_cast<FakeIngest*>(ing.get())->End(base::Errorf("gone"));
    return ing;
  };
  Make(std::move(c));
  StartRun();
  ASSERT_TRUE(WaitState(id, "failed")) << log_.Dump();
  // A late write that marks the row as recording would arrive after the failure, so the row is
  // given time and then read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Row(id).state, "failed");
  EXPECT_EQ(Starts(), 1u);
}

TEST_F(RecorderTest, SleepIsInhibitedExactlyWhileAJobRuns) {
  // Counts the inhibitions not yet released. The count is shared so that a release function stays
  // valid even if it outlives the test body.
  auto held = std::make_shared<std::atomic<int>>(0);
  platform::InhibitSleep = [held](std::string_view reason) -> platform::ReleaseFunc {
    EXPECT_EQ(reason, "Luram Server recording");
    ++*held;
    return [held] { --*held; };
  };
  // InhibitSleep is global and would leak into later tests. A destructor puts the defaults back
  // even when a failed ASSERT leaves the test early.
  struct Restore {
    ~Restore() { platform::UsePortableDefaults(); }
  } restore;
  AddAccount("a", 2);
  AddChannel("k1", "a", "One");
  AddChannel("k2", "a", "Two");
  std::string r1 = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  std::string r2 = AddRecording("k2", "a", kT0 - 1, kT0 + 60);
  Make(MakeConfig());
  EXPECT_EQ(held->load(), 0);
  StartRun();
  ASSERT_TRUE(WaitRunning(r1) && WaitRunning(r2)) << log_.Dump();
  // Two jobs share one inhibition: the count is 1, not 2, and it drops only when the last job
  // ends.
  EXPECT_EQ(held->load(), 1);
  ASSERT_TRUE(rec_->StopRecording(r1));
  EXPECT_EQ(held->load(), 1);
  ASSERT_TRUE(rec_->StopRecording(r2));
  EXPECT_EQ(held->load(), 0);
}

TEST_F(RecorderTest, ShutdownLeavesRowsRecordingForTheNextBoot) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  Make(MakeConfig());
  StartRun();
  ASSERT_TRUE(WaitRunning(id)) << log_.Dump();
  const int packets = Feed(0, Packets(3), id);
  // Stopping the recorder is not the end of a recording. The written bytes are stored and the
  // ingest is closed, but the row stays in the recording state, which is what Boot looks for when
  // it resumes.
  StopRun();
  EXPECT_EQ(Row(id).state, "recording");
  EXPECT_EQ(Row(id).bytes, packets * 188);
  EXPECT_TRUE(Ingest(0)->Done().IsClosed());
  EXPECT_EQ(rec_->ActiveCount().recordings, 0);
}

TEST_F(RecorderTest, SaturatedAccountWithoutViewingOrFallbackIsAConflict) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  AddChannel("k2", "a", "Two");
  std::string r1 = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  Make(MakeConfig());
  StartRun();
  ASSERT_TRUE(WaitRunning(r1));
  // Added only once the first is running, so it is certain which of the two holds the slot. It is
  // for another channel and so can't join the running ingest.
  std::string r2 = AddRecording("k2", "a", kT0 - 1, kT0 + 60);
  ASSERT_TRUE(WaitState(r2, "conflict")) << log_.Dump();
  EXPECT_TRUE(log_.WaitFor("conflict", r2));
  EXPECT_TRUE(log_.WaitFor("log", "account a saturated by recordings"));
}

// The two channels differ in name but share "sport.uk". With account a full, the recording moves
// to b, and its row is rewritten to the account and channel really used.
TEST_F(RecorderTest, SaturatedAccountFallsBackToTheSameChannelElsewhere) {
  AddAccount("a", 1);
  AddAccount("b", 1, "Backup");
  AddChannel("k1", "a", "One");
  AddChannel("k2", "a", "UK: Sport HD", "sport.uk");
  AddChannel("b2", "b", "UK: Sport", "sport.uk");
  std::string r1 = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  Make(MakeConfig());
  StartRun();
  ASSERT_TRUE(WaitRunning(r1));
  std::string r2 = AddRecording("k2", "a", kT0 - 1, kT0 + 60);
  ASSERT_TRUE(WaitRunning(r2)) << log_.Dump();
  store::Recording r = Row(r2);
  EXPECT_EQ(r.account_id, "b");
  EXPECT_EQ(r.channel_key, "b2");
  EXPECT_TRUE(HasIncident(r, "account_fallback", "account a saturated: recording on Backup (UK: Sport)"));
  EXPECT_TRUE(rec_->AccountActive("b"));
}

TEST_F(RecorderTest, StartOnAnotherChannelWaitsForTheProviderToReleaseTheSlot) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  AddChannel("k2", "a", "Two");
  std::string r1 = AddRecording("k1", "a", kT0 - 1, kT0 + 6000);
  Make(MakeConfig());
  StartRun();
  ASSERT_TRUE(WaitRunning(r1));
  ASSERT_TRUE(rec_->StopRecording(r1));
  // The slot is held back for ten seconds after the stop at kT0. Three have passed, so the
  // expected message says 7s.
  clock_.Advance(seconds(3));
  std::string r2 = AddRecording("k2", "a", kT0, kT0 + 6000);
  ASSERT_TRUE(log_.WaitFor("log", r2 + ": waiting 7s for the provider to release the previous slot")) << log_.Dump();
  EXPECT_FALSE(rec_->IsRunning(r2));
  ASSERT_TRUE(AdvanceUntil([&] { return rec_->IsRunning(r2); }, seconds(1), 2000)) << log_.Dump();
  // The wait ends at kT0 + 10; the bound leaves three seconds for the clock steps to overshoot.
  EXPECT_LE(base::UnixSeconds(clock_.Now()), kT0 + 13);
  // The same channel never waits.
  ASSERT_TRUE(rec_->StopRecording(r2));
  std::string r3 = AddRecording("k2", "a", kT0, kT0 + 6000);
  ASSERT_TRUE(WaitRunning(r3)) << log_.Dump();
  EXPECT_FALSE(log_.Has("log", r3 + ": waiting"));
}

TEST_F(RecorderTest, AppViewingIsPreempted) {
  AddAccount("a", 1, "Acc");
  AddChannel("k1", "a", "One");
  AddChannel("k9", "a", "Nine");
  Make(MakeConfig());
  StartRun();
  // The viewing is registered before the recording exists, so the account's only slot is already
  // occupied when the recording falls due.
  rec_->PutViewing("dev1", "a", "k9");
  std::string id = AddRecording("k1", "a", kT0, kT0 + 600);
  ASSERT_TRUE(log_.WaitFor("preempt", "\"deviceId\":\"dev1\"")) << log_.Dump();
  EXPECT_TRUE(log_.Has("preempt", "\"stoppedChannelName\":\"Nine\",\"waitSeconds\":12"));
  // Stands for the device giving way. The recording can start only after this, and the incident
  // then says the viewing was stopped, not that it was unreleased.
  rec_->DeleteViewing("dev1");
  ASSERT_TRUE(AdvanceUntil([&] { return rec_->IsRunning(id); }, std::chrono::milliseconds(200), 5000)) << log_.Dump();
  ASSERT_TRUE(log_.WaitFor([&] { return HasIncident(Row(id), "preempted_viewing", "app live viewing was stopped"); }));
}

TEST_F(RecorderTest, AppViewingNotReleasedInTime) {
  AddAccount("a", 1, "Acc");
  AddChannel("k1", "a", "One");
  AddChannel("k9", "a", "Nine");
  Config c = MakeConfig();
  // The clock is moved far ahead while neither device lets go. A lease of one hour keeps the
  // viewings from running out first, so it is the end of the release wait that lets the recording
  // start.
  c.timings.lease = std::chrono::hours(1);
  Make(std::move(c));
  StartRun();
  rec_->PutViewing("dev1", "a", "k9");
  rec_->PutViewing("dev2", "a", "k9");
  std::string id = AddRecording("k1", "a", kT0, kT0 + 600);
  ASSERT_TRUE(log_.WaitFor("preempt", "dev2")) << log_.Dump();
  ASSERT_TRUE(AdvanceUntil([&] { return rec_->IsRunning(id); }, std::chrono::milliseconds(200), 5000)) << log_.Dump();
  // Each device gets its own preempt event, and neither is asked twice while the recorder waits.
  EXPECT_EQ(log_.Of("preempt").size(), 2u);
  ASSERT_TRUE(
      log_.WaitFor([&] { return HasIncident(Row(id), "preempted_viewing", "app viewing not released in time"); }));
}

// An exception from start_ingest must not escape the recorder: it becomes a failed row whose
// incident carries the exception's text.
TEST_F(RecorderTest, EngineThatCannotStartFailsTheRecording) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  Config c = MakeConfig();
  c.start_ingest = [](const base::Context&, ingest::Account, ingest::Channel,
                      ingest::Options) -> std::shared_ptr<ingest::Ingest> { throw std::runtime_error("boom"); };
  Make(std::move(c));
  StartRun();
  ASSERT_TRUE(WaitState(id, "failed")) << log_.Dump();
  EXPECT_TRUE(HasIncident(Row(id), "engine_unavailable", "recording engine unavailable: boom"));
}

// The account exists but no channel has the key "gone", so the recording fails with
// channel_unavailable instead of waiting for its window to end.
TEST_F(RecorderTest, MissingChannelOrAccountFails) {
  AddAccount("a", 1);
  std::string id = AddRecording("gone", "a", kT0 - 1, kT0 + 60);
  Make(MakeConfig());
  StartRun();
  ASSERT_TRUE(WaitState(id, "failed")) << log_.Dump();
  EXPECT_EQ(FailureOf(Row(id))->reason, "channel_unavailable");
}

// Three finished episodes plus one still to record, under a rule that keeps three: finishing the
// fourth must delete the oldest and nothing else.
TEST_F(RecorderTest, KeepLastAndDeleteLeaveForeignFiles) {
  AddAccount("a", 4);
  AddChannel("k1", "a", "One");
  store::Rule rule;
  rule.profile_id = "p";
  rule.kind = "series";
  rule.keep_last = 3;
  ASSERT_FALSE(store_->InsertRule(base::Context(), rule));
  std::vector<std::string> ids;
  for (int i = 0; i < 4; i++) {
    store::Recording r;
    r.profile_id = "p";
    r.rule_id = rule.id;
    r.channel_key = "k1";
    r.account_id = "a";
    r.title = "Ep";
    r.start_at = kT0 - 1000 + i * 10;
    // Only the last row has a window that is still open, so it is the one the recorder picks up.
    r.end_at = i < 3 ? kT0 - 900 : kT0 + 60;
    r.state = i < 3 ? "done" : "scheduled";
    r.bytes = 188;
    r.file_rel = "f" + std::to_string(i);
    ASSERT_FALSE(store_->InsertRecording(base::Context(), r));
    std::filesystem::create_directories(tmp_.Join("rec/" + r.file_rel));
    ASSERT_FALSE(store_->InsertSegment(base::Context(),
                                       {r.id, 1, tmp_.Join("rec/" + r.file_rel + "/part-0001.ts"), 188, 1, 2, true}));
    testutil::WriteFile(tmp_.Join("rec/" + r.file_rel + "/part-0001.ts"), std::string(188, 'G'));
    ids.push_back(r.id);
  }
  testutil::WriteFile(tmp_.Join("rec/f1/notes.txt"), "mine");
  Make(MakeConfig());
  StartRun();
  ASSERT_TRUE(WaitRunning(ids[3]));
  Feed(0, Packets(2), ids[3]);
  ASSERT_TRUE(rec_->StopRecording(ids[3]));
  // Checked with no wait, so the pruning is done before StopRecording returns. ids[0] has the
  // earliest start, kT0 - 1000, and its folder goes too because it held only its part.
  EXPECT_FALSE(store_->Recording(base::Context(), ids[0]));
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("rec/f0")));
  // A folder holding a file that is no part stays.
  ASSERT_FALSE(rec_->DeleteLibraryItem(base::Context(), ids[1]));
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("rec/f1/part-0001.ts")));
  EXPECT_TRUE(std::filesystem::exists(tmp_.Join("rec/f1/notes.txt")));
  EXPECT_TRUE(store_->Recording(base::Context(), ids[2]).has_value());
}

TEST_F(RecorderTest, RetentionDeletesOnlyOldWatchedRecordings) {
  Config c = MakeConfig();
  // With 7 as the second value, recordings watched eight days ago go and one watched a day ago
  // stays.
  c.settings = [] { return Settings{10, 7}; };
  c.timings.housekeeping = std::chrono::milliseconds(20);
  std::vector<std::string> ids;
  for (auto [state, watched] : std::vector<std::pair<std::string, int64_t>>{{"done", kT0 - 8 * 86400},
                                                                            {"partial", kT0 - 8 * 86400},
                                                                            {"failed", kT0 - 8 * 86400},
                                                                            {"done", kT0 - 86400},
                                                                            {"done", 0}}) {
    store::Recording r;
    r.profile_id = "p";
    r.channel_key = "k";
    r.account_id = "a";
    r.state = state;
    r.watched_at = watched;
    ASSERT_FALSE(store_->InsertRecording(base::Context(), r));
    ids.push_back(r.id);
  }
  Make(std::move(c));
  StartRun();
  // Waiting for the second row and then checking the first relies on the first not being deleted
  // later than it.
  ASSERT_TRUE(log_.WaitFor([&] { return !store_->Recording(base::Context(), ids[1]); }));
  EXPECT_FALSE(store_->Recording(base::Context(), ids[0]));
  // These stay for three reasons: one failed, one was watched too recently, and one has a
  // watched_at of 0, which means not watched rather than watched long ago.
  for (int i : {2, 3, 4}) EXPECT_TRUE(store_->Recording(base::Context(), ids[i]).has_value()) << i;
}

}  // namespace
}  // namespace luram::recorder
