// The mover on real folders and a real store: recordings seeded with part
// files made by ffmpeg, moved by rename on one volume and by verified copy
// otherwise, with failures injected through the file seam.
#include "internal/mover/mover.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/sync.h"
#include "internal/events/hub.h"
#include "internal/mover/mover_json.h"
#include "internal/store/store.h"
#include "internal/testutil/cleanup.h"
#include "internal/testutil/digest.h"
#include "internal/testutil/ffmpeg.h"
#include "internal/testutil/scoped_env.h"
#include "internal/testutil/tempdir.h"

namespace luram::mover {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string Sha(const std::string& path) { return testutil::FileSHA256(path); }

// Tells a rename from a copy: a rename keeps the inode number, while a copy made beside its source
// on the same volume must get another. 0 when the path cannot be read.
ino_t Inode(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits. -1 when the path
// cannot be read, which equals no real mode.
int ModeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A clip of a test picture, made once for all tests.
const std::string& Clip() {
  // A function's static is initialised once, so ffmpeg runs at the first call and later calls
  // share the bytes.
  static const std::string clip = [] {
    testutil::ClipOptions o;
    o.seconds = 1;
    return testutil::MakeClipBytes(o);
  }();
  return clip;
}

// Holds a store, a hub and two folders, `from` and `to`, for one test. The seams `ops`, `repoint`
// and `clock` are copied into the host when M() builds the mover, so set them before the first M()
// or Move(), or call mover.reset() first; a change made later does not reach a mover that exists
// already.
class MoverTest : public ::testing::Test {
 public:
  MoverTest() {
    auto s = store::Store::Open(tmp.Join("data"));
    EXPECT_TRUE(s) << s.error().Message();
    st = std::move(*s);
    from = tmp.Join("old");
    to = tmp.Join("new");
    fs::create_directories(from);
    fs::create_directories(to);
    sub = hub.Subscribe();
  }
  ~MoverTest() override {
    // The order matters: destroying the mover joins its task, which uses the store, and only then
    // may the store close.
    mover.reset();
    st->Close();
  }

  // The mover with the host's seams as the test has set them.
  Mover& M() {
    // Built on first use, so that a test can set the seams and seed recordings first. After
    // mover.reset() the next call builds a new mover on the same store and folders, which is how
    // tests play a restart.
    if (!mover) {
      Host h;
      h.store = st.get();
      h.hub = &hub;
      // Reads the live set, unlike the copied seams: an id added to `writing` later still counts.
      h.is_recording = [this](const std::string& id) { return writing.count(id) > 0; };
      h.lock_recordings = [this](const std::function<void()>& fn) {
        std::scoped_lock lock(rec_mu);
        // Counted inside the lock, so a test can tell that the move went through the recordings
        // lock at all.
        ++locked;
        fn();
      };
      h.changed = [this] { ++changes; };
      h.logf = [this](std::string_view line) {
        std::scoped_lock lock(log_mu);
        logs.emplace_back(line);
      };
      h.default_dir = tmp.Join("default");
      h.data_dir = tmp.Join("data");
      h.clock = clock;
      h.ops = ops;
      h.repoint_segments = repoint;
      mover = std::make_unique<Mover>(std::move(h));
    }
    return *mover;
  }

  // A finished recording in folder (under from unless absolute) with one
  // part per name; each part is the clip followed by its own name.
  std::string Seed(const std::string& title, const std::string& folder, std::vector<std::string> parts,
                   std::string state = "done", std::string file_rel = "\x01") {
    store::Recording r;
    r.title = title;
    r.state = state;
    r.channel_key = "ch";
    r.start_at = 1000;
    r.end_at = 2000;
    std::string dir = folder.starts_with("/") ? folder : from + "/" + folder;
    // "\x01" stands for "not given": a relative folder then becomes the recording's folder name
    // and an absolute one leaves it empty. A test that wants an empty name passes "" itself, which
    // stays distinct from the default.
    r.file_rel = file_rel == "\x01" ? (folder.starts_with("/") ? "" : folder) : file_rel;
    EXPECT_FALSE(st->InsertRecording(base::Context(), r));
    fs::create_directories(dir);
    int64_t seq = 1;
    for (const auto& p : parts) {
      // An absolute part name puts that part outside the recording's own folder. This is how tests
      // spread one recording over two folders or place a part in the target beforehand.
      std::string path = p.starts_with("/") ? p : dir + "/" + p;
      fs::create_directories(fs::path(path).parent_path());
      // The path at the end makes each file's digest its own, so a part that ends up under another
      // part's name shows as a wrong digest.
      testutil::WriteFile(path, Clip() + path);
      // Sequence numbers run from 1 in the order of the names. The row carries the clip's size
      // alone, less than the file holds because of the path appended to it.
      EXPECT_FALSE(
          st->InsertSegment(base::Context(), {r.id, seq++, path, static_cast<int64_t>(Clip().size()), 1, 2, true}));
    }
    return r.id;
  }

  std::vector<store::Segment> Segs(const std::string& id) {
    auto s = st->Segments(base::Context(), id);
    EXPECT_TRUE(s);
    return s ? *s : std::vector<store::Segment>{};
  }

  // Runs a move of everything planned to `to` and waits for its end.
  MoveStatus Move(const base::Context& ctx = base::Context()) {
    // Only the move runs under ctx; the plan gets a fresh context, so a test can cancel the move
    // without emptying the plan.
    Plan plan = M().PlanMove(base::Context(), to);
    EXPECT_TRUE(M().StartMove(ctx, from, to, plan));
    // Wait joins the move task, so the status, the store and the folders no longer change when the
    // checks below run.
    M().Wait();
    auto s = M().Snapshot();
    EXPECT_TRUE(s);
    return s ? *s : MoveStatus{};
  }

  // Takes the events out of the subscription, so a second call gives only those that came since.
  // Status events with a status text of their own are not about a move and are left out.
  std::vector<json> MoveEvents() {
    std::vector<json> out;
    while (auto ev = sub.TryNext()) {
      if (ev->kind == "status" && ev->status.empty()) out.push_back(json::parse(ev->data.text())["move"]);
    }
    return out;
  }

  // Looks for a substring in the lines collected so far. They are kept over mover.reset(), so in a
  // test with several cases only a text with an id or a folder name ties a match to one case.
  bool Logged(std::string_view part) {
    std::scoped_lock lock(log_mu);
    for (const auto& l : logs) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Declared first and therefore destroyed last: the folders outlive the store and the mover that
  // work in them.
  testutil::TempDir tmp;
  std::unique_ptr<store::Store> st;
  events::Hub hub;
  events::Subscription sub = hub.Subscribe();
  std::string from, to;
  // Ids that the recorder is said to be writing. The mover's callback reads the set without a
  // lock, so change it only while no move runs.
  std::set<std::string> writing;
  std::mutex rec_mu;
  // Atomic because the move task counts while the test reads.
  std::atomic<int> locked{0}, changes{0};
  std::mutex log_mu;
  std::vector<std::string> logs;
  const base::Clock* clock = nullptr;
  FileOps ops;
  RepointFunc repoint;
  std::unique_ptr<Mover> mover;
};

// One recording for each reason to be taken or left out: state, recorder busy, place of the parts,
// and files that are gone.
TEST_F(MoverTest, PlanTakesFinishedRecordingsWithPartsOutsideTheTarget) {
  std::string done = Seed("Done", "a", {"part-0001.ts", "part-0002.ts"});
  std::string partial = Seed("Partial", "b", {"part-0001.ts"}, "partial");
  std::string cancelled = Seed("Cancelled", "c", {"part-0001.ts"}, "cancelled");
  Seed("Failed without files", "d", {}, "failed");
  Seed("Scheduled", "e", {"part-0001.ts"}, "scheduled");
  Seed("Recording", "f", {"part-0001.ts"}, "recording");
  std::string busy = Seed("Written now", "g", {"part-0001.ts"});
  writing.insert(busy);
  Seed("Inside", to + "/h", {"part-0001.ts"});
  // Has one part on each side of the target. Being partly there already does not leave a recording
  // out, but only the outside part counts towards the bytes.
  std::string mixed = Seed("Mixed", "i", {"part-0001.ts", to + "/i-part.ts"});
  std::string missing = Seed("Gone", "j", {"part-0001.ts"});
  fs::remove(from + "/j/part-0001.ts");

  // The trailing slash must make no difference: "Inside" still counts as lying in the target.
  Plan p = M().PlanMove(base::Context(), to + "/");
  // Both lists are sorted because this test does not fix the order of a plan.
  std::sort(p.ids.begin(), p.ids.end());
  std::vector<std::string> want = {done, partial, cancelled, mixed};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(p.ids, want);
  // The folders have one-letter names, so the paths, and with them the files, are equally long,
  // and one size serves for every part.
  int64_t part = static_cast<int64_t>(Clip().size()) + static_cast<int64_t>((from + "/a/part-0001.ts").size());
  // Two parts of "Done" and one each of "Partial", "Cancelled" and "Mixed" make five. The size
  // includes the appended path, so the sum must come from the files on disk and not from the sizes
  // in the rows.
  EXPECT_EQ(p.bytes, 5 * part);
  // Turned round, "Inside" and the second part of "Mixed" lie outside `from`; the other recordings
  // have no part outside it.
  EXPECT_EQ(M().PlanMove(base::Context(), from).ids.size(), 2u);  // the two with parts in `to`
}

TEST_F(MoverTest, OnOneVolumeAFolderMovesByRename) {
  std::string id = Seed("News", "2026-01-01 2000 News [abc]", {"part-0001.ts", "part-0002.ts"});
  testutil::WriteFile(from + "/2026-01-01 2000 News [abc]/cover.jpg", "jpg");  // other files move along
  std::string old_part = from + "/2026-01-01 2000 News [abc]/part-0001.ts";
  // Taken before the move, to compare with the inode of the file at the new path.
  ino_t ino = Inode(old_part);
  std::string sha = Sha(old_part);

  MoveStatus s = Move();
  EXPECT_EQ(s.state, "done");
  EXPECT_EQ(s.moved, 1);
  EXPECT_EQ(s.total, 1);
  EXPECT_EQ(s.bytes_done, s.bytes_total);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.current, "");
  EXPECT_NE(s.finished_at, 0);

  std::string dir = to + "/2026-01-01 2000 News [abc]";
  auto segs = Segs(id);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].file_rel, dir + "/part-0001.ts");
  EXPECT_EQ(segs[1].file_rel, dir + "/part-0002.ts");
  EXPECT_EQ(Inode(segs[0].file_rel), ino);  // renamed, not copied
  EXPECT_EQ(Sha(segs[0].file_rel), sha);
  EXPECT_TRUE(fs::exists(dir + "/cover.jpg"));
  EXPECT_FALSE(fs::exists(from + "/2026-01-01 2000 News [abc]"));
  // The recording's own name is relative to the recordings folder, while the rows of its parts
  // hold absolute paths.
  EXPECT_EQ(st->Recording(base::Context(), id)->file_rel, "2026-01-01 2000 News [abc]");
  EXPECT_GE(locked.load(), 1);
  EXPECT_EQ(changes.load(), 1);
  EXPECT_TRUE(Logged("move to " + to + " finished: 1 moved, 0 skipped, 0 failed"));

