// The recorder against changes that arrive while a start waits or a stop
// runs, against a disk that fails its last flush, a stream that breaks its
// framing, store errors and a kill between attach and mark.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "internal/recorder/recorder_fixture_test.h"
#include "internal/recorder/recorder_internal.h"
#include "internal/recorder/recording_json.h"
#include "internal/store/sqlite.h"
#include "internal/testutil/cleanup.h"

namespace luram::recorder {
namespace {

using std::chrono::seconds;

size_t FilesUnder(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    n += it->path().filename() != ".luram-recordings";  // the recorder's mark of its disk
  }
  return n;
}

// A pause in a hook: once armed, the task passing through says so and waits
// until the test lets it go.
struct Hold {
  std::shared_ptr<std::atomic<bool>> armed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<base::Event> held = std::make_shared<base::Event>();
  std::shared_ptr<base::Event> go = std::make_shared<base::Event>();
  void Pass() const {
    if (!armed->load()) return;
    held->Close();
    go->Wait(base::Context());
  }
  // The part writer's write, paused here.
  std::function<ssize_t(int, const void*, size_t)> Write() const {
    return [h = *this](int fd, const void* p, size_t n) {
      h.Pass();
      return ::write(fd, p, n);
    };
  }
  // The part writer's sync, paused here.
  std::function<int(int)> Sync() const {
    return [h = *this](int fd) {
      h.Pass();
      return ::fsync(fd);
    };
  }
};

// A start that waits for the provider to release a slot reads its row again
// before it launches: a cancel stops it, a move sends it to the new channel,
// and the pending start is announced as coming.
TEST_F(RecorderTest, AStartWaitingForAReleaseSeesTheRowAsItIsNow) {
  struct Case {
    const char* name;
    bool cancel;  // else: moved to k3 on account b
  };
  for (const Case& c : {Case{"cancel", true}, Case{"move", false}}) {
    SCOPED_TRACE(c.name);
    Fresh(c.name);
    const size_t before = Starts();
    AddAccount("a", 1);
    AddAccount("b", 1);
    AddChannel("k1", "a", "One");
    AddChannel("k2", "a", "Two");
    AddChannel("k3", "b", "Three");
    std::string r1 = AddRecording("k1", "a", kT0 - 1, kT0 + 6000);
    StartRun();
    ASSERT_TRUE(WaitRunning(r1)) << log_.Dump();
    ASSERT_TRUE(rec_->StopRecording(r1));
    std::string r2 = AddRecording("k2", "a", base::UnixSeconds(clock_.Now()), kT0 + 6000);
    ASSERT_TRUE(log_.WaitFor("log", r2 + ": waiting")) << log_.Dump();
    // Pending, and so announced.
    ASSERT_TRUE(log_.WaitFor("recording_soon", r2)) << log_.Dump();
    auto m = rec_->Mutate(base::Context(), r2, [&](store::Recording& r) {
      if (c.cancel) {
        r.state = "cancelled";
      } else {
        r.channel_key = "k3";
        r.account_id = "b";
      }
      return true;
    });
    ASSERT_FALSE(m.err);
    if (c.cancel) {
      // The start announces its wait before it goes to sleep on the clock,
      // so the clock moves while something sleeps on it until the wait is
      // over: the start reads the row and gives up.
      ASSERT_TRUE(AdvanceUntil([&] { return TasksNamed("rec-start") == 0; }, seconds(1), 5000)) << log_.Dump();
      EXPECT_FALSE(rec_->IsRunning(r2));
      EXPECT_EQ(Starts(), before + 1);
      EXPECT_EQ(Row(r2).state, "cancelled");
      EXPECT_FALSE(log_.Has("recording_failed", r2));
      auto segs = store_->Segments(base::Context(), r2);
      EXPECT_TRUE(segs && segs->empty());
    } else {
      ASSERT_TRUE(AdvanceUntil([&] { return rec_->IsRunning(r2); }, seconds(1), 2000)) << log_.Dump();
      ASSERT_EQ(Starts(), before + 2);
      EXPECT_EQ(Ingest(before + 1)->channel.key, "k3");
      EXPECT_TRUE(rec_->AccountActive("b"));
    }
  }
}

// A row deleted while its start polls for app viewing to stop never gets a
// job, a part or a folder.
TEST_F(RecorderTest, ARowDeletedDuringThePreemptionPollNeverStarts) {
  AddAccount("a", 1, "Acc");
  AddChannel("k1", "a", "One");
  AddChannel("k9", "a", "Nine");
  Make(MakeConfig());
  StartRun();
  rec_->PutViewing("dev1", "a", "k9");
  std::string id = AddRecording("k1", "a", kT0, kT0 + 600);
  ASSERT_TRUE(log_.WaitFor("preempt", id)) << log_.Dump();
  ASSERT_FALSE(rec_->DeleteLibraryItem(base::Context(), id));
  rec_->DeleteViewing("dev1");
  // Twenty seconds of the recorder's clock, in which no start may happen,
  // and the start task's end.
  AdvanceUntil([] { return false; }, std::chrono::milliseconds(200), 100);
  ASSERT_TRUE(WaitTasksGone("rec-start")) << log_.Dump();
  EXPECT_FALSE(rec_->IsRunning(id));
  EXPECT_EQ(Starts(), 0u);
  EXPECT_EQ(FilesUnder(tmp_.Join("rec")), 0u) << "no folder for a row that is gone";
  EXPECT_FALSE(log_.Has("recording_failed", id));
}

// A stop that takes a job while its start task is still finishing the
// attach keeps the row to itself until the row is final: the start task's
// end leaves the stop's hold alone, so the step does not start the row a
// second time on the ingest that the stop is about to release.
TEST_F(RecorderTest, AStopMeetingTheEndOfItsStartKeepsTheRowUntilItIsFinal) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  Config cfg = MakeConfig();
  // The start task pauses at its last line; the stop pauses in the
  // writer's final sync.
  Hold start, sync;
  start.armed->store(true);
  cfg.logf = [this, start](std::string_view line) {
    log_.Add("log", std::string(line));
    if (line.find("→ segment 1 ") != std::string_view::npos) start.Pass();
  };
  cfg.sync_file = sync.Sync();
  Make(std::move(cfg));
  StartRun();
  ASSERT_TRUE(start.held->Wait(base::Context(), seconds(10))) << log_.Dump();
  ASSERT_TRUE(WaitRunning(id)) << log_.Dump();
  sync.armed->store(true);
  bool stopped = false;
  base::Thread user("user-stop", [&] { stopped = rec_->StopRecording(id); });
  ASSERT_TRUE(sync.held->Wait(base::Context(), seconds(10))) << log_.Dump();
  start.go->Close();
  ASSERT_TRUE(WaitTasksGone("rec-start")) << log_.Dump();
  // A row the step reaches after this one: once it has failed, a whole
  // step has passed over the stopping row.
  std::string later = AddRecording("k1", "a", kT0, kT0);
  ASSERT_TRUE(WaitState(later, "failed")) << log_.Dump();
  ASSERT_TRUE(WaitTasksGone("rec-start")) << log_.Dump();
  EXPECT_FALSE(rec_->IsRunning(id));
  auto segs = store_->Segments(base::Context(), id);
  ASSERT_TRUE(segs);
  EXPECT_EQ(segs->size(), 1u) << log_.Dump();
  sync.go->Close();
  user.Join();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(IsFinal(Row(id).state));
  EXPECT_FALSE(rec_->IsRunning(id));
  EXPECT_EQ(rec_->ActiveCount().ingests, 0);
}

