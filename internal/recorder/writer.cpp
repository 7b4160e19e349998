// The part writer, the disk budget and flags, sleep inhibition, retention
// and deletion of recordings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/syserr.h"
#include "internal/events/hub.h"
#include "internal/events/hub_json.h"
#include "internal/ingest/fanout.h"
#include "internal/ingest/incidents.h"
#include "internal/platform/platform.h"
#include "internal/recorder/recorder_internal.h"
#include "internal/store/store.h"

namespace luram::recorder {
namespace {

constexpr int64_t kReserve = int64_t{256} << 20;

// Writes all of data; the first failure as an error, its errno in *err_no.
base::Error WriteAll(const std::function<ssize_t(int, const void*, size_t)>& write, int fd, const uint8_t* data,
                     size_t n, int64_t& written, int* err_no) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      *err_no = errno;
      return base::Errorf("{}", base::ErrnoText(errno));
    }
    if (w == 0) {
      *err_no = ENOSPC;
      return base::Errorf("{}", base::ErrnoText(ENOSPC));
    }
    data += w;
    n -= static_cast<size_t>(w);
    written += w;
  }
  return {};
}

// Whether the file open as fd is no longer what path names: unlinked (its
// folder removed), or path now leads elsewhere (the folder replaced).
// Writing on would fill a file nobody can reach.
enum class Gone { kNo, kElsewhere, kUnlinked };
Gone PartGone(int fd, const std::string& path) {
  struct stat open_st{}, path_st{};
  if (::fstat(fd, &open_st) != 0) return Gone::kNo;
  if (open_st.st_nlink == 0) return Gone::kUnlinked;
  if (::stat(path.c_str(), &path_st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? Gone::kElsewhere : Gone::kNo;
  }
  return path_st.st_dev != open_st.st_dev || path_st.st_ino != open_st.st_ino ? Gone::kElsewhere : Gone::kNo;
}

constexpr std::string_view kFolderRemoved = "recording folder removed while recording";
constexpr std::string_view kNoteMissing = "part files missing or cut";

}  // namespace

bool Recorder::PartAtItsPath(const std::shared_ptr<Job>& job) {
  if (job->part_gone) return false;
  if (job->fd < 0) return true;
  const Gone gone = PartGone(job->fd, job->seg.file_rel);
  if (gone == Gone::kNo) return true;
  job->part_gone = true;
  job->part_unlinked = gone == Gone::kUnlinked;
  Logf("recording {}: part file {} {}, recording stopped", job->rec_id, job->seg.file_rel,
       job->part_unlinked ? "was removed" : "is no longer at its path");
  return false;
}

bool IsReadOnlyErrno(int err_no) { return err_no == EROFS || err_no == EACCES || err_no == EPERM; }

std::pair<std::string, std::string> Recorder::RecDir(const store::Recording& row) const {
  std::string root = cfg_.recordings_dir();
  std::string name = row.file_rel.empty() ? FolderName(row) : row.file_rel;
  return {root + "/" + name, name};
}

int64_t Recorder::Reserve() const {
  if (cfg_.reserve >= 0) return cfg_.reserve;
  return diskx::TestLimit() > 0 ? 0 : kReserve;
}

int64_t Recorder::TakeBudget(int64_t n) {
  std::scoped_lock lock(mu_);
  if (free_bytes_ < 0) return n;
  int64_t available = free_bytes_ - Reserve();
  if (available <= 0) return 0;
  int64_t granted = std::min(n, available);
  free_bytes_ -= granted;
  return granted;
}

