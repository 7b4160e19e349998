// The part writer: a recording's stream into its part files.
#include "internal/recorder/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <utility>

#include "internal/base/syserr.h"
#include "internal/ingest/fanout.h"
#include "internal/ingest/incidents.h"
#include "internal/store/store.h"

namespace luram::recorder {
namespace {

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
  struct stat open_st {
  }, path_st{};
  if (::fstat(fd, &open_st) != 0) return Gone::kNo;
  if (open_st.st_nlink == 0) return Gone::kUnlinked;
  if (::stat(path.c_str(), &path_st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? Gone::kElsewhere : Gone::kNo;
  }
  return path_st.st_dev != open_st.st_dev || path_st.st_ino != open_st.st_ino ? Gone::kElsewhere : Gone::kNo;
}

constexpr std::string_view kFolderRemoved = "recording folder removed while recording";

}  // namespace

bool IsReadOnlyErrno(int err_no) { return err_no == EROFS || err_no == EACCES || err_no == EPERM; }

Writer::Writer(Recorder::Impl& rec, std::shared_ptr<Job> job)
    : rec_(rec), job_(std::move(job)), q_(&job_->sub->C()), last_flush_(std::chrono::steady_clock::now()) {
  carry_.reserve(kPacket);
}

void Writer::Run() {
  while (Turn()) {
  }
  Finish();
}

bool Writer::Turn() {
  if (!left_after_stop_) {
    int r = base::WaitAny(bg_, base::kForever, {&job_->stop, q_});
    if (r == 0) left_after_stop_ = q_->Size();
  }
  if (left_after_stop_ && (*left_after_stop_)-- == 0) return false;
  auto chunk = q_->TryPop();
  if (!chunk) return !q_->Drained() || ReaderDrained();
  return Reframe(chunk->data(), chunk->size()) && FlushWhenDue();
}

bool Writer::ReaderDrained() {
  if (!job_->sub->Dropped() || job_->stop.IsClosed()) {
    job_->stop_reason = "ingest ended";
    return false;
  }
  // The disk fell too far behind the stream, which goes on: so does the
  // recording, in a part of its own, with what the stream still holds. The
  // next part is a clean cut, without the end of a packet from before the
  // hole.
  DropCarry();
  if (!TakeUpAfterDrop()) return false;
  q_ = &job_->sub->C();
  last_flush_ = std::chrono::steady_clock::now();
  return true;
}

bool Writer::Reframe(const uint8_t* p, size_t n) {
  if (!carry_.empty() && n > 0) {
    const size_t need = static_cast<size_t>(kPacket) - carry_.size();
    if (n < need && p[0] != 0x47) {
      carry_.insert(carry_.end(), p, p + n);
      n = 0;
    } else if (n >= need && (n == need || p[need] == 0x47)) {
      carry_.insert(carry_.end(), p, p + need);
      p += need;
      n -= need;
      if (!Put(carry_.data(), kPacket)) return false;
      carry_.clear();
    } else {
      DropCarry();
    }
  }
  const size_t whole = n - n % kPacket;
  if (whole > 0 && !Put(p, static_cast<int64_t>(whole))) return false;
  if (whole < n) {
    if (!carry_.empty()) DropCarry();
    carry_.assign(p + whole, p + n);
  }
  return true;
}

void Writer::DropCarry() {
  if (carry_.empty()) return;
  job_->AddIncident({rec_.NowUnix(), "gap", 0, fmt::format("dropped {} bytes of an incomplete packet", carry_.size())});
  carry_.clear();
}

bool Writer::Put(const uint8_t* p, int64_t n) {
  int64_t granted = TakeBudget(n);
  granted -= granted % kPacket;
  const bool shortfall = granted < n;
  const int64_t take = shortfall ? granted : n;
  Store(p, static_cast<size_t>(take));
  if (job_->part_gone) return false;
  if (job_->io_err) return StopForDisk("write error: " + job_->io_err.Message());
  job_->seg_bytes += take;
  if (shortfall) return StopForDisk("disk full");
  return true;
}

void Writer::Store(const uint8_t* p, size_t len) {
  std::vector<uint8_t>& buf = job_->buf;
  // A large chunk goes to the file from where it lies; small ones gather
  // in the buffer.
  const bool direct = len >= kWriteBuffer / 2;
  if ((direct || buf.size() + len > kWriteBuffer) && Drain() && len > 0) {
    if (direct && PartAtItsPath()) {
      WriteOut(p, len);
    } else if (!direct) {
      buf.insert(buf.end(), p, p + len);
    }
  } else if (!job_->io_err && !job_->part_gone && len > 0) {
    buf.insert(buf.end(), p, p + len);
    if (buf.size() >= kWriteBuffer) Drain();
  }
}

bool Writer::Drain() {
  if (job_->buf.empty()) return true;
  const bool ok = PartAtItsPath() && WriteOut(job_->buf.data(), job_->buf.size());
  job_->buf.clear();
  return ok;
}

bool Writer::WriteOut(const uint8_t* p, size_t len) {
  base::Error e = WriteAll(rec_.cfg_.write_file, job_->fd, p, len, job_->on_disk, &job_->io_errno);
  if (e && !job_->io_err) job_->io_err = e;
  return !e;
}

bool Writer::FlushWhenDue() {
  if (std::chrono::steady_clock::now() - last_flush_ < rec_.cfg_.timings.flush) return true;
  Flush(false);
  last_flush_ = std::chrono::steady_clock::now();
  if (job_->part_gone) {
    job_->stop_reason = std::string(kFolderRemoved);
    return false;
  }
  if (job_->io_err) return StopForDisk("write error: " + job_->io_err.Message());
  return true;
}

bool Writer::StopForDisk(std::string reason) {
  job_->stop_reason = std::move(reason);
  disk_stop_ = true;
  return false;
}

void Writer::Flush(bool final) {
  if (job_->fd >= 0) WriteBack();
  CountWhatTheFileHolds();
  if (final && job_->fd >= 0) ClosePart();
  SaveProgress(final);
}

void Writer::WriteBack() {
  if (!job_->buf.empty() && PartAtItsPath()) WriteOut(job_->buf.data(), job_->buf.size());
  job_->buf.clear();
  // Linux reports a failed write-back once: a sync error is kept, not
  // retried away.
  if (rec_.cfg_.sync_file(job_->fd) != 0 && errno != EINVAL && !job_->io_err) {
    job_->io_errno = errno;
    job_->io_err = base::Errorf("{}", base::ErrnoText(errno));
  }
  (void)PartAtItsPath();
}

void Writer::CountWhatTheFileHolds() {
  // A part that is no longer at its path holds what went into it, and no
  // more: what was still buffered stays out of it.
  if (job_->part_gone) {
    job_->seg_bytes = std::min(job_->seg_bytes, job_->on_disk);
    job_->seg_bytes -= job_->seg_bytes % kPacket;
  }
  if (job_->io_err) {
    // Count only what the file really holds, in whole packets.
    int64_t real = job_->on_disk;
    struct stat st {};
    if (job_->fd >= 0 && ::fstat(job_->fd, &st) == 0) real = std::min<int64_t>(real, st.st_size);
    job_->seg_bytes = std::min(job_->seg_bytes, real - real % kPacket);
  }
}

void Writer::ClosePart() {
  job_->seg_bytes -= job_->seg_bytes % kPacket;
  // A part moved away or on a detached disk is closed as it is: the file
  // lives on where the server cannot see it, whole.
  struct stat st {};
  if (!job_->part_gone && ::fstat(job_->fd, &st) == 0 && st.st_size != job_->seg_bytes) {
    (void)::ftruncate(job_->fd, job_->seg_bytes);
  }
  ::close(job_->fd);
  job_->fd = -1;
  job_->seg.closed = true;
  job_->seg.ended_at = rec_.NowUnix();
}

void Writer::SaveProgress(bool final) {
  job_->seg.bytes = job_->seg_bytes;
  if (rec_.cfg_.store->UpdateSegment(bg_, job_->seg) && final) {
    std::scoped_lock lock(rec_.mu_);
    rec_.unsaved_[job_->rec_id].seg = job_->seg;
  }
  auto incidents = job_->TakeIncidents();
  const int64_t total = job_->base_bytes + job_->seg_bytes;
  // Counted on the monotonic clock: a wall clock set forward an hour adds
  // no hour to what was recorded.
  const double duration = std::floor(job_->duration_base + base::SecondsOf(rec_.Mono() - job_->mono_start));
  // Kept when refused: the bytes and incidents are the recording's record.
  rec_.MutateKept(bg_, job_->rec_id, [total, duration, incidents](store::Recording& r) {
    r.bytes = total;
    r.incidents.insert(r.incidents.end(), incidents.begin(), incidents.end());
    if (r.started_at > 0) r.duration_s = duration;
    return true;
  });
}

bool Writer::TakeUpAfterDrop() {
  Job& job = *job_;
  const int64_t stopped = job.sub->Next();
  job.sub->Close();
  Flush(true);
  // Without a row to go on with (deleted meanwhile) the job ends as if the
  // stream had; a failed flush is the writer's own write error.
  job.stop_reason = "ingest ended";
  if (job.io_err) return false;
  auto row = rec_.cfg_.store->Recording(bg_, job.rec_id);
  if (!row) return false;
  std::string failure;
  auto part = rec_.PreparePart(*row, &failure, &job.io_errno);
  if (!part) {
    rec_.Logf("recording {}: {}", job.rec_id, part.error().Message());
    return StopForDisk(std::move(failure));
  }
  store::Segment seg{job.rec_id, part->seq, part->path, 0, rec_.NowUnix(), 0, false};
  base::Error err;
  bool gone = false;
  {
    // As at the start: a delete of the row waits for the segment, and a
    // row settled meanwhile gets none.
    std::scoped_lock rec_lock(rec_.rec_mu_);
    auto fresh = rec_.cfg_.store->Recording(bg_, job.rec_id);
    gone = !fresh || IsFinal(fresh->state);
    if (!gone) err = rec_.cfg_.store->InsertSegment(bg_, seg);
  }
  if (gone || err) {
    rec_.DiscardPart(*part);
    if (!err) return false;
    rec_.Logf("recording {}: new segment: {}", job.rec_id, err.Message());
    return StopForDisk("cannot create file");
  }
  job.base_bytes += job.seg_bytes;
  job.seg_bytes = 0;
  job.on_disk = 0;
  job.seg = seg;
  job.fd = std::exchange(part->fd, -1);
  job.stop_reason.clear();
  job.sub = job.h->ing->Subscribe({.lossless = true, .from_offset = stopped});
  const int64_t lost = job.sub->Start() - stopped;
  if (lost > 0) {
    job.AddIncident({rec_.NowUnix(), "gap", StreamSeconds(lost),
                     fmt::format("recording writer fell behind: {} MB not written", lost >> 20)});
  }
  rec_.Logf("recording {} fell behind the stream, {} bytes lost → segment {}", job.rec_id, lost, seg.seq);
  return true;
}

double Writer::StreamSeconds(int64_t bytes) {
  ingest::Stats st = job_->h->ing->Stats();
  const double elapsed = std::max(1.0, std::chrono::duration<double>(rec_.Now() - st.started_at).count());
  const double secs = st.bytes_out > 0 ? static_cast<double>(bytes) * elapsed / static_cast<double>(st.bytes_out) : 0;
  return std::trunc(secs * 10 + 0.5) / 10;
}

int64_t Writer::TakeBudget(int64_t n) {
  std::scoped_lock lock(rec_.mu_);
  if (rec_.free_bytes_ < 0) return n;
  int64_t available = rec_.free_bytes_ - rec_.Reserve();
  if (available <= 0) return 0;
  int64_t granted = std::min(n, available);
  rec_.free_bytes_ -= granted;
  return granted;
}

bool Writer::PartAtItsPath() {
  if (job_->part_gone) return false;
  if (job_->fd < 0) return true;
  const Gone gone = PartGone(job_->fd, job_->seg.file_rel);
  if (gone == Gone::kNo) return true;
  job_->part_gone = true;
  job_->part_unlinked = gone == Gone::kUnlinked;
  rec_.Logf("recording {}: part file {} {}, recording stopped", job_->rec_id, job_->seg.file_rel,
            job_->part_unlinked ? "was removed" : "is no longer at its path");
  return false;
}

void Writer::Finish() {
  DropCarry();
  NoteDropLoss();
  job_->sub->Close();
  Flush(true);
  // The last flush failed: the disk did not take what the row would claim.
  if (!disk_stop_ && job_->io_err) StopForDisk("write error: " + job_->io_err.Message());
  if (job_->part_gone) SettleGonePart();
  NoteDiskFull();
  HandOver();
  job_->done.Close();
}

void Writer::NoteDropLoss() {
  // Dropped and not gone on in a part of its own (stopped, or its next part
  // could not be made): the stretch from the drop on is this recording's loss
  // alone. A writer that went on reports its hole at the take-up instead.
  // It lasts at least what the writer was behind: the recording misses that
  // stretch, and must not end "done" as if whole.
  if (!job_->sub->Dropped()) return;
  const int64_t behind = job_->sub->DroppedBehind();
  job_->AddIncident(
      {rec_.NowUnix(), std::string(ingest::kIncidentGap), StreamSeconds(behind), ingest::DropDetail(true, behind)});
}

void Writer::SettleGonePart() {
  // Not the disk's fault: nothing stops the other recordings. The row
  // counts only what its files still hold; the part keeps what was
  // written into it, for when it is back at its path.
  disk_stop_ = false;
  const int64_t written = job_->seg.bytes;
  std::string kind(kIncidentFilesMissing);
  if (job_->part_unlinked) {
    job_->stop_reason = std::string(kFolderRemoved);
  } else if (rec_.DiskAway()) {
    kind = kIncidentDiskMissing;
    job_->stop_reason = fmt::format("the recordings disk was detached while recording: {} bytes written", written);
  } else {
    job_->stop_reason = fmt::format("recording folder moved away while recording: {} bytes written", written);
  }
  rec_.NoteMissingParts(bg_, job_->rec_id, job_->stop_reason, kind);
}

void Writer::NoteDiskFull() {
  // A folder that refuses writing is not full: other recordings, on other
  // folders or after the mount is fixed, may still start.
  if (!disk_stop_ || IsReadOnlyErrno(job_->io_errno)) return;
  std::scoped_lock lock(rec_.mu_);
  rec_.disk_full_ = true;
}

void Writer::HandOver() {
  if (!job_->stop.IsClosed()) {
    Recorder::Impl* rec = &rec_;
    rec_.Go("rec-ended", [rec, job = job_, disk_stop = disk_stop_] { rec->JobEnded(job, disk_stop); });
    return;
  }
  if (!disk_stop_) return;
  // The stop that asked for the end finalises the row: the lost tail is a
  // write failure it must count.
  const store::Incident inc{rec_.NowUnix(), std::string(DiskStopKind(job_->io_errno)), 0, job_->stop_reason};
  rec_.MutateKept(bg_, job_->rec_id, [inc](store::Recording& r) {
    if (IsFinal(r.state)) return false;
    r.incidents.push_back(inc);
    return true;
  });
  rec_.Logf("recording {} stopped: {}", job_->rec_id, job_->stop_reason);
}

}  // namespace luram::recorder