// A user's stop that meets the end stop returns only once the row is final.
TEST_F(RecorderTest, AStopRacingTheEndStopReturnsWithTheRowFinal) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  Config cfg = MakeConfig();
  Hold sync;
  cfg.sync_file = sync.Sync();
  Make(std::move(cfg));
  StartRun();
  ASSERT_TRUE(WaitRunning(id)) << log_.Dump();
  const int packets = Feed(0, Packets(3), id);
  sync.armed->store(true);
  clock_.Advance(seconds(61));
  // The end stop is under way: its writer sits in a flush.
  ASSERT_TRUE(sync.held->Wait(base::Context(), seconds(10)));
  ASSERT_TRUE(log_.WaitFor([&] { return !rec_->IsRunning(id); }));
  std::atomic<bool> returned{false};
  bool stopped = false;
  base::Thread user("user-stop", [&] {
    stopped = rec_->StopRecording(id);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load()) << "returned while the end stop still ran";
  sync.go->Close();
  user.Join();
  EXPECT_TRUE(stopped);
  store::Recording r = Row(id);
  EXPECT_EQ(r.state, "done");
  EXPECT_GE(r.bytes, packets * 188);
}

// A follower (a download, the player) reads the parts until they stop
// growing: while a stopping job still writes its last buffer, the parts
// must not read as finished with the sizes from before that write.
TEST_F(RecorderTest, PartsGrowUntilTheStoppingJobHasWrittenItsLastBuffer) {
  Hold write;
  int packets = 0;
  std::string id = RunRecording(write.Write(), kT0 + 60, &packets);
  ASSERT_TRUE(rec_->IsRunning(id)) << log_.Dump();
  // The next write of the part waits here, with the bytes of its buffer
  // not yet in the file: the writer flushes at the first chunk once the
  // flush interval has passed since its last flush, which Feed saw.
  write.armed->store(true);
  testutil::Cleanup unheld([g = write.go] { g->Close(); });  // however the test ends
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  Ingest(0)->fanout->Append(Packets(5));
  ASSERT_TRUE(write.held->Wait(base::Context(), seconds(10))) << log_.Dump();
  bool stopped = false;
  base::Thread user("user-stop", [&] { stopped = rec_->StopRecording(id); });
  // Declared after the stopping task, so that an assertion that ends the
  // test early lets the write, and so the stop, finish before it is joined.
  testutil::Cleanup release([g = write.go] { g->Close(); });
  ASSERT_TRUE(log_.WaitFor([&] { return !rec_->IsRunning(id); }));
  auto during = rec_->Parts(base::Context(), id);
  ASSERT_TRUE(during) << during.error().Message();
  EXPECT_TRUE(during->growing) << "finished while the last buffer was still on its way";
  ASSERT_EQ(during->parts.size(), 1u);
  EXPECT_EQ(during->parts[0].size, packets * 188);
  write.go->Close();
  user.Join();
  EXPECT_TRUE(stopped);
  auto after = rec_->Parts(base::Context(), id);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->growing);
  ASSERT_EQ(after->parts.size(), 1u);
  EXPECT_EQ(after->parts[0].size, (packets + 5) * 188);
}