  // Forced events: the start, after the recording, at the end; bytesDone
  // jumps by the folder's whole size at once.
  auto evs = MoveEvents();
  ASSERT_GE(evs.size(), 3u);
  EXPECT_EQ(evs.front()["state"], "running");
  EXPECT_EQ(evs.front()["bytesDone"], 0);
  EXPECT_EQ(evs.back()["state"], "done");
  EXPECT_EQ(evs.back()["bytesDone"], s.bytes_total);
  std::vector<std::string> keys;
  // The conversion finds to_json through MoveStatus's namespace. A finished move without an error
  // has neither "current" nor "error", so 11 of the 13 possible keys remain, in the order they
  // were written.
  nlohmann::ordered_json oj = s;
  for (auto& [k, v] : oj.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "from", "to", "total", "moved", "skipped", "failed", "bytesTotal",
                                            "bytesDone", "startedAt", "finishedAt"}));
}

// A folder that does not hold one recording alone is copied, never renamed:
// a rename would take other recordings' parts away from their rows.
TEST_F(MoverTest, SharedFoldersAreCopiedSoNoOtherRowIsLeftBehind) {
  // seed creates the recordings and returns the ids whose parts must all end up in the target.
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(MoverTest&)> seed;
  } cases[] = {
      {"two recordings in one folder",
       [](MoverTest& t) {
         return std::vector<std::string>{t.Seed("A", "shared", {"a-0001.ts"}), t.Seed("B", "shared", {"b-0001.ts"})};
       }},
      {"parts in the recordings folder itself",
       [](MoverTest& t) { return std::vector<std::string>{t.Seed("A", t.from, {"a-0001.ts"})}; }},
      {"parts in the configured folder",
       [](MoverTest& t) { return std::vector<std::string>{t.Seed("A", t.tmp.Join("default"), {"a-0001.ts"})}; }},
      {"a folder with a subfolder",
       [](MoverTest& t) {
         auto id = t.Seed("A", "outer", {"a-0001.ts"});
         // The second recording lives below the first one's folder, so renaming "outer" would
         // carry b-0001.ts along while its row still named the old path.
         t.Seed("B", "outer/inner", {"b-0001.ts"});
         return std::vector<std::string>{id};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old mover goes before its folders are wiped; the next Move() builds a new one.
    mover.reset();
    fs::remove_all(from);
    fs::remove_all(to);
    fs::create_directories(from);
    fs::create_directories(to);
    auto ids = c.seed(*this);
    // The key is the recording's id followed by the part's sequence number, which stays the same
    // when the path changes. This lets the digests from before the move be matched with the rows
    // read after it.
    std::map<std::string, std::string> shas;  // every row's file and its digest
    auto list = st->ListRecordings(base::Context(), {});
    ASSERT_TRUE(list);
    // Covers every recording in the store and not only the returned ids, because the harm looked
    // for would fall on a neighbour.
    for (const auto& r : *list) {
      for (const auto& s : Segs(r.id)) {
        if (fs::exists(s.file_rel)) shas[r.id + std::to_string(s.seq)] = Sha(s.file_rel);
      }
    }
    MoveStatus s = Move();
    EXPECT_EQ(s.failed, 0);
    for (const auto& r : *list) {
      for (const auto& seg : Segs(r.id)) {
        auto it = shas.find(r.id + std::to_string(seg.seq));
        if (it == shas.end()) continue;
        ASSERT_TRUE(fs::exists(seg.file_rel)) << r.title << " " << seg.file_rel;
        EXPECT_EQ(Sha(seg.file_rel), it->second);
      }
    }
    for (const auto& id : ids) {
      for (const auto& seg : Segs(id)) EXPECT_TRUE(seg.file_rel.starts_with(to + "/")) << seg.file_rel;
    }
    // Clearing away emptied source folders must stop short of the recordings folder itself, even
    // when a part lay directly in it.
    EXPECT_TRUE(fs::exists(from));
    // Keeps this case's recordings out of the next case's plan and list.
    for (auto& r : *list) ASSERT_FALSE(st->DeleteRecording(base::Context(), r.id));
  }
}

// After a rename the files are in the new folder while the rows name the old one. The cases walk
// through the ways out in order: rename back, else repoint a second time, else leave the files and
// log where they are.
TEST_F(MoverTest, AFailedRepointAfterARenameNeverLeavesRowsPointingAtNothing) {
  struct Case {
    std::string name;
    int repoint_failures;  // failing calls before the store is reached
    bool rename_back_fails;
    std::string want_state;
    bool files_new, rows_new;  // where the files and the rows end
  } cases[] = {
      {"rename back", 1, false, "partial", false, false},
      {"rename back fails, second repoint works", 1, true, "done", true, true},
      {"rename back and second repoint fail", 2, true, "partial", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mover.reset();
    fs::remove_all(to);
    fs::create_directories(to);
    // A second recording that nothing fails for. It is moved in each case, which is why a failed
    // target gives "partial".
    std::string other = Seed("Other", "other-" + c.name, {"part-0001.ts"});
    std::string id = Seed("Target", "rec-" + c.name, {"part-0001.ts"});
    std::string src = from + "/rec-" + c.name;
    std::string sha = Sha(src + "/part-0001.ts");
    // Shared, because std::function copies its lambda when the seam goes into the host, and a
    // counter held by value would be copied with it.
    auto failures = std::make_shared<int>(0);
    repoint = [this, failures, id, n = c.repoint_failures](const base::Context& ctx, const std::string& rid,
                                                           const std::string& rel,
                                                           const std::map<int64_t, std::string>& paths) {
      // Counts only calls for the target. With n = 1 the first call sees 0 < 1 and fails, the
      // second sees 1 < 1 and reaches the store; with n = 2 the second fails as well.
      if (rid == id && (*failures)++ < n) return base::Errorf("database is locked");
      return st->RepointSegments(ctx, rid, rel, paths);
    };
    auto renames = std::make_shared<int>(0);
    ops.rename = [renames, fail = c.rename_back_fails, src](const std::string& a, const std::string& b) {
      // Told apart by direction: the way out has src as its origin, the way back has it as its
      // destination.
      if (fail && a != src && b == src) return EIO;  // only the way back fails
      ++*renames;
      return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    };
    MoveStatus s = Move();
    EXPECT_EQ(s.state, c.want_state);
    auto segs = Segs(id);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].file_rel.starts_with(to + "/"), c.rows_new) << segs[0].file_rel;
    std::string file = (c.files_new ? to : from) + "/rec-" + c.name + "/part-0001.ts";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(Sha(file), sha);
    if (c.repoint_failures == 2) {
      // With files and rows apart, the log line is what tells a user where the recording went, so
      // it must name the folder.
      EXPECT_TRUE(Logged("its files are in " + to + "/rec-" + c.name));
    }
    EXPECT_TRUE(fs::exists(Segs(other)[0].file_rel));
    ASSERT_FALSE(st->DeleteRecording(base::Context(), id));
    ASSERT_FALSE(st->DeleteRecording(base::Context(), other));
    // Clears the test's seams for the next case. The present mover keeps its own copies until the
    // reset at the top of the loop.
    repoint = nullptr;
    ops = {};
  }
}

