// The disk budget and flags, sleep inhibition, retention and deletion of
// recordings, and the part files a recording is served from.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/events/hub.h"
#include "internal/events/hub_json.h"
#include "internal/platform/platform.h"
#include "internal/recorder/recorder_impl.h"
#include "internal/recorder/recording_json.h"
#include "internal/store/store.h"

namespace luram::recorder {
namespace {

constexpr int64_t kReserve = int64_t{256} << 20;

constexpr std::string_view kNoteMissing = "part files missing or cut";

}  // namespace

std::pair<std::string, std::string> Recorder::Impl::RecDir(const store::Recording& row) const {
  std::string root = cfg_.recordings_dir();
  std::string name = row.file_rel.empty() ? FolderName(row) : row.file_rel;
  return {root + "/" + name, name};
}

int64_t Recorder::Impl::Reserve() const {
  if (cfg_.reserve >= 0) return cfg_.reserve;
  return diskx::TestLimit() > 0 ? 0 : kReserve;
}

void Recorder::Impl::RefreshDisk() {
  // The bare mount point of a disk that is away is not measured: its
  // free space is another disk's.
  if (!CheckDisk()) return;
  std::string root = cfg_.recordings_dir();
  auto usage = cfg_.stat(root);
  if (!usage) return;
  int threshold = 10;
  if (cfg_.settings) {
    int v = cfg_.settings().disk_low_percent;
    if (v >= 1) threshold = v;
  }
  const int64_t free = static_cast<int64_t>(usage->free);
  const double percent =
      usage->total == 0 ? 100.0 : static_cast<double>(usage->free) * 100.0 / static_cast<double>(usage->total);
  bool send = false;
  {
    std::scoped_lock lock(mu_);
    free_bytes_ = free;
    if (disk_full_ && free > 2 * Reserve()) disk_full_ = false;
    if (percent < threshold && !disk_low_sent_) {
      send = true;
      disk_low_sent_ = true;
    } else if (percent > threshold + 2) {
      disk_low_sent_ = false;
    }
  }
  if (send && cfg_.hub) {
    nlohmann::ordered_json data = {
        {"freeBytes", usage->free}, {"percent", std::trunc(percent * 10 + 0.5) / 10}, {"totalBytes", usage->total}};
    events::PublishJSON(*cfg_.hub, std::string(events::kDiskLow), nullptr, data);
  }
}

void Recorder::Impl::UpdateSleepLocked() {
  if (!jobs_.empty() && !sleep_rel_) {
    sleep_rel_ = platform::InhibitSleep("Luram Server recording");
    if (!sleep_rel_) sleep_rel_ = [] {};
  } else if (jobs_.empty() && sleep_rel_) {
    std::exchange(sleep_rel_, nullptr)();
  }
}

void Recorder::Impl::ApplyRetention(const base::Context& ctx) {
  // Files removed behind the server's back show on their rows: a "done"
  // recording that cannot be played is not done.
  if (PartsCheckable()) {
    if (auto finished = cfg_.store->ListRecordings(ctx, InStates({"done", "partial", "failed"}))) {
      for (auto& r : *finished) NoteMissingParts(ctx, r.id);
    }
  }
  // Rows deleted while their disk is away would leave their files behind
  // on it for good.
  if (!cfg_.settings || DiskMissing()) return;
  int days = cfg_.settings().delete_watched_after_days;
  if (days < 1) return;
  const int64_t cutoff = NowUnix() - int64_t{days} * 86'400;
  auto rows = cfg_.store->ListRecordings(ctx, InStates({"done", "partial"}));
  if (!rows) return;
  for (auto& r : *rows) {
    if (r.watched_at > 0 && r.watched_at < cutoff) {
      Logf("retention: deleting watched recording {}", r.id);
      (void)DeleteLibraryItem(ctx, r.id);
    }
  }
}

void Recorder::Impl::ApplyKeepLast(const base::Context& ctx, const std::string& rule_id) {
  if (rule_id.empty() || DiskMissing()) return;
  auto rules = cfg_.store->Rules(ctx);
  if (!rules) return;
  int64_t keep = 0;
  for (auto& r : *rules) {
    if (r.id == rule_id) keep = r.keep_last;
  }
  if (keep < 1) return;
  auto rows = cfg_.store->ListRecordings(ctx, InStates({"done", "partial"}, rule_id));
  if (!rows || static_cast<int64_t>(rows->size()) <= keep) return;
  const int64_t extra = static_cast<int64_t>(rows->size()) - keep;
  for (int64_t i = 0; i < extra; i++) {
    Logf("keep-last {}: deleting {}", keep, (*rows)[i].id);
    (void)DeleteLibraryItem(ctx, (*rows)[i].id);
  }
}

namespace {

// The missing-files pass's own notes: they say the files are gone, which is
// no longer true once the files are back.
bool IsMissingNote(const store::Incident& inc) {
  return inc.kind == kIncidentFilesMissing && inc.detail.starts_with(kNoteMissing);
}

}  // namespace

void Recorder::Impl::NoteMissingParts(const base::Context& ctx, const std::string& id, std::string_view detail,
                                      std::string_view kind) {
  auto row = cfg_.store->Recording(ctx, id);
  if (!row) return;
  auto segs = cfg_.store->Segments(ctx, id);
  if (!segs) return;
  // The segments keep what was recorded: a volume that comes back late
  // serves its files whole again (Parts measures them at each look). The
  // row says what is there now.
  int64_t total = 0, recorded = 0;
  bool whole = true;
  for (auto& seg : *segs) {
    int64_t bytes = seg.bytes;
    if (seg.closed) {
      auto found = FindPart(*row, seg);
      const int64_t size = found ? found->size - found->size % kPacket : 0;
      whole = whole && size >= seg.bytes;
      bytes = std::min(bytes, size);
    }
    total += bytes;
    recorded += seg.bytes;
  }
  const int64_t now = NowUnix();
  int64_t lost = 0;
  bool raised = false;
  Mutate(ctx, id, [&](store::Recording& r) {
    if (detail.empty() && total >= r.bytes) {
      // Brought down for its files, or noted for them, and they are whole
      // again.
      const bool noted = std::any_of(r.incidents.begin(), r.incidents.end(), IsMissingNote);
      const bool lowered = std::any_of(r.incidents.begin(), r.incidents.end(), [](const store::Incident& inc) {
        return inc.kind == kIncidentFilesMissing || inc.kind == kIncidentDiskMissing;
      });
      if (!whole || !lowered || !IsFinal(r.state) || r.state == "cancelled") return false;
      if (recorded <= r.bytes && !noted) return false;
      const bool had_nothing = r.bytes == 0;
      std::erase_if(r.incidents, IsMissingNote);
      r.bytes = recorded;
      if (r.state != "failed" || had_nothing) r.state = FinalState(r);
      raised = true;
      return true;
    }
    lost = r.bytes - total;
    const std::string text =
        detail.empty() ? fmt::format("{}: {} bytes gone", kNoteMissing, lost) : std::string(detail);
    r.bytes = total;
    r.incidents.push_back({now, std::string(kind.empty() ? kIncidentFilesMissing : kind), 0, text});
    if (r.state == "done" || r.state == "partial") r.state = total > 0 ? "partial" : "failed";
    return true;
  });
  if (raised) Logf("recording {}: part files whole again, {} bytes", id, recorded);
  if (detail.empty() && lost > 0)
    Logf("recording {}: part files missing or cut, {} bytes gone, {} left", id, lost, total);
}

bool Recorder::Impl::PartsCheckable() {
  // An empty or missing recordings folder is a volume not mounted (yet),
  // not every recording deleted: nothing is noted against it.
  if (DiskMissing()) return false;
  std::error_code ec;
  const std::string root = cfg_.recordings_dir();
  return std::filesystem::is_directory(root, ec) && !std::filesystem::is_empty(root, ec) && !ec;
}

const base::Error& ErrDiskMissing() {
  static const base::Error e = base::Errorf(std::string(kDetailDiskMissing));
  return e;
}

base::Error Recorder::Impl::PartsOnDiskAway(const base::Context& ctx, const std::string& id) {
  // Errors of these reads are the deletion's to meet and report.
  auto row = cfg_.store->Recording(ctx, id);
  if (!row) return {};
  auto segs = cfg_.store->Segments(ctx, id);
  if (!segs) return {};
  const bool unseen =
      std::any_of(segs->begin(), segs->end(), [&](const store::Segment& s) { return !FindPart(*row, s); });
  if (!unseen || (!DiskMissing() && !DiskAway())) return {};
  Logf("recording {}: not deleted: its part files are on the recordings disk, which is not mounted at {}", id,
       cfg_.recordings_dir());
  return ErrDiskMissing();
}

base::Error Recorder::Impl::DeleteLibraryItem(const base::Context& ctx, const std::string& id) {
  // Checked before the lock: it looks at files, and a recording that is
  // deleted is finished, so nothing adds parts to it meanwhile.
  if (auto err = PartsOnDiskAway(ctx, id)) return err;
  store::Recording row;
  std::vector<store::Segment> segs;
  base::Error del;
  {
    std::scoped_lock lock(rec_mu_);
    auto r = cfg_.store->Recording(ctx, id);
    if (!r) return r.error();
    row = std::move(*r);
    if (auto s = cfg_.store->Segments(ctx, id)) segs = std::move(*s);
    del = cfg_.store->DeleteRecording(ctx, id);
  }
  std::set<std::string> dirs;
  for (auto& s : segs) {
    // Where the recording's part is now, which a library restored to other
    // paths may hold under the recordings folder only.
    auto found = FindPart(row, s);
    const std::string path = found ? found->path : s.file_rel;
    ::unlink(path.c_str());
    dirs.insert(std::filesystem::path(path).parent_path().string());
  }
  if (!row.file_rel.empty()) dirs.insert(cfg_.recordings_dir() + "/" + row.file_rel);
  for (auto& d : dirs) ::rmdir(d.c_str());
  Changed();
  return del;
}

base::Result<PartList> Recorder::Impl::Parts(const base::Context& ctx, const std::string& id) {
  // Whether the recording still grows is read before its sizes: a stopping
  // job has left jobs_ but still writes its last buffer and closes its part
  // until the row settles, and sizes read before that beside "not growing"
  // read after it would end a follower short of the recording's last bytes.
  bool running = false;
  bool ending = false;
  {
    std::scoped_lock lock(mu_);
    running = jobs_.contains(id);
    ending = ending_.contains(id);
  }
  auto row = cfg_.store->Recording(ctx, id);
  if (!row) return base::Fail(row.error());
  auto segs = cfg_.store->Segments(ctx, id);
  if (!segs) return base::Fail(segs.error());
  PartList out;
  int64_t lost = 0;
  for (auto& s : *segs) {
    int64_t size = s.bytes;
    auto found = FindPart(*row, s);
    const bool there = found.has_value();
    const int64_t whole = there ? found->size - found->size % kPacket : 0;
    if (!s.closed) {
      if (there) size = whole;
    } else if (whole < size) {
      // Removed or cut behind the server's back. The size stays what was
      // recorded (the media route serves only what the file holds), and
      // the loss is said once.
      lost += size - whole;
    }
    out.parts.push_back({there ? found->path : s.file_rel, size});
  }
  if (lost > 0) {
    bool first;
    {
      std::scoped_lock lock(mu_);
      first = short_parts_logged_.insert(id).second;
    }
    if (first) Logf("recording {}: part files missing or cut, {} bytes of it cannot be served", id, lost);
  }
  // A job that started while the sizes were read makes them grow too.
  out.growing = ending || (row->state == "recording" && (running || IsRunning(id)));
  return out;
}

}  // namespace luram::recorder