/*
 * Picks the way this installation is replaced by a new release and carries it out. DetectWith
 * looks at the platform name, then the environment, then the installed systemd unit, and returns
 * the first applier that fits. Its Apply then refuses, writes the version into the update-request
 * file for an outside helper, or downloads the setup and starts it. The two that act mark the
 * updater as installing before handing over, and their success means only that the work was handed
 * on, not that the new version runs.
 */
#include "internal/update/appliers.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/platform/systemd.h"
#include "internal/update/files.h"
#include "internal/update/version.h"

namespace luram::update {
namespace {}  // namespace

base::Error ManualApplier::Apply(const base::Context&, Updater&, const Release&) { return ErrCannotUpdate(); }

base::Error RequestApplier::Apply(const base::Context&, Updater& updater, const Release& release) {
  // The state changes before the file exists, because the outside helper may act as soon as the
  // file appears.
  updater.MarkInstalling(release.version);
  if (base::Error err = WriteRequest(updater.data_dir(), release.version)) return err;
  updater.Logf(fmt::format("update {} requested from the {} helper ({})", release.version, kind_,
                           updater.data_dir() + "/update-request"));
  return {};
}

base::Error WindowsApplier::Apply(const base::Context& ctx, Updater& updater, const Release& release) {
  auto setup = updater.Download(ctx, release, "Luram-Server-Setup-" + release.version + ".exe");
  if (!setup) return setup.error();
  // Read at the time of the update, so the setup is told the current choice: when autostart is off
  // the command line ends in /NOAUTOSTART.
  bool autostart = platform::Autostart().enabled;
  std::string cmd = SetupCommandLine(*setup, env_.data_dir, env_.recordings_dir, env_.port, env_.udp_port, autostart);
  updater.MarkInstalling(release.version);
  updater.Logf(fmt::format("update {}: running {}", release.version, cmd));
  // Breaking away from the service's job keeps the setup alive when it stops
  // the service; a job that forbids breaking away still lets it start.
  // The setup parses its own command line, so it is passed whole.
  platform::Command start{{*setup}, platform::kDetachedNoWindow | platform::kCreateBreakawayFromJob, cmd};
  base::Error err = launcher_->Start(start);
  if (!err) return {};
  // Any error from the first start leads here, and the second try differs in its flags alone. If
  // it fails too, its error is the one reported.
  start.flags = platform::kDetachedNoWindow;
  err = launcher_->Start(start);
  if (!err) return {};
  return base::Wrap(err, "start setup");
}

// Leaves out what the setup need not be told: empty folders, and ports that are 0 or the default.
// UDP port 9000 gives /UDPPORT=9000, while 47823 adds nothing. The quotes keep folders with spaces
// in one piece.
std::string SetupCommandLine(const std::string& setup_path, const std::string& data_dir,
                             const std::string& recordings_dir, int port, int udp_port, bool autostart) {
  std::string out = "\"" + setup_path + "\" /S /UPDATE";
  if (!recordings_dir.empty()) out += " /RECORDINGS=\"" + recordings_dir + "\"";
  if (!data_dir.empty()) out += " /DATA=\"" + data_dir + "\"";
  if (port != 0 && port != 47820) out += fmt::format(" /PORT={}", port);
  if (udp_port != 0 && udp_port != 47823) out += fmt::format(" /UDPPORT={}", udp_port);
  if (!autostart) out += " /NOAUTOSTART";
  return out;
}

// Refuses before touching the file, so an earlier request survives a bad version.
base::Error WriteRequest(const std::string& data_dir, const std::string& version) {
  // An outside program acts on this file as root.
  if (!IsSafeVersionText(version)) return base::Errorf("invalid version {}", base::Quote(version));
  return WriteFileAtomic(data_dir + "/update-request", version + "\n");
}

bool UpdateUnitInstalled(const std::string& root) {
  return platform::systemd::UnitFileInstalled(root, "luram-server-update.path");
}

// Names compare exactly, and one that matches no branch ends in the Linux checks below.
std::unique_ptr<Applier> DetectWith(const Env& env, const std::string& root, const platform::Getenv& getenv) {
  std::string name = platform::PlatformName();
  if (name == "windows") {
    if (platform::IsService()) return std::make_unique<WindowsApplier>(env);
    return std::make_unique<ManualApplier>("windows", "update.how.manual", std::vector<std::string>{DownloadPage()});
  }
  if (name == "macOS") {
    // Comes before the sandbox test, so the standalone setting wins when both variables are set.
    if (getenv("LURAM_MAC_STANDALONE") == "1") return std::make_unique<RequestApplier>("macos");
    if (!getenv("APP_SANDBOX_CONTAINER_ID").empty()) {
      return std::make_unique<ManualApplier>("macos-app", "update.how.mac_app");
    }
    return std::make_unique<ManualApplier>("macos", "update.how.manual", std::vector<std::string>{DownloadPage()});
  }
  if (name == "docker") return std::make_unique<ManualApplier>("docker", "update.how.docker");
  if (name == "homeassistant") {
    return std::make_unique<ManualApplier>("homeassistant", "update.how.homeassistant");
  }
  if (!getenv("SYNOPKG_PKGNAME").empty()) {
    return std::make_unique<ManualApplier>("synology", "update.how.synology");
  }
  if (UpdateUnitInstalled(root)) return std::make_unique<RequestApplier>("linux");
  // Without the outside updater nothing here can replace the program; the
  // download page is what the user needs.
  return std::make_unique<ManualApplier>("linux", "update.how.manual", std::vector<std::string>{DownloadPage()});
}

bool LoopDisabled(const platform::Getenv& getenv) { return platform::EnvSwitch(getenv, "LURAM_UPDATE_DISABLE"); }

std::unique_ptr<Applier> Detect(const Env& env, const std::string& root) {
  return DetectWith(env, root, platform::ProcessEnvironment());
}

}  // namespace luram::update