void Recorder::WriteLoop(const std::shared_ptr<Job>& job) {
  auto last_flush = std::chrono::steady_clock::now();
  base::Queue<ingest::Buffer>* q = &job->sub->C();
  bool disk_stop = false;
  base::Context bg;
  // Moves the buffer to the file; a failure is the job's write error.
  auto drain = [&]() -> bool {
    if (job->buf.empty()) return true;
    if (!PartAtItsPath(job)) {
      job->buf.clear();
      return false;
    }
    base::Error e = WriteAll(cfg_.write_file, job->fd, job->buf.data(), job->buf.size(), job->on_disk, &job->io_errno);
    job->buf.clear();
    if (e && !job->io_err) job->io_err = e;
    return !e;
  };
  // Takes n bytes of whole packets within the budget; false when the
  // writer must stop.
  auto put = [&](const uint8_t* p, int64_t n) -> bool {
    int64_t granted = TakeBudget(n);
    granted -= granted % kPacket;
    const bool shortfall = granted < n;
    int64_t left = shortfall ? granted : n;
    const int64_t take = left;
    const auto len = static_cast<size_t>(left);
    // A large chunk goes to the file from where it lies; small ones gather
    // in the buffer, so that writes stay large either way.
    const bool direct = len >= kWriteBuffer / 2;
    if ((direct || job->buf.size() + len > kWriteBuffer) && drain() && len > 0) {
      if (direct && PartAtItsPath(job)) {
        base::Error e = WriteAll(cfg_.write_file, job->fd, p, len, job->on_disk, &job->io_errno);
        if (e && !job->io_err) job->io_err = e;
      } else if (!direct) {
        job->buf.insert(job->buf.end(), p, p + len);
      }
    } else if (!job->io_err && !job->part_gone && len > 0) {
      job->buf.insert(job->buf.end(), p, p + len);
      if (job->buf.size() >= kWriteBuffer) drain();
    }
    if (job->part_gone) return false;
    if (job->io_err) {
      job->stop_reason = "write error: " + job->io_err.Message();
      disk_stop = true;
      return false;
    }
    job->seg_bytes += take;
    if (shortfall) {
      job->stop_reason = "disk full";
      disk_stop = true;
      return false;
    }
    return true;
  };
  // The start of a packet whose end has not arrived yet. A stream that
  // breaks its framing is this recording's fault alone: the piece waits
  // for its end, and is dropped with an incident when what follows does
  // not continue it.
  std::vector<uint8_t> carry;
  carry.reserve(kPacket);
  auto drop_carry = [&] {
    if (carry.empty()) return;
    job->AddIncident({NowUnix(), "gap", 0, fmt::format("dropped {} bytes of an incomplete packet", carry.size())});
    carry.clear();
  };
  // Asked to stop, the writer still takes what had arrived by then, and
  // no more: a live stream would otherwise keep it busy for ever.
  std::optional<size_t> left_after_stop;
  for (;;) {
    if (!left_after_stop) {
      int r = base::WaitAny(bg, base::kForever, {&job->stop, q});
      if (r == 0) left_after_stop = q->Size();
    }
    if (left_after_stop && (*left_after_stop)-- == 0) break;
    auto chunk = q->TryPop();
    if (!chunk) {
      if (!q->Drained()) continue;
      if (job->sub->Dropped() && !job->stop.IsClosed()) {
        // The disk fell too far behind the stream, which goes on: so does
        // the recording, in a part of its own, with what the stream still
        // holds. The next part is a clean cut, without the end of a packet
        // from before the hole.
        drop_carry();
        if (TakeUpAfterDrop(job, &disk_stop)) {
          q = &job->sub->C();
          last_flush = std::chrono::steady_clock::now();
          continue;
        }
        break;
      }
      job->stop_reason = "ingest ended";
      break;
    }
    const uint8_t* p = chunk->data();
    size_t n = chunk->size();
    if (!carry.empty() && n > 0) {
      const size_t need = static_cast<size_t>(kPacket) - carry.size();
      if (n < need && p[0] != 0x47) {
        carry.insert(carry.end(), p, p + n);
        n = 0;
      } else if (n >= need && (n == need || p[need] == 0x47)) {
        carry.insert(carry.end(), p, p + need);
        p += need;
        n -= need;
        if (!put(carry.data(), kPacket)) break;
        carry.clear();
      } else {
        drop_carry();
      }
    }
    const size_t whole = n - n % kPacket;
    if (whole > 0 && !put(p, static_cast<int64_t>(whole))) break;
    if (whole < n) {
      if (!carry.empty()) drop_carry();
      carry.assign(p + whole, p + n);
    }
    if (std::chrono::steady_clock::now() - last_flush >= cfg_.timings.flush) {
      FlushJob(job, false);
      last_flush = std::chrono::steady_clock::now();
      if (job->part_gone) {
        job->stop_reason = std::string(kFolderRemoved);
        break;
      }
      if (job->io_err) {
        job->stop_reason = "write error: " + job->io_err.Message();
        disk_stop = true;
        break;
      }
    }
  }
  drop_carry();
  // Dropped and not gone on in a part of its own (stopped, or its next part
  // could not be made): the stretch from the drop on is this recording's loss
  // alone. A writer that went on reports its hole at the take-up instead.
  // It lasts at least what the writer was behind: the recording misses that
  // stretch, and must not end "done" as if whole.
  if (job->sub->Dropped()) {
    const int64_t behind = job->sub->DroppedBehind();
    job->AddIncident(
        {NowUnix(), std::string(ingest::kIncidentGap), StreamSeconds(job, behind), ingest::DropDetail(true, behind)});
  }
  job->sub->Close();
  FlushJob(job, true);
  if (!disk_stop && job->io_err) {
    // The last flush failed: the disk did not take what the row would claim.
    job->stop_reason = "write error: " + job->io_err.Message();
    disk_stop = true;
  }
  if (job->part_gone) {
    // Not the disk's fault: nothing stops the other recordings. The row
    // counts only what its files still hold; the part keeps what was
    // written into it, for when it is back at its path.
    disk_stop = false;
    const int64_t written = job->seg.bytes;
    std::string kind(kIncidentFilesMissing);
    if (job->part_unlinked) {
      job->stop_reason = std::string(kFolderRemoved);
    } else if (DiskAway()) {
      kind = kIncidentDiskMissing;
      job->stop_reason = fmt::format("the recordings disk was detached while recording: {} bytes written", written);
    } else {
      job->stop_reason = fmt::format("recording folder moved away while recording: {} bytes written", written);
    }
    NoteMissingParts(bg, job->rec_id, job->stop_reason, kind);
  }
  // A folder that refuses writing is not full: other recordings, on other
  // folders or after the mount is fixed, may still start.
  if (disk_stop && !IsReadOnlyErrno(job->io_errno)) {
    std::scoped_lock lock(mu_);
    disk_full_ = true;
  }
  if (job->stop.IsClosed()) {
    if (disk_stop) {
      // The stop that asked for the end finalises the row: the lost tail
      // is a write failure it must count.
      const int64_t now = NowUnix();
      const store::Incident inc{now, std::string(DiskStopKind(job->io_errno)), 0, job->stop_reason};
      MutateKept(bg, job->rec_id, [inc](store::Recording& r) {
        if (IsFinal(r.state)) return false;
        r.incidents.push_back(inc);
        return true;
      });
      Logf("recording {} stopped: {}", job->rec_id, job->stop_reason);
    }
    job->done.Close();
    return;
  }
  Go("rec-ended", [this, job, disk_stop] { JobEnded(job, disk_stop); });
  job->done.Close();
}

