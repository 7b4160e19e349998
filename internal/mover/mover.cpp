/*
 * Moves the segment files of finished recordings to another folder and makes the stored rows name
 * the new paths. PlanMove picks the recordings, StartMove runs one background task at a time, and
 * RunMove takes each id through MoveOne, which renames the whole folder where it can and otherwise
 * copies, verifies, repoints the rows and deletes the sources. With a data folder set, an intent
 * record is written before the rename or the copies, so that Settle can later finish or undo an
 * interrupted move. There is one such record, so Settle has to run before a new move overwrites
 * it. mu_ guards the status and running_, task_mu_ the thread and its cancel function.
 */
#include "internal/mover/mover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/events/hub_json.h"
#include "internal/fsbrowse/fsbrowse.h"
#include "internal/mover/mover_json.h"
#include "internal/platform/platform.h"
#include "internal/security/sha256.h"
#include "internal/store/store.h"

namespace luram::mover {
namespace {

// How many names uniqueDir and the clash retries try before giving up.
constexpr int kMaxNames = 10000;

const fsbrowse::Flavour& P() { return fsbrowse::Posix(); }

// Works on the text alone: "/rec/a/1.ts" gives "1.ts", and a path without a slash comes back
// whole. A trailing slash gives an empty name, which OneElement rejects.
std::string Base(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}
// A path that Clean refuses is returned unchanged, so callers get a string in either case.
std::string Dir(const std::string& p) {
  auto c = P().Clean(p);
  return c ? P().Parent(*c) : p;
}
std::string Join(const std::string& folder, const std::string& name) { return P().Join(folder, name); }

// Keeps a name directly beneath the folder it is joined to. A NUL is refused because c_str() would
// end the path there.
bool OneElement(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

// Follows symbolic links, so a link to a regular file counts with its target's size. On false,
// *size is left as it was.
bool RegularSize(const std::string& p, int64_t* size) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = st.st_size;
  return true;
}

// Does not follow links, so a dangling link counts as existing. Any lstat error, not just a
// missing entry, reads as absent.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Owns one descriptor. A negative value is accepted, so the result of open can be wrapped first
// and checked afterwards. Close resets fd to -1, which keeps the destructor from closing the
// number a second time, and returns the result so that a late write error can be reported.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Close() {
    int rc = fd >= 0 ? ::close(fd) : 0;
    fd = -1;
    return rc;
  }
};

// Fills in just the hooks the host left empty. The crash hook gets no default because Crash itself
// handles its absence.
FileOps WithDefaults(FileOps ops) {
  if (!ops.same_volume) {
    ops.same_volume = [](const std::string& a, const std::string& b) { return fsbrowse::Browser().SameVolume(a, b); };
  }
  if (!ops.stat) ops.stat = [](std::string_view p) { return diskx::Stat(p); };
  if (!ops.rename) {
    ops.rename = [](const std::string& from, const std::string& to) {
      // RENAME_NOREPLACE turns an existing destination into EEXIST, where a plain rename would
      // silently replace an empty folder. The hook returns the error number itself, 0 for success,
      // and callers compare it directly without looking at errno.
      return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    };
  }
  if (!ops.read) ops.read = [](int fd, void* b, size_t n, bool) { return ::read(fd, b, n); };
  if (!ops.write) ops.write = [](int fd, const void* b, size_t n) { return ::write(fd, b, n); };
  if (!ops.sync) ops.sync = [](int fd) { return ::fsync(fd); };
  if (!ops.drop_cache) ops.drop_cache = [](int fd) { return ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); };
  return ops;
}

// A recording that the recorder writes again; never moved.
const base::Error& ErrWriting() {
  static const base::Error kErr = base::Errorf("the recording is being written");
  return kErr;
}

constexpr const char* kIntentFile = "move-intent.json";

}  // namespace

// What a move is about to do to one recording, kept on disk until it is
// done: a "rename" of src to dest, or a "copy" of each part into dest.
struct Mover::Intent {
  struct Part {
    int64_t seq = 0;
    std::string from, to;
  };
  std::string id;
  std::string kind;
  std::string base;    // the recordings folder the move comes from
  std::string src;     // the folder renamed ("rename")
  std::string dest;    // the new folder
  std::string folder;  // the folder name the rows get
  // For a "copy" each part is a file to create; for a "rename" the parts only say where the
  // folder's rename puts the files, so that the rows can be repointed.
  std::vector<Part> parts;

