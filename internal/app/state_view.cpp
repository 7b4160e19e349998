/*
 * Assembles what the server reports about itself from the components handed to it. The info record
 * and the discovery announcement take id and name from the ServerRow kept in memory; the snapshot
 * asks the device store instead and returns its error. A failed disk or recording list read leaves
 * zeros or empty arrays, so the rest of the answer still goes out. The snapshot's finished
 * recordings are cut by serialized size, with their full count beside them.
 */
#include "internal/app/state_view.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/app/handoffs.h"
#include "internal/app/shown_recording.h"
#include "internal/app/system_view.h"
#include "internal/discovery/discovery.h"
#include "internal/diskx/diskx.h"
#include "internal/help/help.h"
#include "internal/i18n/i18n.h"
#include "internal/pairing/manager.h"
#include "internal/platform/platform.h"
#include "internal/recorder/conflicts.h"
#include "internal/recorder/live_status.h"
#include "internal/recorder/recorder.h"
#include "internal/recorder/recording_json.h"
#include "internal/security/identity.h"
#include "internal/store/catalogue_store.h"
#include "internal/store/device_store.h"
#include "internal/store/recording_store.h"
#include "internal/teams/planner.h"
#include "internal/teams/warning_json.h"

namespace luram::app {
namespace {

using OJ = nlohmann::ordered_json;

constexpr int64_t kUpcomingMax = 300;
constexpr size_t kLibraryBudget = 204'800;

}  // namespace

base::Result<std::unique_ptr<StateView>> StateView::New(StateViewDeps deps) {
  // The caller must also set settings, teams and local_addresses, which the methods use directly;
  // updates, p2p_status and relay_hub may stay empty.
  if (!deps.devices || !deps.recordings || !deps.catalogue || !deps.row || !deps.pairing || !deps.identity ||
      !deps.rec) {
    return base::Fail(base::Errorf("state view: a component it reads is missing"));
  }
  // The constructor is private, so make_unique could not reach it.
  return std::unique_ptr<StateView>(new StateView(std::move(deps)));
}

std::pair<std::string, std::string> ServerRow::Get() const {
  std::lock_guard lock(mu_);
  return {sid_, name_};
}

void ServerRow::Renamed(std::string name) {
  std::lock_guard lock(mu_);
  name_ = std::move(name);
}

discovery::Info StateView::DiscoveryInfo(int port) {
  discovery::Info info;
  auto [sid, name] = deps_.row->Get();
  info.sid = std::move(sid);
  info.name = std::move(name);
  info.v = 1;
  info.pair = deps_.pairing->IsOpen();
  std::string fp = deps_.identity->Fingerprint();
  info.fp = fp.substr(0, std::min<size_t>(16, fp.size()));
  info.port = port;
  info.platform = platform::PlatformName();
  info.version = deps_.version;
  info.cert_sha256 = fp;
  return info;
}

base::Result<ServerInfo> StateView::Info(std::string_view lang) {
  base::Context bg;
  auto [sid, name] = deps_.row->Get();
  ServerInfo info;
  info.sid = std::move(sid);
  info.name = std::move(name);
  info.version = deps_.version;
  info.platform = platform::PlatformName();
  // One look: the window may close between two.
  const base::Time until = deps_.pairing->Until();
  // The zero time means a closed window, and pairing_until then stays 0.
  info.pairing_open = until != base::Time{};
  if (info.pairing_open) info.pairing_until = base::UnixSeconds(until);
  auto count = deps_.devices->ActiveDeviceCount(bg);
  // A count that fails reads as not paired.
  info.paired = count && *count > 0;
  info.cert_sha256 = deps_.identity->Fingerprint();
  // The bare mount point of a disk that is away measures another disk.
  info.disk_missing = deps_.rec && deps_.rec->DiskMissing();
  if (auto u = diskx::Stat(deps_.settings->RecordingsDir()); u && !info.disk_missing) info.disk_free_bytes = u->free;
  info.how_to_open_pairing = help::HowToPair(lang, info.platform);
  info.on_battery = platform::OnBattery();
  if (deps_.updates) info.update = deps_.updates->Status(lang);
  return info;
}

std::string StateView::StatusLine() {
  std::string lang = i18n::SystemLang();
  std::string name = deps_.settings->CurrentSettings().name;
  // Ingests without a recording leave the line at ready.
  int running = deps_.rec->ActiveCount().recordings;
  if (running == 0) return i18n::T(lang, "status.ready", name);
  return i18n::T(lang, "status.recording", name, running);
}

base::Result<std::string> StateView::SnapshotJSON() {
  base::Context bg;
  auto row = deps_.devices->Identity(bg, deps_.config_name);
  if (!row) return base::Fail(row.error());
  base::Time now = deps_.clock->Now();
  OJ j;
  j["sid"] = row->sid;
  j["name"] = row->name;
  j["version"] = deps_.version;
  j["lastSeen"] = base::UnixSeconds(now);
  OJ addrs = OJ::array();
  for (auto& a : deps_.local_addresses()) addrs.push_back(a);
  j["addresses"] = addrs;
  uint64_t free = 0, total = 0;
  if (auto u = diskx::Stat(deps_.settings->RecordingsDir())) {
    free = u->free;
    total = u->total;
  }
  j["diskFreeBytes"] = free;
  j["diskTotalBytes"] = total;
  j["active"] = deps_.rec->LiveStatus(bg);

  OJ upcoming = OJ::array();
  store::RecordingFilter f;
  f.states = {"scheduled", "conflict", "recording"};
  f.limit = kUpcomingMax;
  if (auto rows = deps_.recordings->ListRecordings(bg, f)) {
    for (const auto& r : *rows) upcoming.push_back(RecJSON(bg, *deps_.catalogue, *deps_.recordings, deps_.rec, r));
  }
  j["upcoming"] = upcoming;
  OJ conflicts = OJ::array();
  for (const auto& g : deps_.rec->ConflictGroups(bg)) conflicts.push_back(g);
  j["conflicts"] = conflicts;

  OJ library = OJ::array();
  int64_t total_done = 0;
  bool truncated = false;
  // No limit is set, because libraryTotal counts the rows before the size cut.
  store::RecordingFilter done;
  done.states = {"done", "partial", "failed"};
  if (auto rows = deps_.recordings->ListRecordings(bg, done)) {
    total_done = static_cast<int64_t>(rows->size());
    // Starts at 2 for the array's brackets; each entry adds its text and one byte for a comma.
    // With entries of 1,000 bytes, 204 fit (2 + 204 * 1,001 = 204,206) and the next would reach
    // 205,207, past the budget of 204,800.
    size_t size = 2;
    // Goes from the last listed row back, so a cut drops the rows the store lists first. The loop
    // stops at the first entry that does not fit, even if a smaller one follows.
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
      OJ entry = recorder::ToJSON(*it, "");
      // Cleared before measuring, so incident data takes no budget.
      entry["incidents"] = nullptr;
      // The replace handler swaps invalid UTF-8 for U+FFFD, where the default would throw; the
      // final dump uses the same settings, so an entry is measured as it is sent.
      std::string text = entry.dump(-1, ' ', false, OJ::error_handler_t::replace);
      if (size + text.size() + 1 > kLibraryBudget) {
        truncated = true;
        break;
      }
      size += text.size() + 1;
      library.push_back(std::move(entry));
    }
  }
  j["library"] = library;
  j["libraryTotal"] = total_done;
  j["libraryTruncated"] = truncated;
  if (deps_.p2p_status) {
    // The parser throws on empty text, so an empty status omits the key.
    if (std::string p2p = deps_.p2p_status(); !p2p.empty()) j["p2p"] = OJ::parse(p2p);
  }
  if (auto warnings = deps_.teams->Warnings(); !warnings.empty()) {
    OJ list = OJ::array();
    for (const auto& w : warnings) list.push_back(w);
    j["warnings"] = list;
  }
  if (deps_.relay_hub) j["hub"] = OJ::parse(deps_.relay_hub());
  return j.dump(-1, ' ', false, OJ::error_handler_t::replace);
}

}  // namespace luram::app
