// What the serve command hands the server, and the defaults that fill in
// what it leaves empty.
//
// Thread-safety: plain values; ApplyDefaults touches only the value it is
// given (and reads the platform's hooks).
#pragma once

#include <string>
#include <vector>

namespace luram::app {

// What the serve command fills in; New applies the defaults to a copy.
struct Config {
  std::string data_dir;        // "": the DefaultDataDir hook
  std::string recordings_dir;  // "": the DefaultRecordingsDir hook
  int port = 47820;
  int udp_port = 47823;                    // negative: no discovery
  int ingress_port = 0;                    // 0 or less: none
  int web_port = 0;                        // 0 or less: none
  std::vector<std::string> ingress_allow;  // empty: the Home Assistant proxy and loopback
  std::string name;                        // "": the HostName hook
  std::string version;                     // "": ReleaseVersion()
  std::string listen_host;                 // "": every interface
  bool disable_discovery = false;
  int p2p_port = 0;       // negative: no direct access
  std::string relay_url;  // "": LURAM_DVR_URL, else the built-in endpoint
};

// Fills in what cfg leaves empty (folders, name, version, ingress
// allow-list) and makes both folders absolute and clean, once: the folder
// checks compare paths, and the working directory may not stay what it
// was.
void ApplyDefaults(Config& cfg);

}  // namespace luram::app