TEST_F(MoverTest, CopiesAreVerifiedNamedApartAndSourcesRemoved) {
  // Claiming two volumes forces the copy path although both folders lie in one temporary folder.
  ops.same_volume = [](const std::string&, const std::string&) { return false; };
  // Two parts named alike in two folders; the name is taken in the target.
  std::string id = Seed("Film", "film", {"part-0001.ts", from + "/film-b/part-0001.ts"});
  fs::create_directories(to + "/film");
  fs::create_directories(to + "/film (2)");
  std::string sha1 = Sha(from + "/film/part-0001.ts"), sha2 = Sha(from + "/film-b/part-0001.ts");
  ::mode_t old = ::umask(077);
  // The move runs under a umask that would turn 0644 into 0600 and 0755 into 0700. The modes
  // checked below therefore hold only if they are set regardless of the umask, which others need
  // to read the recordings.
  MoveStatus s = Move();
  ::umask(old);
  EXPECT_EQ(s.state, "done");
  EXPECT_EQ(s.bytes_done, s.bytes_total);
  auto segs = Segs(id);
  ASSERT_EQ(segs.size(), 2u);
  // "film" and "film (2)" exist already, so the first free name is "film (3)".
  EXPECT_EQ(segs[0].file_rel, to + "/film (3)/part-0001.ts");
  // Both parts are called part-0001.ts and now share one folder, so the second gets its sequence
  // number in front.
  EXPECT_EQ(segs[1].file_rel, to + "/film (3)/2-part-0001.ts");
  EXPECT_EQ(Sha(segs[0].file_rel), sha1);
  EXPECT_EQ(Sha(segs[1].file_rel), sha2);
  EXPECT_EQ(ModeOf(segs[0].file_rel), 0644);
  EXPECT_EQ(ModeOf(to + "/film (3)"), 0755);
  // The name with its suffix must reach the recording too, or it would name a folder that belongs
  // to something else.
  EXPECT_EQ(st->Recording(base::Context(), id)->file_rel, "film (3)");
  // Both source folders are removed once their parts are gone, the one outside the recording's own
  // folder included.
  EXPECT_FALSE(fs::exists(from + "/film"));
  EXPECT_FALSE(fs::exists(from + "/film-b"));
}

