/*
 * Fills the empty fields of a configuration from platform hooks and built-in values, then
 * normalises both folders.
 */
#include "internal/app/config.h"

#include "internal/app/folders.h"
#include "internal/app/version.h"
#include "internal/platform/platform.h"

namespace luram::app {

void ApplyDefaults(Config& cfg) {
  if (cfg.data_dir.empty()) cfg.data_dir = platform::DefaultDataDir();
  if (cfg.recordings_dir.empty()) cfg.recordings_dir = platform::DefaultRecordingsDir();
  // Follows the defaults because AbsolutePath leaves an empty path empty; a folder from a hook is
  // cleaned like a configured one.
  cfg.data_dir = AbsolutePath(cfg.data_dir);
  cfg.recordings_dir = AbsolutePath(cfg.recordings_dir);
  if (cfg.name.empty()) cfg.name = platform::HostName();
  if (cfg.version.empty()) cfg.version = std::string(ReleaseVersion());
  if (cfg.ingress_allow.empty()) cfg.ingress_allow = {"172.30.32.2/32", "127.0.0.1/32", "::1/128"};
}

}  // namespace luram::app