// Stopped at its end, a recording whose last flush fails ends "partial"
// with the write failure, and the disk counts as full.
TEST_F(RecorderTest, AFailedLastFlushIsAWriteIncident) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  Config cfg = MakeConfig();
  auto fail = std::make_shared<std::atomic<bool>>(false);
  cfg.sync_file = [fail](int fd) {
    if (fail->load()) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  };
  Make(std::move(cfg));
  StartRun();
  ASSERT_TRUE(WaitRunning(id)) << log_.Dump();
  Feed(0, Packets(3), id);
  fail->store(true);
  clock_.Advance(seconds(61));
  ASSERT_TRUE(log_.WaitFor([&] { return IsFinal(Row(id).state); })) << log_.Dump();
  store::Recording r = Row(id);
  EXPECT_EQ(r.state, "partial");
  EXPECT_TRUE(HasIncident(r, "disk_full", "write error: ")) << log_.Dump();
  EXPECT_EQ(FailureOf(r)->reason, "disk_full");
  EXPECT_TRUE(rec_->DiskFull());
}

// A chunk that is not whole packets is a fault of that stream: its piece
// waits for the rest, or is dropped with an incident, and no other
// recording hears of a full disk.
TEST_F(RecorderTest, AFramingFaultOnOneChannelLeavesTheOthersAlone) {
  AddAccount("a", 2);
  AddChannel("k1", "a", "One");
  AddChannel("k2", "a", "Two");
  std::string bad = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  Make(MakeConfig());
  StartRun();
  ASSERT_TRUE(WaitRunning(bad)) << log_.Dump();
  auto pk = Packets(6);
  auto fan = Ingest(0)->fanout;
  // Two packets split across chunks, then a piece nothing continues.
  fan->Append(std::vector<uint8_t>(pk.begin(), pk.begin() + 300));
  fan->Append(std::vector<uint8_t>(pk.begin() + 300, pk.begin() + 376));
  fan->Append(std::vector<uint8_t>(pk.begin() + 376, pk.begin() + 476));
  fan->Append(std::vector<uint8_t>(pk.begin() + 564, pk.end()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(rec_->DiskFull());
  std::string good = AddRecording("k2", "a", kT0 - 1, kT0 + 60);
  ASSERT_TRUE(WaitRunning(good)) << log_.Dump();
  Feed(1, Packets(3), good);
  clock_.Advance(seconds(61));
  ASSERT_TRUE(WaitState(good, "done")) << log_.Dump();
  ASSERT_TRUE(WaitState(bad, "done")) << log_.Dump();
  store::Recording r = Row(bad);
  EXPECT_TRUE(HasIncident(r, "gap", "dropped 100 bytes of an incomplete packet")) << log_.Dump();
  EXPECT_FALSE(HasIncident(r, "disk_full", ""));
  EXPECT_FALSE(HasIncident(Row(good), "disk_full", ""));
  // The two whole packets, then what followed the dropped piece.
  auto segs = store_->Segments(base::Context(), bad);
  std::string file = testutil::ReadFile((*segs)[0].file_rel);
  ASSERT_EQ(file.size(), static_cast<size_t>(5 * 188));
  EXPECT_EQ(file.substr(0, 376), std::string(pk.begin(), pk.begin() + 376));
  EXPECT_EQ(file.substr(376), std::string(pk.begin() + 564, pk.end()));
}

// A store error other than "not found" while reading the channel is tried
// again at the next step, not taken for a channel that is gone.
TEST_F(RecorderTest, ATransientReadErrorIsRetried) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  auto conn = store::Conn::Open(tmp_.Join("data") + "/server.db", false);
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->Exec("ALTER TABLE channel RENAME TO channel_away"));
  std::string id = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  Make(MakeConfig());
  StartRun();
  ASSERT_TRUE(log_.WaitFor("log", "start " + id)) << log_.Dump();
  EXPECT_EQ(Row(id).state, "scheduled");
  ASSERT_TRUE((*conn)->Exec("ALTER TABLE channel_away RENAME TO channel"));
  ASSERT_TRUE(WaitRunning(id)) << log_.Dump();
  EXPECT_TRUE(Row(id).incidents.empty());
}