TEST_F(MoverTest, RenameFailuresAndPartlyMovedRecordingsTakeTheCopyPath) {
  // A failed rename (another volume after all) falls back to copying.
  ops.rename = [](const std::string&, const std::string&) { return EXDEV; };
  std::string id = Seed("Cross", "cross", {"part-0001.ts"});
  ino_t ino = Inode(from + "/cross/part-0001.ts");
  EXPECT_EQ(Move().state, "done");
  ASSERT_TRUE(fs::exists(Segs(id)[0].file_rel));
  EXPECT_EQ(Segs(id)[0].file_rel, to + "/cross/part-0001.ts");
  // Another inode shows that the bytes were copied and no rename slipped through.
  EXPECT_NE(Inode(Segs(id)[0].file_rel), ino);
  EXPECT_FALSE(fs::exists(from + "/cross"));

  // Only the parts outside the target move, by copy, even on one volume.
  mover.reset();
  // Back to the real file operations, so a rename would be possible here and the copy below is the
  // mover's own choice.
  ops = {};
  std::string mixed = Seed("Mixed", "mixed", {"part-0001.ts", to + "/kept/part-0002.ts"});
  std::string outside = from + "/mixed/part-0001.ts";
  ino = Inode(outside);
  EXPECT_EQ(Move().state, "done");
  auto segs = Segs(mixed);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].file_rel, to + "/mixed/part-0001.ts");
  EXPECT_NE(Inode(segs[0].file_rel), ino);
  // A part that is in the target already keeps its path, even though it lies in another folder
  // than its moved sibling.
  EXPECT_EQ(segs[1].file_rel, to + "/kept/part-0002.ts");
  EXPECT_TRUE(fs::exists(segs[1].file_rel));
  EXPECT_FALSE(fs::exists(outside));
}

// The stored name is used as a folder name only if it is a single path element. With "../escape"
// or "a/b" the recording's id takes its place; an empty name falls back to the name of the folder
// holding the parts, here "none".
TEST_F(MoverTest, FolderNamesThatAreNotOneElementBecomeTheId) {
  ops.same_volume = [](const std::string&, const std::string&) { return false; };
  std::string up = Seed("Up", "up", {"part-0001.ts"}, "done", "../escape");
  std::string deep = Seed("Deep", "deep", {"part-0001.ts"}, "done", "a/b");
  std::string none = Seed("None", from + "/none", {"part-0001.ts"}, "done", "");
  EXPECT_EQ(Move().state, "done");
  EXPECT_EQ(Segs(up)[0].file_rel, to + "/" + up + "/part-0001.ts");
  EXPECT_EQ(Segs(deep)[0].file_rel, to + "/" + deep + "/part-0001.ts");
  EXPECT_EQ(Segs(none)[0].file_rel, to + "/none/part-0001.ts");
  // Joined to the target as it stands, "../escape" would have led to this folder beside it.
  EXPECT_FALSE(fs::exists(tmp.Join("escape")));
}