bool Recorder::TakeUpAfterDrop(const std::shared_ptr<Job>& job, bool* disk_stop) {
  base::Context bg;
  const int64_t stopped = job->sub->Next();
  job->sub->Close();
  FlushJob(job, true);
  // Without a row to go on with (deleted meanwhile) the job ends as if the
  // stream had; a failed flush is the writer's own write error.
  job->stop_reason = "ingest ended";
  if (job->io_err) return false;
  auto row = cfg_.store->Recording(bg, job->rec_id);
  if (!row) return false;
  std::string failure;
  auto part = PreparePart(*row, &failure, &job->io_errno);
  if (!part) {
    Logf("recording {}: {}", job->rec_id, part.error().Message());
    job->stop_reason = failure;
    *disk_stop = true;
    return false;
  }
  store::Segment seg{job->rec_id, part->seq, part->path, 0, NowUnix(), 0, false};
  base::Error err;
  bool gone = false;
  {
    // As at the start: a delete of the row waits for the segment, and a
    // row settled meanwhile gets none.
    std::scoped_lock rec_lock(rec_mu_);
    auto fresh = cfg_.store->Recording(bg, job->rec_id);
    gone = !fresh || IsFinal(fresh->state);
    if (!gone) err = cfg_.store->InsertSegment(bg, seg);
  }
  if (gone || err) {
    DiscardPart(*part);
    if (err) {
      Logf("recording {}: new segment: {}", job->rec_id, err.Message());
      job->stop_reason = "cannot create file";
      *disk_stop = true;
    }
    return false;
  }
  job->base_bytes += job->seg_bytes;
  job->seg_bytes = 0;
  job->on_disk = 0;
  job->seg = seg;
  job->fd = std::exchange(part->fd, -1);
  job->stop_reason.clear();
  job->sub = job->h->ing->Subscribe({.lossless = true, .from_offset = stopped});
  const int64_t lost = job->sub->Start() - stopped;
  if (lost > 0) {
    job->AddIncident({NowUnix(), "gap", StreamSeconds(job, lost),
                      fmt::format("recording writer fell behind: {} MB not written", lost >> 20)});
  }
  Logf("recording {} fell behind the stream, {} bytes lost → segment {}", job->rec_id, lost, seg.seq);
  return true;
}

double Recorder::StreamSeconds(const std::shared_ptr<Job>& job, int64_t bytes) {
  ingest::Stats st = job->h->ing->Stats();
  const double elapsed = std::max(1.0, std::chrono::duration<double>(Now() - st.started_at).count());
  const double secs = st.bytes_out > 0 ? static_cast<double>(bytes) * elapsed / static_cast<double>(st.bytes_out) : 0;
  return std::trunc(secs * 10 + 0.5) / 10;
}

