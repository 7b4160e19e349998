// Recordings whose files go where the server cannot see them: a folder
// moved by hand, a disk detached while recording or missing at a boot, and
// a library restored to other paths. A row follows its files; it never
// rewrites them.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/recorder/recorder_fixture_test.h"
#include "internal/recorder/recording_json.h"
#include "internal/testutil/netns.h"

namespace luram::recorder {
namespace {

namespace fs = std::filesystem;

std::string FailureReason(const store::Recording& r) {
  auto f = FailureOf(r);
  return f ? f->reason : "";
}

int LinesWith(const testutil::EventLog& log, std::string_view part) {
  int n = 0;
  for (auto& e : log.Of("log")) n += e.text.find(part) != std::string::npos;
  return n;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The names under dir, recursively.
std::vector<std::string> Under(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(fs::relative(it->path(), dir).string());
  }
  return out;
}

class DiskFaults : public RecorderTest {
 protected:
  // Each case its own store, data folder, recordings folder and disk.
  void Case(const std::string& name) {
    Fresh(name);
    {
      std::scoped_lock l(mu_);
      started_.clear();
    }
    data_ = tmp_.Join("case-" + name);
    rec_dir_ = tmp_.Join("rec-" + name);
    disk_ = tmp_.Join("disk-" + name);
    fs::create_directories(rec_dir_);
    fs::create_directories(disk_);
  }
  Config DiskConfig() {
    Config c = MakeConfig();
    c.data_dir = data_;
    c.recordings_dir = [this] { return rec_dir_; };
    c.timings.housekeeping = std::chrono::milliseconds(50);
    c.timings.blocked_retry = std::chrono::milliseconds(50);
    return c;
  }
  // The disk mounted at the recordings folder, and detached as umount -l
  // does; only inside the test's own mount namespace.
  bool Mount() {
    return testutil::InMountNamespace() && ::mount(disk_.c_str(), rec_dir_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  bool Detach() { return testutil::InMountNamespace() && ::umount2(rec_dir_.c_str(), MNT_DETACH) == 0; }
  // A recording from now on, running, with a few packets written.
  std::string Running(int64_t length) {
    AddAccount("a", 1);
    AddChannel("k1", "a", "One");
    const int64_t now = base::UnixSeconds(clock_.Now());
    std::string id = AddRecording("k1", "a", now - 1, now + length);
    Make(DiskConfig());
    StartRun();
    EXPECT_TRUE(WaitRunning(id)) << log_.Dump();
    Feed(0, Packets(10), id);
    return id;
  }
  // The fake ingest of the channel.
  size_t IngestOf(const std::string& key) {
    std::scoped_lock l(mu_);
    for (size_t i = 0; i < started_.size(); i++) {
      if (started_[i]->channel.key == key) return i;
    }
    ADD_FAILURE() << "no ingest of " << key;
    return 0;
  }
  std::vector<store::Segment> Segs(const std::string& id) {
    auto s = store_->Segments(base::Context(), id);
    return s ? *s : std::vector<store::Segment>{};
  }

  std::string data_, rec_dir_, disk_;
};

TEST_F(DiskFaults, PartMovedAwayOrOnADetachedDiskKeepsEveryByteAndIsServedWholeOnceBack) {
  LURAM_IN_MOUNT_NAMESPACE();
  struct Harm {
    std::string name;
    bool detach;
    std::string kind, detail;
  };
  for (const Harm& h : {Harm{"moved", false, "files_missing", "recording folder moved away while recording"},
                        Harm{"detached", true, "disk_missing", "the recordings disk was detached while recording"}}) {
    SCOPED_TRACE(h.name);
    Case(h.name);
    if (h.detach) ASSERT_TRUE(Mount());
    std::string id = Running(600);
    const std::string folder = Row(id).file_rel;
    const std::string stored = rec_dir_ + "/" + folder + "/part-0001.ts";
    ASSERT_EQ(Segs(id).at(0).file_rel, stored);
    const int64_t flushed = Segs(id).at(0).bytes;
    ASSERT_GT(flushed, 0);
    // Where the file lives on, out of the server's sight.
    const std::string away = h.detach ? disk_ + "/" + folder : rec_dir_ + "/elsewhere/" + folder;
    if (h.detach) {
      ASSERT_TRUE(Detach());
    } else {
      fs::create_directories(rec_dir_ + "/elsewhere");
      fs::rename(rec_dir_ + "/" + folder, away);
    }
    ASSERT_TRUE(FeedUntil(0, [&] { return IsFinal(Row(id).state); })) << log_.Dump();
    const int64_t size = FileSize(away + "/part-0001.ts");
    // Closed as it was: not cut, not removed, every byte written kept.
    EXPECT_GE(size, flushed);
    EXPECT_EQ(size % 188, 0);
    EXPECT_EQ(Segs(id).at(0).bytes, size);
    store::Recording r = Row(id);
    EXPECT_EQ(r.state, "failed");
    EXPECT_EQ(r.bytes, 0);  // nothing of it can be seen now
    EXPECT_TRUE(HasIncident(r, h.kind, h.detail)) << log_.Dump();
    EXPECT_TRUE(HasIncident(r, h.kind, std::to_string(size) + " bytes written")) << log_.Dump();
    EXPECT_EQ(FailureReason(r), h.kind);
    EXPECT_FALSE(rec_->DiskFull());
    if (h.detach) {
      ASSERT_TRUE(log_.WaitFor([&] { return rec_->DiskMissing(); })) << log_.Dump();
      EXPECT_TRUE(Under(rec_dir_).empty()) << "written into the bare mount point";
      ASSERT_TRUE(Mount());
    } else {
      fs::rename(away, rec_dir_ + "/" + folder);
    }
    // The hourly pass gives the row its bytes back; it stopped early.
    ASSERT_TRUE(log_.WaitFor([&] { return Row(id).bytes == size; })) << log_.Dump();
    r = Row(id);
    EXPECT_EQ(r.state, "partial");
    EXPECT_TRUE(HasIncident(r, h.kind, h.detail));
    auto parts = rec_->Parts(base::Context(), id);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->parts.size(), 1u);
    EXPECT_EQ(parts->parts[0].path, stored);
    EXPECT_EQ(parts->parts[0].size, size);
    EXPECT_FALSE(rec_->DiskMissing());
    StopRun();
  }
}

TEST_F(DiskFaults, ABootWithoutItsDiskMarksAndWritesNothingAndTheDiskComingBackIsPickedUp) {
  LURAM_IN_MOUNT_NAMESPACE();
  for (bool stray : {false, true}) {
    SCOPED_TRACE(stray ? "a stray file in the mount point" : "an empty mount point");
    Case(stray ? "stray" : "empty");
    ASSERT_TRUE(Mount());
    std::string old = Running(60);
    ASSERT_TRUE(rec_->StopRecording(old));
    ASSERT_EQ(Row(old).state, "done");
    const int64_t recorded = Row(old).bytes;
    StopRun();
    ASSERT_TRUE(Detach());
    if (stray) std::ofstream(rec_dir_ + "/notes.txt") << "x";
    const int64_t now = base::UnixSeconds(clock_.Now());
    std::string later = AddRecording("k1", "a", now - 1, now + 600);
    Make(DiskConfig());
    StartRun();
    EXPECT_TRUE(rec_->DiskMissing());
    EXPECT_EQ(LinesWith(log_, "the recordings disk is not mounted: " + rec_dir_), 1) << log_.Dump();
    ASSERT_TRUE(log_.WaitFor([&] {
      return HasIncident(Row(later), "disk_missing", "the recordings disk is not mounted");
    })) << log_.Dump();
    EXPECT_EQ(FailureReason(Row(later)), "disk_missing");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a few retries and hourly passes
    EXPECT_FALSE(rec_->IsRunning(later));
    EXPECT_EQ(Row(later).state, "scheduled");
    EXPECT_EQ(Under(rec_dir_), stray ? std::vector<std::string>{"notes.txt"} : std::vector<std::string>{});
    EXPECT_EQ(Row(old).state, "done");
    EXPECT_EQ(Row(old).bytes, recorded);
    EXPECT_FALSE(HasIncident(Row(old), "files_missing", ""));
    // Back while the server runs: the waiting recording starts on it.
    ASSERT_TRUE(Mount());
    ASSERT_TRUE(WaitRunning(later)) << log_.Dump();
    EXPECT_TRUE(log_.Has("log", "the recordings disk is back at " + rec_dir_)) << log_.Dump();
    Feed(Starts() - 1, Packets(10), later);
    ASSERT_TRUE(rec_->StopRecording(later));
    EXPECT_TRUE(fs::exists(disk_ + "/" + Row(later).file_rel + "/part-0001.ts"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Row(old).state, "done");
    EXPECT_EQ(Row(old).bytes, recorded);
    EXPECT_EQ(LinesWith(log_, "the recordings disk is not mounted: " + rec_dir_), 1) << log_.Dump();
    StopRun();
  }
}

// Deleting a recording whose files are on the detached disk would say it is
// gone and leave them there unnamed: the recording stays whole until the
// disk is back, and then goes with its files.
TEST_F(DiskFaults, ARecordingOnADetachedDiskIsDeletedOnlyOnceTheDiskIsBack) {
  LURAM_IN_MOUNT_NAMESPACE();
  Case("delete");
  ASSERT_TRUE(Mount());
  std::string id = Running(60);
  ASSERT_TRUE(rec_->StopRecording(id));
  const store::Recording before = Row(id);
  const std::string on_disk = disk_ + "/" + before.file_rel;
  ASSERT_TRUE(Detach());
  EXPECT_TRUE(base::Is(rec_->DeleteLibraryItem(base::Context(), id), ErrDiskMissing()));
  EXPECT_EQ(Row(id), before);
  EXPECT_EQ(Segs(id).size(), 1u);
  EXPECT_TRUE(fs::exists(on_disk + "/part-0001.ts"));
  EXPECT_TRUE(Under(rec_dir_).empty()) << "made in the bare mount point";
  ASSERT_TRUE(Mount());
  EXPECT_FALSE(rec_->DeleteLibraryItem(base::Context(), id));
  EXPECT_FALSE(store_->Recording(base::Context(), id));
  EXPECT_FALSE(fs::exists(on_disk));
  StopRun();
}

TEST_F(DiskFaults, NothingIsDeletedByAgeWhileTheDiskIsAway) {
  Case("retention");
  std::string id = Running(60);
  ASSERT_TRUE(rec_->StopRecording(id));
  StopRun();
  ASSERT_TRUE(rec_->Mutate(base::Context(), id,
                           [&](store::Recording& r) {
                             r.watched_at = base::UnixSeconds(clock_.Now()) - 3 * 86'400;
                             return true;
                           })
                  .row);
  // The disk unplugged: its files elsewhere, the bare folder empty.
  fs::rename(rec_dir_, tmp_.Join("unplugged"));
  fs::create_directories(rec_dir_);
  Config c = DiskConfig();
  c.settings = [] { return Settings{.delete_watched_after_days = 1}; };
  Make(c);
  StartRun();
  ASSERT_TRUE(rec_->DiskMissing());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a few hourly passes
  EXPECT_EQ(Row(id).state, "done") << log_.Dump();
  // Back: the watched recording goes, and its files with it.
  const std::string folder = Row(id).file_rel;
  fs::remove(rec_dir_);
  fs::rename(tmp_.Join("unplugged"), rec_dir_);
  ASSERT_TRUE(log_.WaitFor("log", "retention: deleting watched recording " + id)) << log_.Dump();
  EXPECT_TRUE(log_.WaitFor([&] { return !fs::exists(rec_dir_ + "/" + folder); }));
}

TEST_F(DiskFaults, AFirstStartOnAnEmptyFolderRecords) {
  Case("first");
  fs::remove(rec_dir_);
  std::string id = Running(60);
  EXPECT_FALSE(rec_->DiskMissing());
  ASSERT_TRUE(rec_->StopRecording(id));
  EXPECT_EQ(Row(id).state, "done");
  EXPECT_FALSE(log_.Has("log", "not mounted")) << log_.Dump();
}

TEST_F(DiskFaults, ARowBroughtDownForACutPartIsRaisedWhenThePartIsWholeAgain) {
  Case("cut");
  std::string id = Running(60);
  ASSERT_TRUE(rec_->StopRecording(id));
  ASSERT_EQ(Row(id).state, "done");
  const store::Recording before = Row(id);
  StopRun();
  const std::string part = Segs(id).at(0).file_rel;
  const std::string whole = ReadFile(part);
  ASSERT_EQ(::truncate(part.c_str(), 2 * 188), 0);
  Make(DiskConfig());
  StartRun();
  ASSERT_EQ(Row(id).state, "partial");
  ASSERT_EQ(Row(id).bytes, 2 * 188);
  StopRun();
  std::ofstream(part, std::ios::binary | std::ios::trunc) << whole;
  Make(DiskConfig());
  StartRun();
  store::Recording r = Row(id);
  EXPECT_EQ(r.state, "done");
  EXPECT_EQ(r.bytes, before.bytes);
  EXPECT_FALSE(HasIncident(r, "files_missing", "")) << "the note of a loss that is no more";
  EXPECT_EQ(r.incidents.size(), before.incidents.size());
  EXPECT_TRUE(log_.Has("log", "part files whole again")) << log_.Dump();
}

// A library copied to new paths with the old ones gone, as on a new
// computer: every row keeps its state and bytes, and the old paths coming
// back change nothing twice.
TEST_F(DiskFaults, ALibraryAtOtherPathsKeepsEveryRecording) {
  Case("library");
  AddAccount("a", 3);
  AddChannel("k1", "a", "One");
  AddChannel("k2", "a", "Two");
  AddChannel("k3", "a", "Three");
  const int64_t now = base::UnixSeconds(clock_.Now());
  std::string done = AddRecording("k1", "a", now - 1, now + 60, "scheduled", "Wait... what?");
  std::string partial = AddRecording("k2", "a", now - 1, now + 60);
  std::string cut = AddRecording("k3", "a", now - 1, now + 600);
  Make(DiskConfig());
  StartRun();
  ASSERT_TRUE(WaitRunning(done) && WaitRunning(partial) && WaitRunning(cut)) << log_.Dump();
  for (auto& id : {done, partial, cut}) Feed(IngestOf(Row(id).channel_key), Packets(10), id);
  Ingest(IngestOf("k2"))->Incident("gap", "content hole at reconnection (fresh)", 4);
  ASSERT_TRUE(
      log_.WaitFor([&] { return !rec_->PendingIncidents(partial).empty() || HasIncident(Row(partial), "gap", ""); }));
  ASSERT_TRUE(rec_->StopRecording(done));
  ASSERT_TRUE(rec_->StopRecording(partial));
  ASSERT_EQ(Row(done).state, "done");
  ASSERT_EQ(Row(partial).state, "partial");
  StopRun();  // "cut" stays "recording", as after a power cut
  // Its part as a kill leaves it: open, its row behind the file, the file
  // ending inside a packet.
  const std::string open_part = Segs(cut).at(0).file_rel;
  const int64_t cut_size = FileSize(open_part);
  std::ofstream(open_part, std::ios::binary | std::ios::app) << std::string(90, 'x');
  auto q = store_->Segments(base::Context(), cut);
  store::Segment s = q->at(0);
  s.closed = false;
  s.bytes = 188;
  s.ended_at = 0;
  ASSERT_FALSE(store_->UpdateSegment(base::Context(), s));
  std::map<std::string, store::Recording> rows;
  std::map<std::string, std::string> media;
  for (auto& id : {done, partial}) {
    rows[id] = Row(id);
    media[id] = ReadFile(Segs(id).at(0).file_rel);
  }
  const std::string old_root = rec_dir_;
  rec_dir_ = tmp_.Join("new-computer/rec");
  fs::create_directories(tmp_.Join("new-computer"));
  fs::rename(old_root, rec_dir_);

  Make(DiskConfig());
  StartRun();
  EXPECT_FALSE(rec_->DiskMissing());
  EXPECT_TRUE(log_.Has("log", "3 part rows of 3 recordings now point into the recordings folder " + rec_dir_))
      << log_.Dump();
  for (auto& id : {done, partial}) {
    store::Recording r = Row(id);
    EXPECT_EQ(r.state, rows[id].state) << id;
    EXPECT_EQ(r.bytes, rows[id].bytes) << id;
    EXPECT_EQ(r.incidents.size(), rows[id].incidents.size()) << id;
    auto parts = rec_->Parts(base::Context(), id);
    ASSERT_TRUE(parts && parts->parts.size() == 1);
    EXPECT_EQ(parts->parts[0].path, rec_dir_ + "/" + r.file_rel + "/part-0001.ts");
    EXPECT_EQ(parts->parts[0].size, r.bytes);
    EXPECT_EQ(ReadFile(parts->parts[0].path), media[id]);
  }
  // Resumed with its first part counted whole, cut to its whole packets.
  EXPECT_TRUE(log_.Has("log", "resume: segment 1 of " + cut + " truncated to " + std::to_string(cut_size)))
      << log_.Dump();
  EXPECT_EQ(Segs(cut).at(0).bytes, cut_size);
  EXPECT_EQ(FileSize(Segs(cut).at(0).file_rel), cut_size);
  ASSERT_TRUE(WaitRunning(cut)) << log_.Dump();
  EXPECT_GE(Row(cut).bytes, cut_size);
  ASSERT_TRUE(rec_->StopRecording(cut));
  StopRun();

  // The old paths back beside the new: nothing changes twice.
  fs::copy(rec_dir_, old_root, fs::copy_options::recursive);
  for (auto& id : {done, partial, cut}) rows[id] = Row(id);
  Make(DiskConfig());
  StartRun();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto& id : {done, partial, cut}) {
    EXPECT_EQ(Row(id).state, rows[id].state);
    EXPECT_EQ(Row(id).bytes, rows[id].bytes);
    EXPECT_EQ(Row(id).incidents.size(), rows[id].incidents.size());
    EXPECT_TRUE(Segs(id).at(0).file_rel.starts_with(rec_dir_ + "/"));
  }
  EXPECT_EQ(LinesWith(log_, "now point into"), 1) << log_.Dump();
  StopRun();

  // A part really missing is noted, and keeps its size for its return.
  const int64_t size = Segs(done).at(0).bytes;
  ASSERT_EQ(::unlink(Segs(done).at(0).file_rel.c_str()), 0);
  fs::remove_all(old_root);
  Make(DiskConfig());
  StartRun();
  store::Recording r = Row(done);
  EXPECT_EQ(r.state, "failed");
  EXPECT_TRUE(HasIncident(r, "files_missing", "part files missing or cut")) << log_.Dump();
  EXPECT_EQ(Segs(done).at(0).bytes, size);
}

// A copy cut short is not the recording's part to point at, but it is the
// recording's file to delete with it.
TEST_F(DiskFaults, DeletingARecordingRemovesItsPartWhereItNowLives) {
  Case("delete");
  std::string id = Running(60);
  ASSERT_TRUE(rec_->StopRecording(id));
  StopRun();
  const std::string folder = Row(id).file_rel;
  const std::string old_root = rec_dir_;
  rec_dir_ = tmp_.Join("restored");
  fs::rename(old_root, rec_dir_);
  ASSERT_EQ(::truncate((rec_dir_ + "/" + folder + "/part-0001.ts").c_str(), 188), 0);
  Make(DiskConfig());
  StartRun();
  ASSERT_EQ(Row(id).state, "partial");
  EXPECT_TRUE(Segs(id).at(0).file_rel.starts_with(old_root)) << "a part cut short is not pointed at";
  ASSERT_FALSE(rec_->DeleteLibraryItem(base::Context(), id));
  EXPECT_FALSE(fs::exists(rec_dir_ + "/" + folder));
}

// Boot recovery of a part it cannot see anywhere: it keeps its size and is
// noted missing, never written down to nothing.
TEST_F(DiskFaults, ABootNeverZeroesAPartItCannotSee) {
  Case("unseen");
  std::string id = Running(600);
  StopRun();
  store::Segment s = Segs(id).at(0);
  const int64_t flushed = s.bytes;
  s.closed = false;
  ASSERT_FALSE(store_->UpdateSegment(base::Context(), s));
  // Another recording's folder keeps the folder from looking unmounted.
  fs::create_directories(rec_dir_ + "/other");
  fs::rename(rec_dir_ + "/" + Row(id).file_rel, tmp_.Join("aside"));
  Make(DiskConfig());
  StartRun();
  EXPECT_EQ(Segs(id).at(0).bytes, flushed);
  EXPECT_TRUE(Segs(id).at(0).closed);
  EXPECT_TRUE(HasIncident(Row(id), "files_missing", "part 1 not found at boot")) << log_.Dump();
  EXPECT_TRUE(log_.Has("log", "it keeps its " + std::to_string(flushed) + " bytes")) << log_.Dump();
  EXPECT_FALSE(log_.Has("log", "truncated to 0 bytes")) << log_.Dump();
  // It goes on in a part of its own; its first part back, the row counts
  // both and drops the note once it has ended.
  ASSERT_TRUE(WaitRunning(id)) << log_.Dump();
  Feed(Starts() - 1, Packets(5), id);
  fs::copy_file(tmp_.Join("aside/part-0001.ts"), rec_dir_ + "/" + Row(id).file_rel + "/part-0001.ts");
  ASSERT_TRUE(rec_->StopRecording(id));
  auto segs = Segs(id);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_TRUE(log_.WaitFor([&] { return !HasIncident(Row(id), "files_missing", ""); })) << log_.Dump();
  EXPECT_EQ(Row(id).bytes, segs[0].bytes + segs[1].bytes);
  EXPECT_EQ(Row(id).state, "partial");  // the restart cost it its downtime
}

}  // namespace
}  // namespace luram::recorder
