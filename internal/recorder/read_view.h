// What the recorder answers without changing anything: which recordings
// run and how their ingests fare, a recording's part files, the disk flag,
// the live status and the slot conflicts. Routes and views that only show
// the recorder take this instead of the Recorder.
//
// Thread-safety: every call may be made from any task; each takes the
// recorder's locks for itself, so a caller must hold none of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/recorder/conflicts.h"
#include "internal/recorder/live_status.h"
#include "internal/store/records.h"

namespace luram::recorder {

// One part file of a recording.
struct Part {
  std::string path;
  int64_t size = 0;
};
struct PartList {
  std::vector<Part> parts;  // in sequence order
  bool growing = false;     // still being recorded
};

// The live figures of the ingest behind a running recording.
struct JobFigures {
  std::string state;
  int64_t reconnects = 0;
  int64_t connections = 0;
  double longest_gap_sec = 0;
  std::string channel_name;
  base::Time started{};
};

struct ActiveCounts {
  int recordings = 0;
  int ingests = 0;
};

class RecorderView {
 public:
  virtual ~RecorderView() = default;

  virtual bool IsRunning(const std::string& id) = 0;
  // Set when a writer hit the disk reserve or a write error; cleared once
  // more than twice the reserve is free.
  virtual bool DiskFull() = 0;
  // Set while the recordings folder is not the one recorded into before
  // (its disk not mounted); recordings wait for it.
  virtual bool DiskMissing() = 0;
  virtual ActiveCounts ActiveCount() = 0;
  // True while a shared ingest of the account runs.
  virtual bool AccountActive(const std::string& account_id) = 0;
  // The figures of the ingest behind the recording's job; nullopt when no
  // job runs for it.
  virtual std::optional<JobFigures> JobLive(const std::string& id) = 0;
  // The recording's part files (an open part: its size on disk cut to whole
  // packets) and whether it is still growing.
  virtual base::Result<PartList> Parts(const base::Context& ctx, const std::string& id) = 0;
  // The current conflict groups; takes no lock and saves nothing.
  virtual std::vector<ConflictGroup> ConflictGroups(const base::Context& ctx) = 0;
  // Per stored account its slots, used slots and their holders (recordings,
  // relays, unexpired viewing leases), with the on-battery and disk-full
  // flags. Reads the store without any lock held.
  virtual recorder::LiveStatus LiveStatus(const base::Context& ctx) = 0;
  // The running job's incidents not yet written to its row.
  virtual std::vector<store::Incident> PendingIncidents(const std::string& id) = 0;
};

}  // namespace luram::recorder