void Recorder::FlushJob(const std::shared_ptr<Job>& job, bool final) {
  base::Context bg;
  if (job->fd >= 0) {
    if (!job->buf.empty() && PartAtItsPath(job)) {
      base::Error e = WriteAll(cfg_.write_file, job->fd, job->buf.data(), job->buf.size(), job->on_disk, &job->io_errno);
      if (e && !job->io_err) job->io_err = e;
    }
    job->buf.clear();
    // Linux reports a failed write-back once: a sync error is kept, not
    // retried away.
    if (cfg_.sync_file(job->fd) != 0 && errno != EINVAL && !job->io_err) {
      job->io_errno = errno;
      job->io_err = base::Errorf("{}", base::ErrnoText(errno));
    }
    (void)PartAtItsPath(job);
  }
  // A part that is no longer at its path holds what went into it, and no
  // more: what was still buffered stays out of it.
  if (job->part_gone) {
    job->seg_bytes = std::min(job->seg_bytes, job->on_disk);
    job->seg_bytes -= job->seg_bytes % kPacket;
  }
  if (job->io_err) {
    // Count only what the file really holds, in whole packets.
    int64_t real = job->on_disk;
    struct stat st{};
    if (job->fd >= 0 && ::fstat(job->fd, &st) == 0) real = std::min<int64_t>(real, st.st_size);
    job->seg_bytes = std::min(job->seg_bytes, real - real % kPacket);
  }
  if (final && job->fd >= 0) {
    job->seg_bytes -= job->seg_bytes % kPacket;
    // A part moved away or on a detached disk is closed as it is: the file
    // lives on where the server cannot see it, whole.
    struct stat st{};
    if (!job->part_gone && ::fstat(job->fd, &st) == 0 && st.st_size != job->seg_bytes) {
      (void)::ftruncate(job->fd, job->seg_bytes);
    }
    ::close(job->fd);
    job->fd = -1;
    job->seg.closed = true;
    job->seg.ended_at = NowUnix();
  }
  job->seg.bytes = job->seg_bytes;
  if (cfg_.store->UpdateSegment(bg, job->seg) && final) {
    std::scoped_lock lock(mu_);
    unsaved_[job->rec_id].seg = job->seg;
  }
  auto incidents = job->TakeIncidents();
  const int64_t total = job->base_bytes + job->seg_bytes;
  // Counted on the monotonic clock: a wall clock set forward an hour adds
  // no hour to what was recorded.
  const double duration = std::floor(job->duration_base + base::SecondsOf(Mono() - job->mono_start));
  // Kept when refused: the bytes and incidents are the recording's record.
  MutateKept(bg, job->rec_id, [total, duration, incidents](store::Recording& r) {
    r.bytes = total;
    r.incidents.insert(r.incidents.end(), incidents.begin(), incidents.end());
    if (r.started_at > 0) r.duration_s = duration;
    return true;
  });
}

void Recorder::RefreshDisk() {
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
  const double percent = usage->total == 0 ? 100.0 : static_cast<double>(usage->free) * 100.0 / static_cast<double>(usage->total);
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
    nlohmann::ordered_json data = {{"freeBytes", usage->free},
                                   {"percent", std::trunc(percent * 10 + 0.5) / 10},
                                   {"totalBytes", usage->total}};
    events::PublishJSON(*cfg_.hub, std::string(events::kDiskLow), nullptr, data);
  }
}

void Recorder::UpdateSleepLocked() {
  if (!jobs_.empty() && !sleep_rel_) {
    sleep_rel_ = platform::InhibitSleep("Luram Server recording");
    if (!sleep_rel_) sleep_rel_ = [] {};
  } else if (jobs_.empty() && sleep_rel_) {
    std::exchange(sleep_rel_, nullptr)();
  }
}

void Recorder::ApplyRetention(const base::Context& ctx) {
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

void Recorder::ApplyKeepLast(const base::Context& ctx, const std::string& rule_id) {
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

void Recorder::NoteMissingParts(const base::Context& ctx, const std::string& id, std::string_view detail,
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
  if (detail.empty() && lost > 0) Logf("recording {}: part files missing or cut, {} bytes gone, {} left", id, lost, total);
}

bool Recorder::PartsCheckable() {
  // An empty or missing recordings folder is a volume not mounted (yet),
  // not every recording deleted: nothing is noted against it.
  if (DiskMissing()) return false;
  std::error_code ec;
  const std::string root = cfg_.recordings_dir();
  return std::filesystem::is_directory(root, ec) && !std::filesystem::is_empty(root, ec) && !ec;
}

base::Error Recorder::DeleteLibraryItem(const base::Context& ctx, const std::string& id) {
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

base::Result<PartList> Recorder::Parts(const base::Context& ctx, const std::string& id) {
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
