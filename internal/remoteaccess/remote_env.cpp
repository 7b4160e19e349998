/*
 * Gathers the start-up settings of remote access from the configuration and from environment
 * variables looked up through the function the caller passes in. A configured port or relay URL
 * wins over its variable, and the relay falls back to a built-in address last. Text that does not
 * parse as a port is dropped without an error.
 */
#include "internal/remoteaccess/remote_env.h"

#include <charconv>

#include "internal/base/text.h"
#include "internal/dvrlink/link.h"
#include "internal/ingest/provider_http.h"

namespace luram::remoteaccess {

P2PEnv ReadP2PEnv(const platform::Getenv& getenv, int configured_port) {
  P2PEnv e;
  e.disabled = platform::EnvSwitch(getenv, "LURAM_P2P_DISABLE");
  e.port = configured_port;
  if (configured_port == 0) {
    const std::string text = getenv("LURAM_P2P_PORT");
    std::string_view v = base::TrimSpace(text);
    // std::from_chars takes a minus sign but no plus, so "+47901" would fail to parse if the sign
    // stayed.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    int port = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
    // Parsing must consume the whole text: "47x" yields 47 but stops at the x, so the port stays
    // 0.
    if (!v.empty() && ec == std::errc() && end == v.data() + v.size()) e.port = port;
  }
  // The lookup gives "" for an unset variable too: that keeps the built-in list.
  const std::string stun = getenv("LURAM_P2P_STUN");
  if (!stun.empty()) {
    std::string_view t = base::TrimSpace(stun);
    // Creating the list before reading the text makes "off" or blanks an empty list, which differs
    // from nullopt.
    e.stun.emplace();
    if (!t.empty() && !base::EqualFold(t, "off")) {
      while (!t.empty()) {
        const size_t comma = t.find(',');
        std::string_view p = base::TrimSpace(t.substr(0, comma));
        if (!p.empty()) e.stun->emplace_back(p);
        // At the last piece find returns npos, and the emptied view ends the loop.
        t = comma == std::string_view::npos ? std::string_view() : t.substr(comma + 1);
      }
    }
  }
  return e;
}

std::string RelayURL(const app::Config& cfg, const platform::Getenv& getenv) {
  if (!cfg.relay_url.empty()) return cfg.relay_url;
  if (std::string env(base::TrimSpace(getenv("LURAM_DVR_URL"))); !env.empty()) return env;
  return std::string(dvrlink::BuiltInURL());
}

std::string RelayDisplayHost(std::string_view url) {
  auto authority = ingest::ParseAuthority(url);
  return authority ? authority->HostPort() : std::string(url);
}

}  // namespace luram::remoteaccess
