// Recordings against the home's own faults: the recordings folder removed
// or made read-only, part files removed while the server is down, the wall
// clock jumping, and a store that refuses the write of a recording's end.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/recorder/recorder_fixture_test.h"
#include "internal/recorder/recording_json.h"
#include "internal/testutil/netns.h"

namespace luram::recorder {
namespace {

using std::chrono::seconds;

int CountLines(const testutil::EventLog& log, std::string_view part) {
  int n = 0;
  for (auto& e : log.Of("log")) n += e.text.find(part) != std::string::npos;
  return n;
}

std::string ReasonOf(const store::Recording& r) {
  auto f = FailureOf(r);
  return f ? f->reason : "";
}

class HomeFaults : public RecorderTest {
 protected:
  // A recorder whose monotonic clock is the manual clock less the jumps the
  // test made: Jump moves the wall clock alone.
  Config JumpingConfig() {
    Config c = MakeConfig();
    c.monotonic = [this] { return clock_.Now().time_since_epoch() - jumped_.load(); };
    return c;
  }
  void Jump(base::Duration d) {
    jumped_ = jumped_.load() + d;
    clock_.Set(clock_.Now() + d);
  }
  // A statement on the store's file through a connection of the test's own.
  void SQL(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(tmp_.Join("data/server.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  std::atomic<base::Duration> jumped_{base::Duration::zero()};
};

TEST_F(HomeFaults, FolderRemovedWhileRecordingEndsTheRecordingWithWhatRemains) {
  int packets = 0;
  std::string id = RunRecording({}, kT0 + 600, &packets);
  ASSERT_GT(packets, 0) << log_.Dump();
  const std::string folder = tmp_.Join("rec") + "/" + Row(id).file_rel;
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(FeedUntil(0, [&] { return IsFinal(Row(id).state); })) << log_.Dump();
  store::Recording r = Row(id);
  // Nothing of it is left: the bytes the writer put into the unlinked file
  // are not the recording's.
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.bytes, 0);
  EXPECT_TRUE(HasIncident(r, "files_missing", "recording folder removed while recording")) << log_.Dump();
  EXPECT_EQ(ReasonOf(r), "files_missing");
  EXPECT_TRUE(log_.WaitFor("recording_failed", id));
  EXPECT_FALSE(rec_->IsRunning(id));
  EXPECT_FALSE(rec_->DiskFull());
  EXPECT_FALSE(std::filesystem::exists(folder));  // not made again to hold nothing
  // More bytes on the stream change nothing and say nothing more.
  for (int i = 0; i < 10; i++) {
    Ingest(0)->fanout->Append(Packets(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_EQ(CountLines(log_, "was removed"), 1) << log_.Dump();
  EXPECT_EQ(Row(id).state, "failed");
}

TEST_F(HomeFaults, ReadOnlyFolderMidRecordingIsNamedNotDiskFull) {
  // The mount turns read-only after a few packets.
  auto calls = std::make_shared<std::atomic<int>>(0);
  int packets = 0;
  std::string id = RunRecording(
      [calls](int fd, const void* p, size_t n) -> ssize_t {
        if ((*calls)++ >= 1) {
          errno = EROFS;
          return -1;
        }
        return ::write(fd, p, n);
      },
      kT0 + 600, &packets);
  ASSERT_TRUE(FeedUntil(0, [&] { return IsFinal(Row(id).state); })) << log_.Dump();
  store::Recording r = Row(id);
  EXPECT_EQ(r.state, "partial");
  EXPECT_TRUE(HasIncident(r, "disk_read_only", "write error: read-only file system")) << log_.Dump();
  EXPECT_FALSE(HasIncident(r, "disk_full", ""));
  EXPECT_EQ(ReasonOf(r), "disk_read_only");
  EXPECT_TRUE(log_.WaitFor("log", "stopped: recordings folder not writable")) << log_.Dump();
  EXPECT_FALSE(log_.Has("log", "disk full"));
  EXPECT_FALSE(log_.Has("disk_full", ""));
  // A mount gone read-only is no full disk: the next recording still tries.
  EXPECT_FALSE(rec_->DiskFull());
}

TEST_F(HomeFaults, ReadOnlyRecordingsFolderAtStartIsWarnedAndNamed) {
  LURAM_IN_MOUNT_NAMESPACE();
  std::filesystem::create_directories(tmp_.Join("rec"));
  ASSERT_TRUE(testutil::MountReadOnly(tmp_.Join("rec")));
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  Make(MakeConfig());
  StartRun();
  EXPECT_TRUE(log_.Has("log", "warning: recordings folder " + tmp_.Join("rec") + " is not writable")) << log_.Dump();
  EXPECT_TRUE(log_.Has("log", "read-only file system")) << log_.Dump();
  ASSERT_TRUE(WaitState(id, "failed")) << log_.Dump();
  store::Recording r = Row(id);
  EXPECT_TRUE(HasIncident(r, "disk_read_only", "recordings folder not writable: read-only file system")) << log_.Dump();
  EXPECT_EQ(ReasonOf(r), "disk_read_only");
  EXPECT_FALSE(rec_->DiskFull());
}

TEST_F(HomeFaults, FreeSpaceUnderTheReserveIsWarnedAtStart) {
  SetDisk(1 << 30, 1 << 20);
  Config c = MakeConfig();
  c.reserve = 64 << 20;
  Make(std::move(c));
  StartRun();
  EXPECT_TRUE(log_.Has("log", "has 1 MB free, not more than the 64 MB kept free")) << log_.Dump();
}

TEST_F(HomeFaults, PartFilesRemovedOrCutWhileStoppedShowOnTheRowAfterBoot) {
  enum class Harm { kRemove, kCut, kUnmount };
  struct Case {
    std::string name;
    Harm harm;
    std::string state;
    int64_t bytes;  // of the row after boot; -1: as recorded
  };
  for (const Case& c : {Case{"removed", Harm::kRemove, "failed", 0}, Case{"cut", Harm::kCut, "partial", 2 * 188},
                        // The whole recordings folder empty is a volume not
                        // mounted yet: nothing is marked against it.
                        Case{"unmounted", Harm::kUnmount, "done", -1}}) {
    SCOPED_TRACE(c.name);
    Fresh(c.name);
    {
      std::scoped_lock l(mu_);
      started_.clear();
    }
    AddAccount("a", 1);
    AddChannel("k1", "a", "One");
    const int64_t now = base::UnixSeconds(clock_.Now());
    std::string id = AddRecording("k1", "a", now - 1, now + 60);
    StartRun();
    ASSERT_TRUE(WaitRunning(id));
    Feed(0, Packets(10), id);
    ASSERT_TRUE(rec_->StopRecording(id));
    ASSERT_EQ(Row(id).state, "done");
    const int64_t recorded = Row(id).bytes;
    StopRun();
    auto segs = store_->Segments(base::Context(), id);
    ASSERT_TRUE(segs && segs->size() == 1);
    const std::string part = (*segs)[0].file_rel;
    if (c.harm == Harm::kRemove) {
      ASSERT_EQ(::unlink(part.c_str()), 0);
    } else if (c.harm == Harm::kCut) {
      ASSERT_EQ(::truncate(part.c_str(), 2 * 188 + 90), 0);
    } else {
      std::filesystem::remove_all(tmp_.Join("rec"));
      std::filesystem::create_directories(tmp_.Join("rec"));
    }
    Make(MakeConfig());
    StartRun();
    store::Recording r = Row(id);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.bytes, c.bytes < 0 ? recorded : c.bytes);
    if (c.harm != Harm::kUnmount) {
      EXPECT_TRUE(HasIncident(r, "files_missing", "part files missing or cut")) << log_.Dump();
      EXPECT_EQ(ReasonOf(r), "files_missing");
    } else {
      EXPECT_FALSE(HasIncident(r, "files_missing", ""));
    }
    // The part keeps its recorded size, for a volume that comes back.
    EXPECT_EQ(store_->Segments(base::Context(), id)->at(0).bytes, recorded);
    // Noted once: the next boot finds the row as the files are.
    StopRun();
    Make(MakeConfig());
    StartRun();
    EXPECT_EQ(Row(id).incidents.size(), r.incidents.size());
  }
}

TEST_F(HomeFaults, HousekeepingNotesAPartRemovedWhileTheServerRuns) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  Config c = MakeConfig();
  c.timings.housekeeping = std::chrono::milliseconds(50);
  Make(std::move(c));
  StartRun();
  ASSERT_TRUE(WaitRunning(id));
  Feed(0, Packets(10), id);
  ASSERT_TRUE(rec_->StopRecording(id));
  // Another recording's folder keeps the recordings folder from looking
  // unmounted.
  std::filesystem::create_directories(tmp_.Join("rec/other"));
  std::filesystem::remove_all(tmp_.Join("rec") + "/" + Row(id).file_rel);
  ASSERT_TRUE(WaitState(id, "failed")) << log_.Dump();
  EXPECT_TRUE(HasIncident(Row(id), "files_missing", "part files missing or cut"));
  EXPECT_EQ(Row(id).bytes, 0);
}

TEST_F(HomeFaults, PartCutWhileRunningIsLoggedOnceWhenItsMediaIsAsked) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  Make(MakeConfig());
  StartRun();
  ASSERT_TRUE(WaitRunning(id));
  Feed(0, Packets(10), id);
  ASSERT_TRUE(rec_->StopRecording(id));
  const std::string part = store_->Segments(base::Context(), id)->at(0).file_rel;
  ASSERT_EQ(::truncate(part.c_str(), 3 * 188 + 5), 0);
  for (int i = 0; i < 2; i++) ASSERT_TRUE(rec_->Parts(base::Context(), id));
  EXPECT_EQ(CountLines(log_, "part files missing or cut"), 1) << log_.Dump();
}

TEST_F(HomeFaults, ClockJumpingForwardOverTheEndEndsPartialAndFailsWhatItSkipped) {
  AddAccount("a", 1);
  AddAccount("b", 1);
  AddChannel("k1", "a", "One");
  AddChannel("k2", "b", "Two");
  // A 90 s programme, and one due two minutes later.
  std::string running = AddRecording("k1", "a", kT0 - 1, kT0 + 90);
  std::string later = AddRecording("k2", "b", kT0 + 120, kT0 + 210);
  Make(JumpingConfig());
  StartRun();
  ASSERT_TRUE(WaitRunning(running));
  Feed(0, Packets(10), running);
  clock_.Advance(seconds(15));
  Jump(seconds(3600));
  ASSERT_TRUE(WaitState(running, "partial")) << log_.Dump();
  store::Recording r = Row(running);
  EXPECT_TRUE(HasIncident(r, "clock_jump", "system clock jumped forward 3600 s")) << log_.Dump();
  EXPECT_EQ(ReasonOf(r), "clock_jumped");
  // The recording lasted 15 s, not an hour and 15 s.
  EXPECT_LT(r.duration_s, 60);
  ASSERT_TRUE(WaitState(later, "failed")) << log_.Dump();
  store::Recording l = Row(later);
  EXPECT_TRUE(HasIncident(l, "clock_jump", "forward 3600 s"));
  EXPECT_FALSE(HasIncident(l, "refused", "not started"));
  EXPECT_EQ(ReasonOf(l), "clock_jumped");
  EXPECT_EQ(CountLines(log_, "system clock jumped"), 1) << log_.Dump();
}

TEST_F(HomeFaults, ClockJumpingBackIsMarkedLoggedAndPlannedAgain) {
  AddAccount("a", 1);
  AddAccount("b", 1);
  AddChannel("k1", "a", "One");
  AddChannel("k2", "b", "Two");
  AddChannel("k3", "b", "Three");
  std::string running = AddRecording("k1", "a", kT0 - 1, kT0 + 90);
  Make(JumpingConfig());
  StartRun();
  ASSERT_TRUE(WaitRunning(running));
  Feed(0, Packets(5), running);
  // Two overlapping recordings for one slot, stored past the start's plan:
  // only a planning pass tells that one of them cannot be recorded.
  std::string x = AddRecording("k2", "b", kT0 + 5000, kT0 + 6000);
  std::string y = AddRecording("k3", "b", kT0 + 5000, kT0 + 6000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(Row(x).state, "scheduled");
  ASSERT_EQ(Row(y).state, "scheduled");
  Jump(-seconds(600));
  ASSERT_TRUE(log_.WaitFor([&] { return Row(x).state == "conflict" || Row(y).state == "conflict"; })) << log_.Dump();
  ASSERT_TRUE(FeedUntil(0, [&] { return HasIncident(Row(running), "clock_jump", "jumped back 600 s"); }))
      << log_.Dump();
  // The programme's end is the guide's: the recording goes on.
  EXPECT_TRUE(rec_->IsRunning(running));
  EXPECT_EQ(Row(running).state, "recording");
  EXPECT_EQ(CountLines(log_, "system clock jumped back 600 s"), 1) << log_.Dump();
}

TEST_F(HomeFaults, ClockSteppedBackDuringAWholeRecordingEndsDoneWithTheStepOnRecord) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  Make(JumpingConfig());
  StartRun();
  ASSERT_TRUE(WaitRunning(id));
  Feed(0, Packets(5), id);
  clock_.Advance(seconds(20));
  Jump(-seconds(30));
  ASSERT_TRUE(FeedUntil(0, [&] { return HasIncident(Row(id), "clock_jump", "jumped back 30 s"); })) << log_.Dump();
  // Every second goes on being recorded, up to the guide's end.
  clock_.Advance(seconds(71));
  ASSERT_TRUE(FeedUntil(0, [&] { return IsFinal(Row(id).state); })) << log_.Dump();
  store::Recording r = Row(id);
  EXPECT_EQ(r.state, "done") << log_.Dump();
  EXPECT_TRUE(HasIncident(r, "clock_jump", "system clock jumped back 30 s"));
  EXPECT_EQ(ReasonOf(r), "");
}

TEST_F(HomeFaults, ViewingLeaseLastsItsTimeWhateverTheWallClockDoes) {
  AddAccount("a", 1);
  Make(JumpingConfig());
  rec_->PutViewing("dev", "a", "k1");
  // An hour back on the wall clock, then the lease's 70 s and one more.
  Jump(-seconds(3600));
  clock_.Advance(seconds(71));
  auto status = rec_->LiveStatus(base::Context());
  ASSERT_EQ(status.accounts.size(), 1u);
  EXPECT_TRUE(status.accounts[0].leases.empty());
}

TEST_F(HomeFaults, FinalWriteRefusedByTheStoreIsKeptAndWrittenOnceItCan) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  Make(MakeConfig());
  StartRun();
  ASSERT_TRUE(WaitRunning(id));
  const int packets = Feed(0, Packets(10), id);
  // The store now fails every change of a recording or a part.
  SQL("CREATE TRIGGER no_rec BEFORE UPDATE ON recording BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;"
      "CREATE TRIGGER no_seg BEFORE UPDATE ON segment BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
  Ingest(0)->fanout->Append(Packets(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  clock_.Advance(seconds(61));
  ASSERT_TRUE(log_.WaitFor("log", "the store refused its update")) << log_.Dump();
  ASSERT_TRUE(log_.WaitFor([&] { return !rec_->IsRunning(id); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Row(id).state, "recording");  // the store holds what it held
  SQL("DROP TRIGGER no_rec; DROP TRIGGER no_seg;");
  ASSERT_TRUE(WaitState(id, "done")) << log_.Dump();
  store::Recording r = Row(id);
  auto segs = store_->Segments(base::Context(), id);
  const int64_t on_disk = FileSize(segs->at(0).file_rel);
  EXPECT_EQ(r.bytes, on_disk);
  EXPECT_EQ(on_disk, (packets + 4) * 188);
  EXPECT_EQ(segs->at(0).bytes, on_disk);
  EXPECT_TRUE(segs->at(0).closed);
  EXPECT_TRUE(log_.WaitFor("recording_done", id));
  EXPECT_EQ(CountLines(log_, "the store refused its update"), 1) << log_.Dump();
}

TEST_F(HomeFaults, ProviderRefusingTheStartForItsLimitFallsBackToAnotherAccount) {
  // What the ingest reports when the provider answers 403 because another
  // viewer in the house holds the account's one connection.
  const std::string refusal = "provider refused the connection (HTTP 403, slot in use?), next attempt in 11s";
  for (bool second : {true, false}) {
    SCOPED_TRACE(second ? "with a second account" : "alone");
    Fresh(second ? "second" : "alone");
    {
      std::scoped_lock l(mu_);
      started_.clear();
    }
    AddAccount("a", 1);
    AddChannel("k1", "a", "UK: Sport HD", "sport.uk");
    if (second) {
      AddAccount("b", 1, "Backup");
      AddChannel("b1", "b", "UK: Sport", "sport.uk");
    }
    const int64_t now = base::UnixSeconds(clock_.Now());
    std::string id = AddRecording("k1", "a", now - 1, now + 70);
    StartRun();
    ASSERT_TRUE(WaitRunning(id));
    Ingest(0)->Incident("refused", refusal);
    if (!second) {
      ASSERT_TRUE(log_.WaitFor("log", "waiting for its next attempt")) << log_.Dump();
      // Waits as before: the ingest dials again by itself.
      Feed(0, Packets(5), id);
      store::Recording r = Row(id);
      EXPECT_EQ(r.account_id, "a");
      EXPECT_TRUE(HasIncident(r, "refused", "slot in use")) << log_.Dump();
      EXPECT_EQ(Starts(), 1u);
      EXPECT_TRUE(rec_->IsRunning(id));
      continue;
    }
    ASSERT_TRUE(log_.WaitFor([&] { return Starts() == 2 && Row(id).account_id == "b" && rec_->IsRunning(id); }))
        << log_.Dump();
    EXPECT_TRUE(log_.Has("log", "account fallback at start: " + id + " → account b (b1)")) << log_.Dump();
    EXPECT_EQ(Ingest(1)->channel.key, "b1");
    Feed(1, Packets(10), id);
    clock_.Advance(seconds(71));
    ASSERT_TRUE(WaitState(id, "done")) << log_.Dump();
    store::Recording r = Row(id);
    EXPECT_EQ(r.channel_key, "b1");
    EXPECT_TRUE(HasIncident(r, "account_fallback", "account a saturated: recording on Backup (UK: Sport)"));
    EXPECT_FALSE(HasIncident(r, "refused", ""));
    EXPECT_FALSE(rec_->AccountActive("a"));
  }
}

}  // namespace
}  // namespace luram::recorder