  std::string Encode() const {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["kind"] = kind;
    j["base"] = base;
    j["src"] = src;
    j["dest"] = dest;
    j["folder"] = folder;
    j["parts"] = nlohmann::ordered_json::array();
    for (const auto& p : parts) j["parts"].push_back({{"seq", p.seq}, {"from", p.from}, {"to", p.to}});
    // The replace handler keeps dump from throwing on a string that is not valid UTF-8.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  }
  // Yields a whole record or nothing. Bad text parses to a discarded value, which is no object; a
  // missing field or a wrong type throws and ends as nullopt too. Settle deletes files by this
  // record, so a half-read one must not get through.
  static std::optional<Intent> Decode(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    try {
      Intent in;
      in.id = j.at("id").get<std::string>();
      in.kind = j.at("kind").get<std::string>();
      in.base = j.at("base").get<std::string>();
      in.src = j.at("src").get<std::string>();
      in.dest = j.at("dest").get<std::string>();
      in.folder = j.at("folder").get<std::string>();
      for (const auto& p : j.at("parts")) {
        in.parts.push_back(
            {p.at("seq").get<int64_t>(), p.at("from").get<std::string>(), p.at("to").get<std::string>()});
      }
      if (in.id.empty() || (in.kind != "rename" && in.kind != "copy") || in.dest.empty()) return std::nullopt;
      return in;
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
  }
  // Maps each sequence number to its new path, the form in which the rows are repointed.
  std::map<int64_t, std::string> Targets() const {
    std::map<int64_t, std::string> m;
    for (const auto& p : parts) m[p.seq] = p.to;
    return m;
  }
};

// RunMove tests for this error and ends the whole run on it, while other errors cost only the one
// recording.
const base::Error& ErrInsufficientSpace() {
  static const base::Error kErr = base::Errorf("insufficient space");
  return kErr;
}

// ops_ and clock_ are built from host_, so host_ must stay declared ahead of them in the class.
Mover::Mover(Host host)
    : host_(std::move(host)), ops_(WithDefaults(host_.ops)), clock_(host_.clock ? *host_.clock : base::SystemClock()) {}

// The task captures this, so it has to be joined before the members go.
Mover::~Mover() { Stop(); }

base::Time Mover::Now() const { return clock_.Now(); }

void Mover::Log(std::string_view line) {
  if (host_.logf) host_.logf(line);
}

// Only an estimate for the start of a move: MoveOne checks state and files again. A recording is
// listed when at least one segment is a regular file outside the target. With three segments, one
// already in the target, one missing and one of 500 bytes, the id is listed and adds 500. A failed
// listing gives an empty plan, and a recording whose segments cannot be read is left out.
Plan Mover::PlanMove(const base::Context& ctx, const std::string& target) {
  Plan plan;
  store::RecordingFilter filter;
  filter.states = {"done", "partial", "failed", "cancelled"};
  auto list = host_.store->ListRecordings(ctx, filter);
  if (!list) return plan;
  for (const auto& rec : *list) {
    if (host_.is_recording && host_.is_recording(rec.id)) continue;
    auto segs = host_.store->Segments(ctx, rec.id);
    if (!segs) continue;
    bool any = false;
    int64_t bytes = 0;
    for (const auto& seg : *segs) {
      int64_t size = 0;
      if (P().Within(seg.file_rel, target) || !RegularSize(seg.file_rel, &size)) continue;
      any = true;
      bytes += size;
    }
    if (any) {
      plan.ids.push_back(rec.id);
      plan.bytes += bytes;
    }
  }
  return plan;
}

// Returns false while a move is running. The check and the setting of running_ share one lock, so
// two callers cannot both start. The status is filled in before the thread exists, because RunMove
// dereferences it without a check.
bool Mover::StartMove(const base::Context& run_ctx, std::string from, std::string to, Plan plan) {
  {
    std::scoped_lock lock(mu_);
    if (running_) return false;
    running_ = true;
    MoveStatus s;
    s.state = "running";
    s.from = from;
    s.to = to;
    s.total = static_cast<int>(plan.ids.size());
    s.bytes_total = plan.bytes;
    s.started_at = base::UnixSeconds(Now());
    status_ = std::move(s);
  }
  // Before the task starts, so that this event comes first; with no lock
  // held, so that a listener may call back.
  PublishMove(true);
  std::scoped_lock task_lock(task_mu_);
  // The last move's task has cleared running_ and is about to return.
  if (task_.Joinable()) task_.Join();
  // Each run gets its own cancel function, kept in cancel_ for Stop to call.
  auto [ctx, cancel] = base::WithCancel(run_ctx);
  cancel_ = cancel;
  task_ = base::Thread("move", [this, ctx = ctx, from = std::move(from), to = std::move(to),
                                ids = std::move(plan.ids)] { RunMove(ctx, from, to, ids); });
  return true;
}

bool Mover::IsRunning() {
  std::scoped_lock lock(mu_);
  return running_;
}

// Returns a copy taken under the lock. The status of a finished move stays readable until the next
// StartMove replaces it.
std::optional<MoveStatus> Mover::Snapshot() {
  std::scoped_lock lock(mu_);
  return status_;
}

// Cancels, then waits for the task to return. RunMove looks at the context between recordings and
// Copy between reads, so a rename under way is completed. Calling it twice, or with no move
// started, does nothing more.
void Mover::Stop() {
  std::scoped_lock task_lock(task_mu_);
  if (cancel_) cancel_();
  if (task_.Joinable()) task_.Join();
}

void Mover::Wait() {
  std::scoped_lock task_lock(task_mu_);
  if (task_.Joinable()) task_.Join();
}

// Takes the ids in order. A recording that fails is counted and the next one follows; the loop
// ends early on a cancelled context, on lack of space or on a halt. A result with an error counts
// as failed whatever its outcome says.
void Mover::RunMove(const base::Context& ctx, const std::string& from, const std::string& to,
                    const std::vector<std::string>& ids) {
  std::string stop;
  for (const std::string& id : ids) {
    // A cancel that lands inside a copy comes back as that recording's error and is counted as
    // failed; the next turn then ends the run here.
    if (ctx.Err()) {
      stop = "interrupted";
      break;
    }
    Result r = MoveOne(ctx, id, to, from);
    if (r.halt) {
      // As a crash would: the status stays as it was, the next start settles.
      std::scoped_lock lock(mu_);
      running_ = false;
      return;
    }
    {
      std::scoped_lock lock(mu_);
      if (r.err) {
        ++status_->failed;
        if (base::Is(r.err, ErrInsufficientSpace())) stop = "insufficient_space";
      } else if (r.outcome == Outcome::kMoved) {
        ++status_->moved;
      } else {
        ++status_->skipped;
      }
      status_->current.clear();
    }
    if (r.err) Log(fmt::format("move: recording {}: {}", id, r.err.Message()));
    PublishMove(true);
    if (stop == "insufficient_space") break;
  }
  int moved, skipped, failed;
  {
    std::scoped_lock lock(mu_);
    MoveStatus& s = *status_;
    // A run that went through the list is "done" with no failures, even if recordings were
    // skipped; 5 moved and 1 failed make it "partial". A run cut short is "partial" if something
    // was moved and "failed" if nothing was.
    if (stop.empty()) {
      s.state = s.failed == 0 ? "done" : "partial";
    } else {
      s.state = s.moved == 0 ? "failed" : "partial";
    }
    s.error = stop;
    s.finished_at = base::UnixSeconds(Now());
    running_ = false;
    // Copied out for the log line, because a new StartMove may replace status_ once this lock is
    // released.
    moved = s.moved;
    skipped = s.skipped;
    failed = s.failed;
  }
  Log(fmt::format("move to {} finished: {} moved, {} skipped, {} failed", to, moved, skipped, failed));
  PublishMove(true);
  if (host_.changed) host_.changed();
}

// Tells whether the folder is one of the base folders, which must be neither renamed nor removed.
// Paths are compared first, then device and inode, which catches the same folder reached by
// another path such as a link. If the folder cannot be read by stat, only the path comparison
// counts.
bool Mover::SharedFolder(const std::string& folder, const std::string& from) {
  struct stat fs;
  bool known = ::stat(folder.c_str(), &fs) == 0;
  for (const std::string& other : {from, host_.default_dir, host_.data_dir}) {
    if (other.empty()) continue;
    if (P().SamePath(folder, other)) return true;
    struct stat os;
    if (known && ::stat(other.c_str(), &os) == 0 && os.st_dev == fs.st_dev && os.st_ino == fs.st_ino) return true;
  }
  return false;
}

bool Mover::MayRename(const std::string& folder, const std::string& from, const std::set<std::string>& parts) {
  if (SharedFolder(folder, from)) return false;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  bool other = false;
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool ts = n.size() >= 3 && base::Lower(n.substr(n.size() - 3)) == ".ts";
    if (S_ISDIR(st.st_mode) || (ts && !parts.count(n))) {
      other = true;
      break;
    }
  }
  ::closedir(d);
  return !other;
}

// Tries "news", then "news (2)", "news (3)" and so on, and returns the first that is absent.
// Nothing is created, so the name can be taken before it is used; both callers that create the
// folder retry on a clash.
base::Result<std::string> Mover::UniqueDir(const std::string& parent, const std::string& name) {
  for (int i = 1; i <= kMaxNames; ++i) {
    std::string cand = Join(parent, i == 1 ? name : fmt::format("{} ({})", name, i));
    struct stat st;
    if (::lstat(cand.c_str(), &st) == 0) continue;
    // Only ENOENT shows that the name is free. Another error, such as a denied lookup, would
    // repeat for the following names, so it ends the search.
    if (errno == ENOENT) return cand;
    return base::Fail(base::ErrnoError("lstat", cand, errno));
  }
  return base::Fail(base::Errorf("no free folder name for {} in {}", name, parent));
}

// Callers read what fn wrote as soon as this returns, so lock_recordings has to run fn before it
// returns. Without that hook fn runs with no lock.
void Mover::WithRecordingsLock(const std::function<void()>& fn) {
  if (host_.lock_recordings) {
    host_.lock_recordings(fn);
  } else {
    fn();
  }
}

// The caller already holds the recordings lock. MoveByRename calls this from inside its own locked
// section; Repoint is the form that takes the lock itself.
base::Error Mover::RepointLocked(const base::Context& ctx, const std::string& id, const std::string& folder,
                                 const std::map<int64_t, std::string>& paths) {
  auto rec = host_.store->Recording(ctx, id);
  if (!rec) return rec.error();
  // The check that counts: the recorder takes this lock for every change of
  // a recording row.
  if (rec->state == "recording" || rec->state == "scheduled" || (host_.is_recording && host_.is_recording(id))) {
    return ErrWriting();
  }
  return host_.repoint_segments ? host_.repoint_segments(ctx, id, folder, paths)
                                : host_.store->RepointSegments(ctx, id, folder, paths);
}

base::Error Mover::Repoint(const base::Context& ctx, const std::string& id, const std::string& folder,
                           const std::map<int64_t, std::string>& paths) {
  base::Error out;
  WithRecordingsLock([&] { out = RepointLocked(ctx, id, folder, paths); });
  return out;
}

// Empty without a data folder, which turns SaveIntent, ClearIntent and Settle into no-ops: moves
// still work but leave nothing to settle after an interruption.
std::string Mover::IntentPath() const {
  return host_.data_dir.empty() ? std::string() : Join(host_.data_dir, kIntentFile);
}

// Takes folders as well as files. Syncing a folder is what makes entries created, renamed or
// removed in it durable.
base::Error Mover::SyncPath(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return base::ErrnoError("open", path, errno);
  if (ops_.sync(fd.fd) != 0) return base::ErrnoError("sync", path, errno);
  return {};
}

// Writes a temporary file, syncs it, renames it over the record and syncs the folder, so a reader
// finds either the previous record or the complete new one. Renaming before the sync could leave a
// truncated record under the final name after a power loss.
base::Error Mover::SaveIntent(const Intent& in) {
  std::string path = IntentPath();
  if (path.empty()) return {};
  std::string tmp = path + ".tmp";
  std::string data = in.Encode();
  {
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) return base::ErrnoError("create", tmp, errno);
    for (size_t off = 0; off < data.size();) {
      ssize_t w = ::write(out.fd, data.data() + off, data.size() - off);
      if (w < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno and would keep the loop going for ever, so it is reported
      // as EIO.
      if (w <= 0) return base::ErrnoError("write", tmp, w < 0 ? errno : EIO);
      off += static_cast<size_t>(w);
    }
    if (ops_.sync(out.fd) != 0) return base::ErrnoError("sync", tmp, errno);
    if (out.Close() != 0) return base::ErrnoError("close", tmp, errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because the unlink may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    return base::ErrnoError("rename", path, e);
  }
  return SyncPath(host_.data_dir);
}

void Mover::ClearIntent() {
  std::string path = IntentPath();
  if (path.empty()) return;
  // A record that survives its removal is settled again at the next start,
  // which finds nothing left to do.
  if (::unlink(path.c_str()) == 0) (void)SyncPath(host_.data_dir);
}

// Simulates a stop at a named step. When it returns true, callers leave at once with halt set and
// clean up nothing, so files, rows and intent record stay as they are for Settle.
bool Mover::Crash(std::string_view step) { return ops_.crash && ops_.crash(step); }

// Checks everything anew, as the plan may be old by the time this id comes up. An empty Result
// means there was nothing to move and no error. On the copy path the sources are deleted only
// after the rows name the copies, so a failure before that is undone by removing the copies alone.
Mover::Result Mover::MoveOne(const base::Context& ctx, const std::string& id, const std::string& target,
                             const std::string& from) {
  auto rec = host_.store->Recording(ctx, id);
  if (!rec) return {};
  if (rec->state == "recording" || rec->state == "scheduled" || (host_.is_recording && host_.is_recording(id))) {
    return {};
  }
  auto segs = host_.store->Segments(ctx, id);
  if (!segs || segs->empty()) return {};
  std::map<int64_t, std::string> sel;  // sequence number -> source file
  std::vector<std::string> folders;    // in the order first seen
  int64_t bytes = 0;
  for (const auto& seg : *segs) {
    int64_t size = 0;
    // Segments already in the target, or without a regular file, are left out, and their rows are
    // not changed. This is also what lets a partly finished move be started again.
    if (P().Within(seg.file_rel, target) || !RegularSize(seg.file_rel, &size)) continue;
    sel[seg.seq] = seg.file_rel;
    std::string dir = Dir(seg.file_rel);
    if (std::find(folders.begin(), folders.end(), dir) == folders.end()) folders.push_back(dir);
    bytes += size;
  }
  if (sel.empty()) return {};
  {
    std::scoped_lock lock(mu_);
    status_->current = rec->title;
  }

  // A folder name that is not one path element would put the recording
  // outside the target (or inside another recording's folder).
  std::string name;
  if (!rec->file_rel.empty()) {
    name = OneElement(rec->file_rel) ? rec->file_rel : id;
  } else {
    name = Base(folders.front());
    if (!OneElement(name)) name = id;
  }
  auto dest = UniqueDir(target, name);
  if (!dest) return {Outcome::kSkipped, dest.error()};

  // The rename carries the whole folder, so only a folder that holds this
  // recording alone moves that way: another recording's parts, or a
  // subfolder, would leave rows naming the old place.
  const std::string& src = folders.front();
  std::set<std::string> names;
  for (const auto& [seq, path] : sel) names.insert(Base(path));
  // If a segment was left out of sel, say 2 of 3 were chosen, the recording is not wholly in this
  // folder and the copy path takes it. MayRename comes last because it reads the folder.
  if (folders.size() == 1 && sel.size() == segs->size() && ops_.same_volume(src, target) &&
      MayRename(src, from, names)) {
    bool copy = false;
    Result r = MoveByRename(ctx, id, src, *dest, target, name, from, sel, bytes, &copy);
    if (!copy) return r;
  }

  // The copy path.
  if (auto usage = ops_.stat(target); usage && usage->free < static_cast<uint64_t>(kReserve + bytes)) {
    return {Outcome::kSkipped, ErrInsufficientSpace()};
  }
  if (base::Error err = base::MakeFolders(P().Parent(*dest), 0755)) return {Outcome::kSkipped, err};
  // The folder itself is made by a plain mkdir, so that one that appeared
  // meanwhile is never shared: every file in it is this move's.
  for (int tries = 0;; ++tries) {
    if (::mkdir(dest->c_str(), 0755) == 0) break;
    int e = errno;
    if (e != EEXIST || tries >= kMaxNames) return {Outcome::kSkipped, base::ErrnoError("mkdir", *dest, e)};
    dest = UniqueDir(target, name);
    if (!dest) return {Outcome::kSkipped, dest.error()};
  }
  ::chmod(dest->c_str(), 0755);

  Intent in;
  in.id = id;
  in.kind = "copy";
  in.base = from;
  in.dest = *dest;
  // Taken from dest and not from name, since a clash may have added a suffix such as " (2)".
  in.folder = Base(*dest);
  std::set<std::string> taken;
  for (const auto& [seq, path] : sel) {
    std::string nf = Join(*dest, Base(path));
    // Parts from different folders can share a file name. Sequence 1 at /a/p.ts and sequence 7 at
    // /b/p.ts become p.ts and 7-p.ts.
    if (taken.count(nf) || Exists(nf)) nf = Join(*dest, fmt::format("{}-{}", seq, Base(path)));
    taken.insert(nf);
    in.parts.push_back({seq, path, nf});
  }
  std::vector<std::string> copies;
  // Removes only files that Copy reported as created. The rmdir fails on a folder that is not
  // empty, so anything else in it survives. The record goes last, so an interruption in the middle
  // still leaves Settle something to work from.
  auto undo = [&] {
    for (const auto& c : copies) ::unlink(c.c_str());
    ::rmdir(dest->c_str());
    ClearIntent();
  };
  if (base::Error err = SaveIntent(in)) {
    undo();
    return {Outcome::kSkipped, err};
  }
  for (const auto& part : in.parts) {
    bool created = false;
    base::Error err = Copy(ctx, part.from, part.to, &created);
    // Noted before err is examined, because a copy that failed halfway has left a file to remove
    // too.
    if (created) copies.push_back(part.to);
    if (err) {
      undo();
      return {Outcome::kSkipped, err};
    }
  }
  // The copies' names, the new folder's and those of its new parents reach
  // the disk before any row names them.
  base::Error synced = SyncPath(*dest);
  for (std::string f = *dest; !synced && P().Within(f, target); f = P().Parent(f)) {
    // The parent of a root is the root itself, so without this check the loop would not end when
    // the target is a root.
    if (P().Parent(f) == f) break;
    synced = SyncPath(P().Parent(f));
  }
  if (synced) {
    undo();
    return {Outcome::kSkipped, synced};
  }
  if (Crash("copied")) return {Outcome::kSkipped, {}, true};
  base::Error err = Repoint(ctx, id, in.folder, in.Targets());
  if (err) {
    undo();
    // A recording that was deleted, or that began to be written during the copy, is no failure of
    // the move, so no error is returned.
    if (base::Is(err, store::ErrNotFound()) || base::Is(err, ErrWriting())) return {};
    return {Outcome::kSkipped, err};
  }
  if (Crash("repointed")) return {Outcome::kSkipped, {}, true};
  for (const auto& [seq, path] : sel) ::unlink(path.c_str());
  for (const auto& f : folders) {
    // Only an empty folder is removed, so one that still holds other files stays. Base folders are
    // kept even when empty.
    if (!SharedFolder(f, from)) ::rmdir(f.c_str());
    // The removals reach the disk before the record goes, or the sources
    // could come back as copies nothing names.
    (void)SyncPath(Exists(f) ? f : P().Parent(f));
  }
  ClearIntent();
  return {Outcome::kMoved, {}};
}

// Moves the folder in one step and repoints the rows to it. When *copy_instead is set, the rename
// did not happen, the record has been cleared, and the caller goes on to the copy path and ignores
// the Result.
Mover::Result Mover::MoveByRename(const base::Context& ctx, const std::string& id, const std::string& src,
                                  std::string dest, const std::string& target, const std::string& name,
                                  const std::string& from, const std::map<int64_t, std::string>& sources, int64_t bytes,
                                  bool* copy_instead) {
  Intent in;
  in.id = id;
  in.kind = "rename";
  in.base = from;
  in.src = src;
  // Sets dest, folder and parts together and saves them, so the record on disk names the
  // destination that is about to be tried. It has to run again for each new candidate.
  auto plan = [&](const std::string& d) {
    in.dest = d;
    in.folder = Base(d);
    in.parts.clear();
    for (const auto& [seq, path] : sources) in.parts.push_back({seq, path, Join(d, Base(path))});
    return SaveIntent(in);
  };
  if (base::Error err = plan(dest)) {
    // SaveIntent can fail in its last sync, when the record is already in place, so it is cleared
    // here too.
    ClearIntent();
    return {Outcome::kSkipped, err};
  }
  // The check, the rename and the repoint hold the recordings lock
  // together, so no recording starts writing into the folder between them.
  Result r;
  bool renamed = false;
  WithRecordingsLock([&] {
    auto rec = host_.store->Recording(ctx, id);
    if (!rec || rec->state == "recording" || rec->state == "scheduled" ||
        (host_.is_recording && host_.is_recording(id))) {
      r.err = ErrWriting();
      return;
    }
    int e = 0;
    for (int tries = 0; tries < kMaxNames; ++tries) {
      e = ops_.rename(src, dest);
      // The name was taken after UniqueDir looked. The loop picks the next free one, "news (3)"
      // after "news (2)", and rewrites the record before trying again. Success and other errors
      // leave the loop.
      if (e != EEXIST && e != ENOTEMPTY) break;
      auto next = UniqueDir(target, name);
      if (!next) {
        r.err = next.error();
        return;
      }
      dest = *next;
      if (base::Error err = plan(dest)) {
        r.err = err;
        return;
      }
    }
    // r.err stays empty here. That is how the code after the lock tells a failed rename, which
    // falls back to copying, from a refusal or a failed record.
    if (e != 0) return;
    renamed = true;
    // Both folders' entries are on the disk before the rows name the new one.
    (void)SyncPath(P().Parent(src));
    (void)SyncPath(P().Parent(dest));
    if (Crash("renamed")) {
      r.halt = true;
      return;
    }
    r.err = RepointLocked(ctx, id, in.folder, in.Targets());
  });
  if (r.halt) return r;
  if (!renamed) {
    ClearIntent();
    if (base::Is(r.err, ErrWriting())) return {};
    if (r.err) return {Outcome::kSkipped, r.err};
    // The rename itself failed: the copy path takes over.
    *copy_instead = true;
    return {};
  }
  // No data passed through Copy, so the whole size is added to the progress at once.
  AddMoveBytes(bytes);
  if (!r.err) {
    if (Crash("repointed")) return {Outcome::kSkipped, {}, true};
    ClearIntent();
    return {Outcome::kMoved, {}};
  }
  base::Error err = r.err;
  // The rows still name src, so putting the folder back makes them right again.
  int back = ops_.rename(dest, src);
  if (back == 0) {
    (void)SyncPath(P().Parent(src));
    (void)SyncPath(P().Parent(dest));
    ClearIntent();
    if (base::Is(err, ErrWriting()) || base::Is(err, store::ErrNotFound())) return {};
    return {Outcome::kSkipped, err};
  }
  // The files stay where the rename put them: the rows must follow them
  // there, also when the server is stopping.
  base::Error again = Repoint(base::Context::Background(), id, in.folder, in.Targets());
  if (!again) {
    ClearIntent();
    return {Outcome::kMoved, {}};
  }
  // The intent record stays: the next start repoints the rows.
  Log(fmt::format("move: recording {}: its files are in {} but its rows still name {}", id, dest, src));
  return {Outcome::kSkipped, base::Wrap(again, "repoint after a failed rename back: {}", base::ErrnoText(back))};
}

// Finishes or undoes the move named in the record; it must not run beside a move, as both use the
// same file. The rows decide the direction: if they name the new paths, the file side is
// completed, and if not, a rename is followed up and copies are removed. When the store cannot
// answer, the record stays for the next start.
void Mover::Settle(const base::Context& ctx) {
  std::string path = IntentPath();
  if (path.empty()) return;
  ::unlink((path + ".tmp").c_str());
  auto text = base::ReadWholeFile(path, 1 << 20, true);
  if (!text) return;
  auto in = Intent::Decode(*text);
  if (!in) {
    Log(fmt::format("move: the intent record {} does not read; removed", path));
    ClearIntent();
    return;
  }
  auto segs = host_.store->Segments(ctx, in->id);
  auto rec = host_.store->Recording(ctx, in->id);
  // A recording that is not found is a clear answer, while any other error says nothing about the
  // rows. Acting on that could delete the files the rows name.
  bool gone = !rec && base::Is(rec.error(), store::ErrNotFound());
  if ((!rec && !gone) || !segs) {
    Log(fmt::format("move: recording {}: the interrupted move is settled at the next start: {}", in->id,
                    (!rec ? rec.error() : segs.error()).Message()));
    return;
  }
  std::map<int64_t, std::string> rows;
  for (const auto& seg : *segs) rows[seg.seq] = seg.file_rel;
  bool repointed = !gone;
  // A single missing or different row makes this false: with two parts and one row on its new
  // path, the move counts as not repointed.
  for (const auto& p : in->parts) repointed = repointed && rows.count(p.seq) && rows[p.seq] == p.to;
  auto copies_exist = [&] {
    for (const auto& p : in->parts) {
      int64_t size = 0;
      if (!RegularSize(p.to, &size)) return false;
    }
    return true;
  };
  std::string what;
  if (in->kind == "rename") {
    if (gone) {
      what = "its recording is gone";
    } else if (repointed) {
      // The rows reached the disk but the rename did not.
      if (!Exists(in->dest) && Exists(in->src) && ops_.rename(in->src, in->dest) == 0) {
        (void)SyncPath(P().Parent(in->src));
        (void)SyncPath(P().Parent(in->dest));
        what = "renamed again";
      } else {
        what = "done";
      }
    } else if (!Exists(in->src) && Exists(in->dest)) {
      base::Error err;
      WithRecordingsLock([&] {
        // Calls the store without the state check of RepointLocked, since the files have already
        // left the old folder whatever state the recording is in.
        err = host_.repoint_segments ? host_.repoint_segments(ctx, in->id, in->folder, in->Targets())
                                     : host_.store->RepointSegments(ctx, in->id, in->folder, in->Targets());
      });
      if (err) {
        Log(fmt::format("move: recording {}: repointing to {} failed, settled at the next start: {}", in->id, in->dest,
                        err.Message()));
        return;
      }
      what = "repointed to " + in->dest;
    } else {
      what = "not renamed";
    }
  } else if (repointed && copies_exist()) {
    std::vector<std::string> folders;
    for (const auto& p : in->parts) {
      ::unlink(p.from.c_str());
      std::string dir = Dir(p.from);
      if (std::find(folders.begin(), folders.end(), dir) == folders.end()) folders.push_back(dir);
    }
    for (const auto& f : folders) {
      if (!SharedFolder(f, in->base)) ::rmdir(f.c_str());
    }
    what = "sources removed";
  } else if (repointed) {
    // Never reached by this mover (copies are synced before the repoint);
    // nothing is deleted on a guess.
    what = "copies incomplete, nothing removed";
  } else {
    for (const auto& p : in->parts) {
      // Deletes nothing outside the new folder, even if a part in the record names another path.
      // The rows do not all name the copies here, or the recording is gone, and the sources are
      // left alone.
      if (P().Within(p.to, in->dest)) ::unlink(p.to.c_str());
    }
    ::rmdir(in->dest.c_str());
    what = "copies removed";
  }
  Log(fmt::format("move: recording {}: the interrupted move settled ({})", in->id, what));
  ClearIntent();
}

// A failed copy leaves its partial file behind, and this form does not tell the caller whether one
// was created.
base::Error Mover::CopyVerify(const base::Context& ctx, const std::string& source, const std::string& destination) {
  bool created = false;
  return Copy(ctx, source, destination, &created);
}

// Hashes the bytes as they are read from the source, then reads the destination back and compares
// length and hash. O_EXCL refuses an existing destination, so *created means the file is this
// call's own. It is only ever set to true, so the caller starts it at false, and removing the file
// after an error is left to the caller.
base::Error Mover::Copy(const base::Context& ctx, const std::string& source, const std::string& destination,
                        bool* created) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return base::ErrnoError("open", source, errno);
  Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.fd < 0) return base::ErrnoError("create", destination, errno);
  *created = true;
  ::fchmod(out.fd, 0644);
  ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buf = std::make_unique<unsigned char[]>(kCopyBuffer);
  security::Sha256 written;
  int64_t total = 0;
  for (;;) {
    if (base::Error e = ctx.Err()) return e;
    ssize_t n = ops_.read(in.fd, buf.get(), kCopyBuffer, false);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read", source, errno);
    }
    if (n == 0) break;
    written.Update(buf.get(), n);
    // A write may take fewer bytes than asked: of 100 it takes 60, and the next turn writes 40
    // from offset 60.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ops_.write(out.fd, buf.get() + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return base::ErrnoError("write", destination, w < 0 ? errno : EIO);
      off += w;
    }
    total += n;
    AddMoveBytes(n);
  }
  in.Close();
  // Comes before drop_cache because pages not yet written out cannot be dropped from memory.
  if (ops_.sync(out.fd) != 0) return base::ErrnoError("sync", destination, errno);
  // Without its pages in memory the read back checks the disk, not the copy
  // loop; the advice is best effort.
  (void)ops_.drop_cache(out.fd);
  if (out.Close() != 0) return base::ErrnoError("close", destination, errno);
  std::string want = written.Final();

  Fd back(::open(destination.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (back.fd < 0) return base::ErrnoError("open", destination, errno);
  security::Sha256 reread;
  int64_t count = 0;
  for (;;) {
    // The last argument tells the read hook that this is the read back; the default hook ignores
    // it.
    ssize_t n = ops_.read(back.fd, buf.get(), kCopyBuffer, true);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read", destination, errno);
    }
    if (n == 0) break;
    reread.Update(buf.get(), n);
    count += n;
  }
  if (count != total || reread.Final() != want) return base::Errorf("verification failed for {}", destination);
  return {};
}

// Publishes after the lock is released, as PublishMove takes mu_ itself. There may be no status
// when CopyVerify is used outside a move.
void Mover::AddMoveBytes(int64_t n) {
  {
    std::scoped_lock lock(mu_);
    if (status_) status_->bytes_done += n;
  }
  PublishMove(false);
}

// Without force, a call within kProgressEvery of the last one sends nothing, which keeps the
// per-buffer calls from Copy from flooding the hub. A forced call is sent regardless and restarts
// the interval. The hub gets a copy made under the lock and is called with the lock released, so a
// listener may call Snapshot.
void Mover::PublishMove(bool force) {
  MoveStatus copy;
  {
    std::scoped_lock lock(mu_);
    base::Time now = Now();
    if (!force && last_pub_ && now - *last_pub_ < kProgressEvery) return;
    last_pub_ = now;
    if (status_) copy = *status_;
  }
  if (!host_.hub) return;
  nlohmann::ordered_json data;
  data["move"] = copy;
  events::PublishJSON(*host_.hub, "status", nullptr, data);
}

}  // namespace luram::mover