// Each case breaks one step of the copy. Afterwards the sources and rows must be as before, the
// target must hold no folder of the recording, and the log must name the recording and the cause.
TEST_F(MoverTest, CopyFailuresRemoveTheCopiesAndKeepTheSources) {
  struct Case {
    std::string name;
    std::function<void(FileOps&)> inject;
    std::string want_error;
  } cases[] = {
      {"write error",
       [](FileOps& o) {
         o.write = [](int, const void*, size_t) -> ssize_t {
           errno = ENOSPC;
           return -1;
         };
       },
       "no space left on device"},
      {"short re-read",
       [](FileOps& o) {
         // Each read during verifying reports one byte less than it got, so the copy looks shorter
         // than its source.
         o.read = [](int fd, void* b, size_t n, bool verifying) {
           ssize_t got = ::read(fd, b, n);
           return verifying && got > 0 ? got - 1 : got;
         };
       },
       "verification failed for "},
      {"different re-read",
       [](FileOps& o) {
         // Flips one bit and leaves the length alone, so only the digest can reveal the
         // difference.
         o.read = [](int fd, void* b, size_t n, bool verifying) {
           ssize_t got = ::read(fd, b, n);
           if (verifying && got > 0) static_cast<char*>(b)[0] ^= 1;
           return got;
         };
       },
       "verification failed for "},
      {"sync error",
       [](FileOps& o) {
         // Fails for files and folders alike, whichever step asks first.
         o.sync = [](int) {
           errno = EIO;
           return -1;
         };
       },
       "sync "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The injected functions change with each case, and a mover keeps those it was built with.
    mover.reset();
    ops = {};
    ops.same_volume = [](const std::string&, const std::string&) { return false; };
    c.inject(ops);
    std::string bad = Seed("Bad", "bad-" + c.name, {"part-0001.ts", "part-0002.ts"});
    std::string src = from + "/bad-" + c.name;
    std::string sha = Sha(src + "/part-0001.ts");
    MoveStatus s = Move();
    EXPECT_EQ(s.failed, 1);
    // A recording that fails by itself gives "partial" even when none was moved. "failed" is seen
    // in the tests below, where lack of space or a stop ends the whole move before anything was
    // moved.
    EXPECT_EQ(s.state, "partial");
    // The status names no error for a single recording; the cause is in the log only.
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(Sha(src + "/part-0001.ts"), sha);
    EXPECT_EQ(Segs(bad)[0].file_rel, src + "/part-0001.ts");
    // The first part's folder must go again as well, not just the file that failed.
    EXPECT_FALSE(fs::exists(to + "/bad-" + c.name));
    EXPECT_TRUE(Logged("move: recording " + bad + ": ")) << c.name;
    EXPECT_TRUE(Logged(c.want_error));
    ASSERT_FALSE(st->DeleteRecording(base::Context(), bad));
  }
  // One recording failing does not stop the others.
  mover.reset();
  ops = {};
  ops.same_volume = [](const std::string&, const std::string&) { return false; };
  // Only the very first write fails. The checks below expect it to fall on "First", so they rely
  // on the plan listing the recordings in the order they were seeded.
  ops.write = [n = std::make_shared<int>(0)](int fd, const void* b, size_t len) -> ssize_t {
    if ((*n)++ == 0) {
      errno = EIO;
      return -1;
    }
    return ::write(fd, b, len);
  };
  std::string first = Seed("First", "first", {"part-0001.ts"});
  std::string second = Seed("Second", "second", {"part-0001.ts"});
  MoveStatus s = Move();
  EXPECT_EQ(s.state, "partial");
  EXPECT_EQ(s.failed, 1);
  EXPECT_EQ(s.moved, 1);
  EXPECT_EQ(s.error, "");
  EXPECT_TRUE(Segs(second)[0].file_rel.starts_with(to));
  EXPECT_TRUE(Segs(first)[0].file_rel.starts_with(from));
}

// The first write of the copy deletes the recording from the store, so when the copy is done there
// are no rows left to repoint. That counts as skipped, not failed, and the copy is removed.
TEST_F(MoverTest, ARecordingDeletedDuringItsCopyIsSkipped) {
  ops.same_volume = [](const std::string&, const std::string&) { return false; };
  std::string id = Seed("Deleted", "deleted", {"part-0001.ts"});
  ops.write = [this, id, once = std::make_shared<bool>(false)](int fd, const void* b, size_t n) {
    if (!*once) {
      *once = true;
      EXPECT_FALSE(st->DeleteRecording(base::Context(), id));
    }
    return ::write(fd, b, n);
  };
  MoveStatus s = Move();
  EXPECT_EQ(s.skipped, 1);
  EXPECT_EQ(s.failed, 0);
  EXPECT_EQ(s.state, "done");
  EXPECT_FALSE(fs::exists(to + "/deleted"));
}

TEST_F(MoverTest, TooLittleSpaceStopsTheMove) {
  struct Case {
    std::string name;
    bool one_moved_first;
    std::string state;
  } cases[] = {{"nothing moved", false, "failed"}, {"one moved", true, "partial"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mover.reset();
    auto calls = std::make_shared<int>(0);
    ops.same_volume = [](const std::string&, const std::string&) { return false; };
    ops.stat = [calls, first = c.one_moved_first](std::string_view) -> base::Result<diskx::Usage> {
      diskx::Usage u;
      u.total = uint64_t{1} << 40;
      // A copy needs the reserve plus the recording's bytes, so exactly the reserve is too little
      // for any part that is not empty. With one_moved_first the first call reports an empty disk
      // of 1 TiB and later calls report the reserve; without it the counter is never touched.
      u.free = first && (*calls)++ == 0 ? u.total : kReserve;  // the reserve, but nothing beyond
      return u;
    };
    std::string a = Seed("A", "a-" + c.name, {"part-0001.ts"});
    std::string b = Seed("B", "b-" + c.name, {"part-0001.ts"});
    std::string rest = Seed("C", "c-" + c.name, {"part-0001.ts"});
    MoveStatus s = Move();
    EXPECT_EQ(s.error, "insufficient_space");
    EXPECT_EQ(s.state, c.state);
    // When one is moved first, A moves, B fails and C is not tried: two in all. Otherwise A fails
    // and the move ends there: one.
    EXPECT_EQ(s.moved + s.failed, c.one_moved_first ? 2 : 1);
    EXPECT_TRUE(Segs(rest)[0].file_rel.starts_with(from));  // never reached
    EXPECT_TRUE(Logged("insufficient space"));
    for (const auto& id : {a, b, rest}) ASSERT_FALSE(st->DeleteRecording(base::Context(), id));
  }
}

TEST_F(MoverTest, TheTestDiskLimitReachesTheSpaceStop) {
  // 64 MiB is below the 256 MiB reserve, so the first recording cannot fit whatever its size.
  // ops.stat stays empty here, so the real diskx::Stat gives the answer.
  testutil::ScopedEnv limit("LURAM_TEST_DISK_LIMIT_BYTES", std::to_string(64 << 20));
  ops.same_volume = [](const std::string&, const std::string&) { return false; };
  Seed("A", "a", {"part-0001.ts"});
  MoveStatus s = Move();
  EXPECT_EQ(s.error, "insufficient_space");
  EXPECT_EQ(s.state, "failed");
  // No folder may remain in the target for a recording that did not fit.
  EXPECT_TRUE(fs::is_empty(to));
}

TEST_F(MoverTest, StoppingMidCopyEndsInterruptedWithNoCopyLeft) {
  ops.same_volume = [](const std::string&, const std::string&) { return false; };
  std::string a = Seed("A", "a", {"part-0001.ts"});
  std::string b = Seed("B", "b", {"part-0001.ts"});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Ends the context when a failed assertion leaves the test early, so the write below does not
  // sit out its ten seconds.
  testutil::Cleanup guard([&] { cancel(); });
  base::Event entered;
  // Signals that a copy is under way and then holds it until the context ends. The write itself
  // still succeeds, so the mover has to notice the cancellation on its own.
  ops.write = [&entered, ctx = ctx](int fd, const void* p, size_t n) {
    entered.Close();
    ctx.WaitDone(std::chrono::seconds(10));  // the server stops while the first copy runs
    return ::write(fd, p, n);
  };
  Plan plan = M().PlanMove(base::Context(), to);
  ASSERT_EQ(plan.ids.size(), 2u);
  ASSERT_TRUE(M().StartMove(ctx, from, to, plan));
  // Without this wait the cancellation could come before the first copy, and the counts below
  // would differ.
  ASSERT_TRUE(entered.Wait(base::Context(), std::chrono::seconds(10)));
  cancel();
  // Returns only after the task has ended, so the status read next is final.
  M().Stop();
  auto s = M().Snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->error, "interrupted");
  EXPECT_EQ(s->state, "failed");
  // The recording being copied counts as failed; the second was not begun and is in no count.
  EXPECT_EQ(s->failed, 1);
  EXPECT_FALSE(M().IsRunning());
  EXPECT_TRUE(fs::is_empty(to));
  EXPECT_TRUE(Segs(a)[0].file_rel.starts_with(from));
  EXPECT_TRUE(Segs(b)[0].file_rel.starts_with(from));
  EXPECT_TRUE(fs::exists(Segs(a)[0].file_rel));
  // The task is joined: the store can close now.
  mover.reset();
}

TEST_F(MoverTest, OneMoveAtATimeAndUnknownNamesFail) {
  ops.same_volume = [](const std::string&, const std::string&) { return false; };
  std::string a = Seed("A", "a", {"part-0001.ts"});
  base::Event release;
  // Lets only the first write block. Later writes, those of the second move further down included,
  // pass straight through.
  std::atomic<bool> in_copy{false};
  base::Event entered;
  ops.write = [&](int fd, const void* p, size_t n) {
    if (!in_copy.exchange(true)) {
      entered.Close();
      release.Wait(base::Context(), std::chrono::seconds(10));
    }
    return ::write(fd, p, n);
  };
  // Frees the held write if an assertion ends the test early.
  testutil::Cleanup guard([&] { release.Close(); });
  Plan plan = M().PlanMove(base::Context(), to);
  ASSERT_TRUE(M().StartMove(base::Context(), from, to, plan));
  ASSERT_TRUE(entered.Wait(base::Context(), std::chrono::seconds(10)));
  EXPECT_TRUE(M().IsRunning());
  // Refused while the first move is held inside its write, so the task is certain to be running.
  EXPECT_FALSE(M().StartMove(base::Context(), from, to, plan));
  // Safe to check because the held task cannot move on. The value is the recording's title, not
  // its id.
  EXPECT_EQ(M().Snapshot()->current, "A");
  release.Close();
  M().Wait();
  EXPECT_EQ(M().Snapshot()->state, "done");

  // A name whose existence cannot be told fails that recording.
  std::string long_name = Seed("Long", "long", {"part-0001.ts"}, "done", std::string(300, 'x'));
  // 300 characters exceed the 255 bytes that Linux file systems allow for a name, so looking it up
  // fails with an error other than "does not exist". Taking that for a free name would be a guess.
  // "A" is in the target by now and is not planned again.
  MoveStatus s = Move();
  EXPECT_EQ(s.failed, 1);
  EXPECT_TRUE(Logged("file name too long"));
  EXPECT_TRUE(fs::exists(Segs(long_name)[0].file_rel));
}

TEST_F(MoverTest, ProgressEventsAtMostOnceASecondBesidesTheForcedOnes) {
  // Time passes only when the test advances this clock, which makes the number of events exact.
  base::ManualClock manual;
  clock = &manual;
  ops.same_volume = [](const std::string&, const std::string&) { return false; };
  // Seeded without parts; the large part and its row follow by hand.
  std::string id = Seed("Big", "big", {});
  std::string part = from + "/big/part-0001.ts";
  // 12 full buffers and 5 bytes make 13 writes.
  testutil::WriteFile(part, std::string(12 * kCopyBuffer + 5, 'x'));
  ASSERT_FALSE(st->InsertSegment(base::Context(), {id, 1, part, 0, 1, 2, true}));
  ops.write = [&manual](int fd, const void* p, size_t n) {
    // The k-th write ends at k times 300 ms. The first event at least a second after the start
    // falls at 1200 ms, the next at 2400 and 3600 ms; the 13th write at 3900 ms is too early for
    // another.
    manual.Advance(std::chrono::milliseconds(300));
    return ::write(fd, p, n);
  };
  MoveStatus s = Move();
  EXPECT_EQ(s.state, "done");
  auto evs = MoveEvents();
  // Forced: start, after the recording, end. Unforced: 13 chunks 300 ms
  // apart give one every fourth chunk.
  ASSERT_GE(evs.size(), 3u);
  int running = 0;
  for (const auto& e : evs) running += e["state"] == "running";
  // Unsigned arithmetic: the assertion above keeps the difference from wrapping round.
  EXPECT_EQ(evs.size() - 3, 3u);
  // Only the closing event has a state other than "running".
  EXPECT_EQ(running, static_cast<int>(evs.size()) - 1);
  EXPECT_EQ(evs[1]["current"], "Big");
  // Progress must not run backwards, across the forced events either.
  for (size_t i = 1; i + 1 < evs.size(); ++i) EXPECT_LE(evs[i]["bytesDone"], evs[i + 1]["bytesDone"]);
}

TEST_F(MoverTest, AcrossVolumesTheCopyPathMoves) {
  std::string shm = "/dev/shm";
  struct stat a, b;
  std::string mounted;
  // Equal device numbers mean one volume, where the folder would simply be renamed. Then, or when
  // /dev/shm is absent, a small tmpfs is mounted instead; that needs privileges, so the test is
  // skipped without them.
  if (::stat(tmp.Path().c_str(), &a) != 0 || ::stat(shm.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    mounted = tmp.Join("tmpfs");
    fs::create_directories(mounted);
    if (::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=64m") != 0) {
      GTEST_SKIP() << "no second volume: /dev/shm shares the temporary folder's device and no tmpfs can be mounted";
    }
    shm = mounted;
  }
  testutil::Cleanup unmount([&] {
    // A lazy unmount, which works even while something still uses the mount.
    if (!mounted.empty()) ::umount2(mounted.c_str(), MNT_DETACH);
  });
  // The process id keeps test runs at the same time out of each other's folder.
  to = shm + "/luram-mover-" + std::to_string(::getpid());
  fs::create_directories(to);
  // Declared after the unmount guard, so it runs before it, while the volume is still there.
  testutil::Cleanup rm([&] { fs::remove_all(to); });
  std::string id = Seed("Far", "far", {"part-0001.ts"});
  std::string sha = Sha(from + "/far/part-0001.ts");
  // No seam is set: the real device comparison has to choose the copy.
  MoveStatus s = Move();
  EXPECT_EQ(s.state, "done");
  EXPECT_EQ(Segs(id)[0].file_rel, to + "/far/part-0001.ts");
  EXPECT_EQ(Sha(Segs(id)[0].file_rel), sha);
  EXPECT_FALSE(fs::exists(from + "/far"));
}

// Where each part of a recording lies now: in exactly one of the two
// folders, whole, and named by its row.
void ExpectInOnePlace(MoverTest& t, const std::string& id, const std::map<std::string, std::string>& sha_by_name) {
  // Reads the rows afresh, as they stand after settling. A failed ASSERT ends only this function,
  // and the calling test goes on.
  auto segs = t.Segs(id);
  ASSERT_FALSE(segs.empty());
  for (const auto& seg : segs) {
    std::string name = fs::path(seg.file_rel).filename().string();
    ASSERT_TRUE(fs::exists(seg.file_rel)) << seg.file_rel;
    // The digests are keyed by file name alone, so this fits only moves that keep the parts'
    // names; at() throws for a name not in the map.
    EXPECT_EQ(Sha(seg.file_rel), sha_by_name.at(name));
    bool in_from = seg.file_rel.starts_with(t.from + "/"), in_to = seg.file_rel.starts_with(t.to + "/");
    // Unequal means exactly one of the two is true; a row pointing outside both folders fails here
    // as well.
    EXPECT_NE(in_from, in_to) << seg.file_rel;
    // The same folder name under the other root, which is where a forgotten source or copy would
    // lie.
    std::string other = (in_from ? t.to : t.from) + "/" + fs::path(seg.file_rel).parent_path().filename().string();
    EXPECT_FALSE(fs::exists(other + "/" + name)) << "a second copy in " << other;
  }
}

TEST_F(MoverTest, ACrashAtAnyStepIsSettledAtTheNextStart) {
  struct Case {
    std::string step;
    bool rename;    // the same volume: the folder moves by rename
    bool rows_new;  // where the recording plays from after the restart
  } cases[] = {
      {"renamed", true, true},
      {"repointed", true, true},
      {"copied", false, false},
      {"repointed", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + (c.rename ? " (rename)" : " (copy)"));
    mover.reset();
    std::string folder = "show-" + std::to_string(++n);
    std::string id = Seed("Show", folder, {"part-0001.ts", "part-0002.ts"});
    // The crash hits whichever recording the plan lists first. The other one must be left
    // untouched by both the stop and the settling.
    std::string next = Seed("Next", folder + "-next", {"part-0001.ts"});
    std::map<std::string, std::string> sha = {{"part-0001.ts", Sha(from + "/" + folder + "/part-0001.ts")},
                                              {"part-0002.ts", Sha(from + "/" + folder + "/part-0002.ts")}};
    std::map<std::string, std::string> next_sha = {{"part-0001.ts", Sha(from + "/" + folder + "-next/part-0001.ts")}};
    ops = {};
    if (!c.rename) ops.same_volume = [](const std::string&, const std::string&) { return false; };
    std::string step = c.step;
    // True at the wanted step halts the move there with no clean-up, so files, rows and intent
    // record stay as they are.
    ops.crash = [step](std::string_view at) { return at == step; };
    Plan plan = M().PlanMove(base::Context(), to);
    ASSERT_EQ(plan.ids.size(), 2u);
    ASSERT_TRUE(M().StartMove(base::Context(), from, to, plan));
    M().Wait();
    // The record is all that the next start has to go by; had the halt cleared it, settling would
    // find nothing.
    ASSERT_TRUE(fs::exists(tmp.Join("data/move-intent.json")));

    // The next start of the server, on the same folders.
    mover.reset();
    // Cleared before M() copies the seams into the new mover, which plays the restarted server.
    ops.crash = nullptr;
    M().Settle(base::Context());
    EXPECT_FALSE(fs::exists(tmp.Join("data/move-intent.json")));
    // The recording that was in hand when the move stopped, and the only one whose place depends
    // on the case.
    std::string moved = plan.ids.front() == id ? id : next;
    ExpectInOnePlace(*this, id, sha);
    ExpectInOnePlace(*this, next, next_sha);
    EXPECT_EQ(Segs(moved)[0].file_rel.starts_with(to + "/"), c.rows_new) << Segs(moved)[0].file_rel;
    if (!c.rows_new) {
      EXPECT_TRUE(fs::is_empty(to)) << "a copy is left";
    }
    // A second settling finds nothing to do.
    M().Settle(base::Context());
    ExpectInOnePlace(*this, moved, moved == id ? sha : next_sha);
    ASSERT_FALSE(st->DeleteRecording(base::Context(), id));
    ASSERT_FALSE(st->DeleteRecording(base::Context(), next));
    // Empties the target, so that the check for leftover copies in a later case sees only its own.
    fs::remove_all(to);
    fs::create_directories(to);
  }
}

TEST_F(MoverTest, CopiesAndTheirFoldersReachTheDiskBeforeTheRowsNameThem) {
  ops.same_volume = [](const std::string&, const std::string&) { return false; };
  std::mutex mu;
  std::vector<std::string> seen;
  auto note = [&](std::string what, int fd) {
    // Finds the path behind a descriptor through its link in /proc. readlink adds no terminating
    // zero, hence the string built from the length. Each hook notes its call and then does the
    // real work.
    char buf[4096];
    ssize_t len = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    std::scoped_lock lock(mu);
    seen.push_back(what + " " + (len > 0 ? std::string(buf, len) : "?"));
  };
  ops.sync = [&](int fd) {
    note("sync", fd);
    return ::fsync(fd);
  };
  ops.drop_cache = [&](int fd) {
    note("drop", fd);
    return ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  };
  ops.read = [&](int fd, void* b, size_t n, bool verifying) {
    if (verifying) note("verify", fd);
    return ::read(fd, b, n);
  };
  repoint = [&](const base::Context& ctx, const std::string& id, const std::string& rel,
                const std::map<int64_t, std::string>& paths) {
    {
      std::scoped_lock lock(mu);
      seen.push_back("repoint");
    }
    return st->RepointSegments(ctx, id, rel, paths);
  };
  Seed("Film", "film", {"part-0001.ts", "part-0002.ts"});
  EXPECT_EQ(Move().state, "done");
  // Index of the first occurrence, or -1. `seen` is read without the lock because Move() has
  // joined the task that wrote it.
  auto at = [&](const std::string& what) {
    auto it = std::find(seen.begin(), seen.end(), what);
    return it == seen.end() ? -1 : static_cast<int>(it - seen.begin());
  };
  int repointed = at("repoint");
  ASSERT_GE(repointed, 0);
  for (const std::string part : {"part-0001.ts", "part-0002.ts"}) {
    std::string copy = to + "/film/" + part;
    SCOPED_TRACE(copy);
    int synced = at("sync " + copy), dropped = at("drop " + copy), verified = at("verify " + copy);
    EXPECT_GE(synced, 0);
    // Dropping cached pages leaves out those not yet written, so the sync has to come first. The
    // drop then has to precede the reading back, or verifying would compare against memory instead
    // of the disk.
    EXPECT_LT(synced, dropped);
    EXPECT_LT(dropped, verified);
    EXPECT_LT(verified, repointed);
  }
  // Syncing a file does not save its name. The recording's folder holds the names of the copies,
  // `to` holds the name of that folder, and the data folder holds the name of the intent record.
  // Without these syncs a power cut could leave rows naming files that cannot be found.
  for (const std::string& folder : {to + "/film", to, tmp.Path() + "/data"}) {
    int synced = at("sync " + folder);
    EXPECT_GE(synced, 0) << folder;
    EXPECT_LT(synced, repointed) << folder;
  }
}

TEST_F(MoverTest, ARecordingStartedBetweenPlanningAndMovingStaysWhereItIs) {
  for (bool rename : {true, false}) {
    SCOPED_TRACE(rename ? "rename" : "copy");
    mover.reset();
    ops = {};
    if (!rename) ops.same_volume = [](const std::string&, const std::string&) { return false; };
    std::string folder = rename ? "started-r" : "started-c";
    std::string id = Seed("Started", folder, {"part-0001.ts"});
    std::string part = from + "/" + folder + "/part-0001.ts";
    // The recorder takes the recording up after the plan and the first
    // look of the move: only a check under the recordings lock sees it.
    std::atomic<bool> held{false}, seen_under_lock{false};
    std::atomic<int> asked{0};
    writing.clear();
    // Planned with the fixture's usual host, for which nothing is being written. The plan is then
    // handed to a mover whose recorder answers differently.
    Plan plan = M().PlanMove(base::Context(), to);
    ASSERT_EQ(plan.ids.size(), 1u);
    mover.reset();
    Host h;
    h.store = st.get();
    h.data_dir = tmp.Join("data");
    h.ops = ops;
    h.lock_recordings = [&](const std::function<void()>& fn) {
      std::scoped_lock lock(rec_mu);
      held = true;
      fn();
      held = false;
    };
    h.is_recording = [&](const std::string&) {
      // The first question gets "no" and each later one "yes", so a mover that asked only once
      // would go on and move the recording.
      if (++asked == 1) return false;  // the move's first look
      // `held` is true only while lock_recordings runs its function, so this records that a
      // question was asked under the lock and not merely a second time.
      if (held) seen_under_lock = true;
      return true;
    };
    mover = std::make_unique<Mover>(std::move(h));
    ASSERT_TRUE(M().StartMove(base::Context(), from, to, plan));
    M().Wait();
    MoveStatus s = *M().Snapshot();
    EXPECT_EQ(s.skipped, 1);
    EXPECT_EQ(s.moved, 0);
    EXPECT_TRUE(seen_under_lock.load());
    EXPECT_EQ(Segs(id)[0].file_rel, part);
    EXPECT_TRUE(fs::exists(part));
    // For the rename this means the folder was never moved, or moved back; for the copy, that the
    // finished copies were removed.
    EXPECT_TRUE(fs::is_empty(to));
    EXPECT_FALSE(fs::exists(tmp.Join("data/move-intent.json")));
    // The host's functions refer to variables of this loop pass, so the mover has to go before
    // they do.
    mover.reset();
    ASSERT_FALSE(st->DeleteRecording(base::Context(), id));
  }
}

TEST_F(MoverTest, AListenerOfTheFirstEventMayCallBack) {
  ops.same_volume = [](const std::string&, const std::string&) { return false; };
  Seed("A", "a", {"part-0001.ts"});
  Plan plan = M().PlanMove(base::Context(), to);
  // Waits for the mover on another task: it must not be held by the one
  // that publishes.
  std::atomic<bool> blocked{false};
  std::atomic<bool> tapped{false};
  hub.Tap([&](const events::Event& ev) {
    // Only the first status event is examined; without the exchange each progress event would
    // start another waiter.
    if (ev.kind != "status" || tapped.exchange(true)) return;
    // Shared with the waiter, which may be detached below and then outlive this call.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    Mover* m = &M();
    std::thread waiter([m, done] {
      // Comes back in time only if the publisher does not hold the lock that Wait takes and is not
      // itself the task that Wait joins. Otherwise the two would wait for each other.
      m->Wait();
      done->set_value();
    });
    if (fut.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
      waiter.join();
    } else {
      // Noted instead of waiting on: joining here would hang the test for good, while this way it
      // ends and reports the failure.
      blocked = true;
      waiter.detach();  // it gets the lock once the publisher lets go
    }
  });
  ASSERT_TRUE(M().StartMove(base::Context(), from, to, plan));
  M().Wait();
  EXPECT_FALSE(blocked.load());
  EXPECT_EQ(M().Snapshot()->state, "done");
}

}  // namespace
}  // namespace luram::mover
