// The platform help texts that the API and the browser page show: where to
// open pairing and how automatic start is controlled on the platform the
// server runs on, in the reader's language.
//
// Thread-safety: may be called from any task; reads the environment at each
// call.
#pragma once

#include <string>
#include <string_view>

namespace luram::help {

// Where to open pairing on `platform` (the `PlatformName` hook's value:
// "windows", "macOS", "docker", "homeassistant", "linux", ...), in `lang`.
// Any platform it does not name gets the Linux text, or the Synology one when
// the server runs as a Synology package.
std::string HowToPair(std::string_view lang, std::string_view platform);

// The text of an automatic-start help key (the `How` field of the autostart
// state) in `lang`, with the command filled in for the Linux and Docker keys;
// "" for an empty key.
std::string AutostartHow(std::string_view lang, std::string_view how_key);

}  // namespace luram::help
