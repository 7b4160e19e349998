// The recordings disk, and where a recording's part files are now.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "internal/base/syserr.h"
#include "internal/recorder/recorder_impl.h"
#include "internal/store/store.h"

namespace luram::recorder {
namespace {

// Kept in the recordings folder; a disk that is not mounted has none, nor
// has the bare mount point under it.
constexpr std::string_view kDiskMarker = ".luram-recordings";
// In the data folder: the recordings folder the marker was last seen in.
constexpr std::string_view kLastFolder = "recordings-folder";

// Writes text into path through a file beside it, so that a crash leaves
// the old one or the new one.
bool WriteReplacing(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  ::fchmod(fd, 0644);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool Recorder::Impl::DiskAway() const {
  const std::string root = cfg_.recordings_dir();
  if (Exists(root + "/" + std::string(kDiskMarker))) return false;
  if (cfg_.data_dir.empty()) return false;
  auto last = base::ReadWholeFile(cfg_.data_dir + "/" + std::string(kLastFolder));
  return last && *last == root;
}

bool Recorder::Impl::CheckDisk() {
  const std::string root = cfg_.recordings_dir();
  const std::string marker = root + "/" + std::string(kDiskMarker);
  bool away = DiskAway();
  std::error_code ec;
  if (away && !std::filesystem::is_empty(root, ec) && !ec) {
    // The marker removed by hand: a folder that still holds a recording of
    // ours is the disk all the same.
    auto rows = cfg_.store->ListRecordings(base::Context(), {});
    if (rows) {
      for (const auto& r : *rows) {
        if (!r.file_rel.empty() && std::filesystem::is_directory(root + "/" + r.file_rel)) {
          away = false;
          break;
        }
      }
    }
  }
  if (!away && !Exists(marker)) {
    // A folder new to the recorder: a first start, a folder chosen in the
    // settings, or a library kept by an older version.
    (void)base::MakeFolders(root, 0755);
    if (WriteReplacing(marker, "Luram Server keeps its recordings in this folder.\n") && !cfg_.data_dir.empty()) {
      (void)WriteReplacing(cfg_.data_dir + "/" + std::string(kLastFolder), root);
    }
  } else if (!away && !cfg_.data_dir.empty()) {
    const std::string last_path = cfg_.data_dir + "/" + std::string(kLastFolder);
    auto last = base::ReadWholeFile(last_path);
    if (!last || *last != root) (void)WriteReplacing(last_path, root);
  }
  bool changed;
  {
    std::scoped_lock lock(mu_);
    changed = disk_missing_ != away;
    disk_missing_ = away;
    // What waited for the disk starts now, not at its next retry.
    if (changed && !away) retry_at_.clear();
  }
  if (changed && away) {
    Logf("warning: the recordings disk is not mounted: {} lacks its {} file; recordings wait until it is back", root,
         kDiskMarker);
  } else if (changed) {
    Logf("the recordings disk is back at {}", root);
    Kick();
  }
  if (changed) Changed();
  return !away;
}

bool Recorder::Impl::DiskMissing() {
  std::scoped_lock lock(mu_);
  return disk_missing_;
}

std::optional<FoundPart> Recorder::Impl::FindPart(const store::Recording& row, const store::Segment& seg) const {
  auto at = [](const std::string& path, bool elsewhere) -> std::optional<FoundPart> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    base::Time m(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    return FoundPart{path, static_cast<int64_t>(st.st_size), m, elsewhere};
  };
  if (auto here = at(seg.file_rel, false)) return here;
  const std::filesystem::path stored(seg.file_rel);
  const std::string name = stored.filename().string();
  std::string folder = row.file_rel.empty() ? stored.parent_path().filename().string() : row.file_rel;
  // The folder is the row's own name under the recordings folder, never a
  // way out of it.
  if (name.empty() || folder.empty() || folder.front() == '/') return std::nullopt;
  for (const auto& part : std::filesystem::path(folder)) {
    if (part == "..") return std::nullopt;
  }
  const std::string path = cfg_.recordings_dir() + "/" + folder + "/" + name;
  if (path == seg.file_rel) return std::nullopt;
  return at(path, true);
}

int Recorder::Impl::RepointFound(const base::Context& ctx) {
  auto rows = cfg_.store->ListRecordings(ctx, {});
  if (!rows) return 0;
  int moved = 0, recordings = 0;
  for (const auto& row : *rows) {
    auto segs = cfg_.store->Segments(ctx, row.id);
    if (!segs) continue;
    std::map<int64_t, std::string> paths;
    for (const auto& seg : *segs) {
      auto found = FindPart(row, seg);
      // Only a part found whole: a shorter copy is not the one recorded.
      if (found && found->elsewhere && (!seg.closed || found->size >= seg.bytes)) paths[seg.seq] = found->path;
    }
    if (paths.empty()) continue;
    const std::string folder = row.file_rel.empty()
                                   ? std::filesystem::path(paths.begin()->second).parent_path().filename().string()
                                   : row.file_rel;
    base::Error err;
    LockRecordings([&] { err = cfg_.store->RepointSegments(ctx, row.id, folder, paths); });
    if (err) {
      Logf("recording {}: cannot point its parts at {}: {}", row.id, cfg_.recordings_dir(), err.Message());
      continue;
    }
    moved += static_cast<int>(paths.size());
    recordings++;
  }
  if (moved > 0) {
    Logf("boot: {} part rows of {} recordings now point into the recordings folder {}, where their files are", moved,
         recordings, cfg_.recordings_dir());
  }
  return moved;
}

}  // namespace luram::recorder