// Killed after a part was attached and before the row was marked: boot
// closes that part at whole packets, and the next start resumes after it.
TEST_F(RecorderTest, BootClosesThePartOfARowKilledBeforeItsMark) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  std::string dir = tmp_.Join("rec") + "/folder";
  std::filesystem::create_directories(dir);
  auto pk = Packets(2);
  testutil::WriteFile(dir + "/part-0001.ts", std::string(pk.begin(), pk.end()) + std::string(20, 'x'));
  ASSERT_FALSE(store_->InsertSegment(base::Context(), {id, 1, dir + "/part-0001.ts", 0, kT0 - 1, 0, false}));
  Make(MakeConfig());
  ASSERT_FALSE(rec_->Boot(base::Context()));
  auto segs = store_->Segments(base::Context(), id);
  ASSERT_EQ(segs->size(), 1u);
  EXPECT_TRUE((*segs)[0].closed);
  EXPECT_EQ((*segs)[0].bytes, 2 * 188);
  EXPECT_EQ(FileSize(dir + "/part-0001.ts"), 2 * 188);
  EXPECT_EQ(Row(id).bytes, 2 * 188);
  EXPECT_EQ(Row(id).state, "scheduled");
}

// A part writer that a slow disk holds up until the fan-out drops it goes on
// in the next part with what the stream still holds, on the same ingest: the
// recording loses only the stretch it could not write, and ends "partial",
// not "failed".
TEST_F(RecorderTest, AWriterDroppedBehindASlowDiskGoesOnInTheNextPart) {
  fanout_.lossless_limit = 256 << 10;
  fanout_.retain = 64 << 10;
  Hold write;
  int packets = 0;
  std::string id = RunRecording(write.Write(), kT0 + 3600, &packets);
  ASSERT_TRUE(rec_->IsRunning(id)) << log_.Dump();
  const std::shared_ptr<ingest::Fanout> fanout = Ingest(0)->fanout;
  // The disk stalls at the next write, a minute into the stream, while the
  // stream runs on far past what the fan-out holds for a writer.
  clock_.Advance(seconds(60));
  write.armed->store(true);
  testutil::Cleanup release([g = write.go] { g->Close(); });
  for (int n = 0; n < 300 && !write.held->IsClosed(); n++) {
    fanout->Append(Packets(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ASSERT_TRUE(write.held->IsClosed()) << log_.Dump();
  const auto flood = Packets(50);
  for (int i = 0; i < 60; i++) fanout->Append(flood);
  ASSERT_EQ(fanout->MaxLosslessLag(), 0) << "the fan-out has dropped the writer";
  write.go->Close();

  // The second part takes what the stream still holds, then what follows.
  auto second_part = [&]() -> int64_t {
    auto segs = store_->Segments(base::Context(), id);
    return segs && segs->size() == 2 ? segs->back().bytes : -1;
  };
  for (int n = 0; n < 300 && second_part() < (64 << 10); n++) {
    fanout->Append(Packets(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ASSERT_GE(second_part(), 64 << 10) << log_.Dump();
  EXPECT_TRUE(rec_->IsRunning(id));
  EXPECT_EQ(Starts(), 1u) << "the same ingest goes on";
  EXPECT_TRUE(rec_->StopRecording(id));

  store::Recording r = Row(id);
  EXPECT_EQ(r.state, "partial");
  EXPECT_FALSE(HasIncident(r, "refused", "")) << "the ingest never ended";
  bool hole = false;
  for (auto& inc : r.incidents) {
    if (inc.kind == "gap" && inc.detail.find("fell behind") != std::string::npos) hole = inc.seconds > 1;
  }
  EXPECT_TRUE(hole) << "the lost stretch is an incident of its length";
  auto segs = store_->Segments(base::Context(), id);
  ASSERT_TRUE(segs);
  ASSERT_EQ(segs->size(), 2u);
  const store::Segment& first = (*segs)[0];
  const store::Segment& second = (*segs)[1];
  EXPECT_TRUE(first.closed && second.closed);
  EXPECT_GE(first.bytes, packets * 188) << "what came before the stall is kept";
  EXPECT_TRUE(second.file_rel.ends_with("/part-0002.ts")) << second.file_rel;
  EXPECT_EQ(FileSize(first.file_rel), first.bytes);
  EXPECT_EQ(FileSize(second.file_rel), second.bytes);
  EXPECT_EQ(r.bytes, first.bytes + second.bytes);
  EXPECT_LT(r.bytes, fanout->Head()) << "the stretch behind the drop is not there";
}

// The disk of two recordings on one channel: a write to the slow one's first
// part passes the hold (and fails after it, when asked to); the bytes written
// to the kept one's part are counted.
struct TwoParts {
  Hold hold;
  std::mutex mu;
  std::filesystem::path slow, kept;
  std::atomic<bool> fail{false};
  std::atomic<int64_t> kept_written{0};

  static std::function<ssize_t(int, const void*, size_t)> Write(const std::shared_ptr<TwoParts>& d) {
    return [d](int fd, const void* p, size_t n) -> ssize_t {
      std::error_code ec;
      const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
      std::filesystem::path slow, kept;
      {
        std::scoped_lock l(d->mu);
        slow = d->slow;
        kept = d->kept;
      }
      if (!slow.empty() && path == slow) {
        d->hold.Pass();
        if (d->fail) {
          errno = EIO;
          return -1;
        }
      }
      const ssize_t w = ::write(fd, p, n);
      if (w > 0 && path == kept) d->kept_written += w;
      return w;
    };
  }
};

// One recording's part writer that a slow disk holds until the fan-out drops
// it loses a stretch of its own: the loss is told once, on that recording
// alone, by the hole of its next part when it goes on and by the drop when it
// cannot; the other recording of the channel kept up and carries none of it.
TEST_F(RecorderTest, AWritersDropIsAnIncidentOfItsOwnRecordingAlone) {
  struct Case {
    const char* name;
    bool write_fails;
    bool stopped;          // stopped while its write is held, before it could go on
    const char* told;      // the one incident that tells the loss
    const char* not_told;  // the other, which would tell it twice
  };
  const Case cases[] = {
      {"goes-on", false, false, "recording writer fell behind: ", "recording writer dropped: "},
      {"write-fails", true, false, "recording writer dropped: ", "recording writer fell behind: "},
      {"stopped", false, true, "recording writer dropped: ", "recording writer fell behind: "},
  };
  auto count = [](const store::Recording& r, const std::string& detail) {
    return std::count_if(r.incidents.begin(), r.incidents.end(),
                         [&](const store::Incident& i) { return i.kind == "gap" && i.detail.starts_with(detail); });
  };
  auto text = [](const store::Recording& r) {
    std::string out;
    for (const auto& i : r.incidents) out += fmt::format("{} {} {}; ", i.kind, i.seconds, i.detail);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(c.name);
    fanout_.lossless_limit = 1 << 20;
    fanout_.retain = 64 << 10;
    auto disk = std::make_shared<TwoParts>();
    disk->fail = c.write_fails;
    Config cfg = MakeConfig();
    cfg.write_file = TwoParts::Write(disk);
    rec_.reset();
    Make(std::move(cfg));
    AddAccount("a", 1);
    AddChannel("k1", "a", "One");
    const std::string slow = AddRecording("k1", "a", kT0 - 1, kT0 + 3600, "scheduled", "Slow");
    const std::string kept = AddRecording("k1", "a", kT0 - 1, kT0 + 3600, "scheduled", "Kept");
    const size_t starts = Starts();
    StartRun();
    ASSERT_TRUE(WaitRunning(slow) && WaitRunning(kept)) << log_.Dump();
    ASSERT_EQ(Starts(), starts + 1) << "one ingest for both";
    const std::shared_ptr<FakeIngest> ing = Ingest(starts);
    const std::shared_ptr<ingest::Fanout> fanout = ing->fanout;
    ASSERT_EQ(fanout->Head(), 0) << "both parts start at the stream's first byte";
    auto slow_segs = store_->Segments(base::Context(), slow);
    auto kept_segs = store_->Segments(base::Context(), kept);
    ASSERT_TRUE(slow_segs && slow_segs->size() == 1 && kept_segs && kept_segs->size() == 1);
    {
      std::scoped_lock l(disk->mu);
      disk->slow = std::filesystem::canonical(slow_segs->front().file_rel);
      disk->kept = std::filesystem::canonical(kept_segs->front().file_rel);
    }
    const std::string kept_before = text(Row(kept));

    // The slow part's disk stalls at its next write, which comes at a flush,
    // as a packet arrives.
    disk->hold.armed->store(true);
    testutil::Cleanup release([g = disk->hold.go] { g->Close(); });
    for (int n = 0; n < 1000 && !disk->hold.held->IsClosed(); n++) {
      fanout->Append(Packets(1));
      disk->hold.held->Wait(base::Context(), std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(disk->hold.held->IsClosed()) << log_.Dump();
    // The stream runs on past the writer's limit, a chunk at a time: each
    // waits until the kept writer has written all but half the limit, so
    // that only the held one falls that far behind.
    const auto chunk = Packets(50);
    const int64_t until = fanout->Head() + (4 << 20);
    while (ing->drops == 0 && fanout->Head() < until) {
      fanout->Append(chunk);
      ASSERT_TRUE(log_.WaitFor([&] { return disk->kept_written >= fanout->Head() - (512 << 10); }, seconds(60)))
          << log_.Dump();
    }
    ASSERT_EQ(ing->drops, 1) << "the held writer alone was dropped";
    EXPECT_TRUE(log_.WaitFor("log", "recording writer dropped: ")) << log_.Dump();
    if (c.stopped) {
      // A minute of stream so far, so that the stretch behind lasts a while
      // at its rate. The stop is under way (the job is no longer running)
      // before the held write returns.
      clock_.Advance(std::chrono::seconds(60));
      auto stop = std::async(std::launch::async, [&] { return rec_->StopRecording(slow); });
      const bool stopping = log_.WaitFor([&] { return !rec_->IsRunning(slow); });
      // Released whatever happened: the stop waits for the held write, and
      // the future would wait for the stop on the way out.
      disk->hold.go->Close();
      ASSERT_TRUE(stopping) << log_.Dump();
      ASSERT_EQ(stop.wait_for(std::chrono::seconds(60)), std::future_status::ready) << log_.Dump();
      EXPECT_TRUE(stop.get());
      const store::Recording s = Row(slow);
      EXPECT_EQ(s.state, "partial") << "the recording misses the stretch its writer was behind: " << text(s);
      auto segs = store_->Segments(base::Context(), slow);
      EXPECT_TRUE(segs && segs->size() == 1) << "it did not go on";
    } else if (c.write_fails) {
      disk->hold.go->Close();
      // The writer ends by itself, on its write error.
      ASSERT_TRUE(log_.WaitFor([&] { return !rec_->IsRunning(slow) && Row(slow).state != "recording"; }))
          << log_.Dump();
      EXPECT_TRUE(HasIncident(Row(slow), "disk_full", "write error"));
    } else {
      disk->hold.go->Close();
      ASSERT_TRUE(log_.WaitFor([&] {
        auto segs = store_->Segments(base::Context(), slow);
        return segs && segs->size() == 2;
      })) << log_.Dump();
      EXPECT_TRUE(rec_->StopRecording(slow));
    }
    EXPECT_TRUE(rec_->IsRunning(kept)) << "the kept recording goes on";
    EXPECT_TRUE(rec_->StopRecording(kept));

    const store::Recording s = Row(slow);
    EXPECT_EQ(count(s, c.told), 1) << text(s);
    EXPECT_EQ(count(s, c.not_told), 0) << "the same loss twice: " << text(s);
    const store::Recording k = Row(kept);
    EXPECT_EQ(text(k), kept_before) << "the other recording lost nothing";
    EXPECT_EQ(k.state, "done");
    auto segs = store_->Segments(base::Context(), kept);
    ASSERT_TRUE(segs);
    EXPECT_EQ(segs->size(), 1u) << "the kept writer was never dropped";
  }
}

// Folders the recorder makes get 0755 whatever the umask, the recordings
// root and the parents too.
TEST_F(RecorderTest, FoldersItMakesAre0755) {
  AddAccount("a", 1);
  AddChannel("k1", "a", "One");
  std::string id = AddRecording("k1", "a", kT0 - 1, kT0 + 60);
  Config cfg = MakeConfig();
  const std::string root = tmp_.Join("deep") + "/media/rec";
  cfg.recordings_dir = [root] { return root; };
  Make(std::move(cfg));
  mode_t old = ::umask(077);
  StartRun();
  bool running = WaitRunning(id);
  ::umask(old);
  ASSERT_TRUE(running) << log_.Dump();
  auto mode = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  EXPECT_EQ(mode(tmp_.Join("deep")), 0755u);
  EXPECT_EQ(mode(tmp_.Join("deep") + "/media"), 0755u);
  EXPECT_EQ(mode(root), 0755u);
  EXPECT_EQ(mode(root + "/" + Row(id).file_rel), 0755u);
}

}  // namespace
}  // namespace luram::recorder
