/*
 * Picks the translated help text for pairing and automatic start from the platform name, the
 * environment and the key, and passes i18n::T the command to show where a text needs one.
 */
#include "internal/help/help.h"

#include "internal/i18n/i18n.h"
#include "internal/platform/platform.h"

namespace luram::help {

namespace {

std::string Env(const char* name) { return platform::ProcessEnvironment()(name); }

}  // namespace

std::string HowToPair(std::string_view lang, std::string_view platform) {
  if (platform == "macOS") {
    return i18n::T(lang, Env("LURAM_MAC_STANDALONE") == "1" ? "pair.how.mac_standalone" : "pair.how.mac_app");
  }
  if (platform == "docker") {
    return i18n::T(lang, "pair.how.docker", "docker exec luram-server luram-server pair");
  }
  if (platform == "windows") return i18n::T(lang, "pair.how.windows");
  if (platform == "homeassistant") return i18n::T(lang, "pair.how.homeassistant");
  // Asked after the named platforms, so Docker or Windows keep their own text even when this
  // variable is set. Set but empty counts as unset.
  if (!Env("SYNOPKG_PKGNAME").empty()) return i18n::T(lang, "pair.how.synology");
  return i18n::T(lang, "pair.how.linux", "sudo luram-server pair");
}

std::string AutostartHow(std::string_view lang, std::string_view how_key) {
  if (how_key.empty()) return "";
  if (how_key == "autostart.how.linux") {
    return i18n::T(lang, how_key, "sudo luram-server autostart on|off");
  }
  if (how_key == "autostart.how.docker") {
    return i18n::T(lang, how_key, "--restart unless-stopped");
  }
  return i18n::T(lang, how_key);
}

}  // namespace luram::help
