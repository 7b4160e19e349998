/*
 * Builds the argument vectors for the tray's elevated commands and for its own relaunch.
 * LocationArgs makes the options that carry the data folder and port into either one. Only the
 * Windows form is joined into a single quoted text; the others stay vectors.
 */
#include "internal/tray/launching.h"

#include "internal/platform/winpath.h"

namespace luram::tray {

std::vector<std::string> LocationArgs(const std::string& data_dir, int port) {
  std::vector<std::string> out;
  if (!data_dir.empty()) out.insert(out.end(), {"--data", data_dir});
  if (port > 0) out.insert(out.end(), {"--port", std::to_string(port)});
  return out;
}

std::string WindowsElevationParameters(const std::vector<std::string>& args) { return platform::win::QuoteArgs(args); }

platform::Command PkexecCommand(const std::string& self, const std::vector<std::string>& args) {
  platform::Command cmd;
  cmd.argv = {"pkexec", self};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  return cmd;
}

std::function<base::Error(const std::vector<std::string>&)> PkexecElevation(
    std::shared_ptr<platform::Launcher> launcher, std::string self) {
  // The closure shares ownership of the launcher, so it stays usable after the caller lets go of
  // its pointer.
  return [launcher = std::move(launcher), self = std::move(self)](const std::vector<std::string>& args) {
    // Tested at each call, so an unknown path comes back as that attempt's error and nothing is
    // started.
    if (self.empty()) return base::Errorf("the program's own path is unknown");
    return launcher->Start(PkexecCommand(self, args));
  };
}

platform::Command RelaunchCommand(const std::string& installed, uint32_t pid,
                                  const std::vector<std::string>& location_args) {
  platform::Command cmd;
  cmd.argv = {installed, "tray", "--after-pid", std::to_string(pid)};
  cmd.argv.insert(cmd.argv.end(), location_args.begin(), location_args.end());
  cmd.flags = platform::kDetachedNoWindow;
  return cmd;
}

}  // namespace luram::tray
