#include "internal/httpx/origin.h"

#include <string>

// Boost.URL is used header-only: this file compiles its sources, once for
// the whole program.
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>

#include "internal/base/text.h"

namespace luram::httpx {
namespace {

std::string DefaultPort(std::string_view scheme) {
  if (base::EqualFold(scheme, "http") || base::EqualFold(scheme, "ws")) return "80";
  if (base::EqualFold(scheme, "https") || base::EqualFold(scheme, "wss")) return "443";
  return "";
}

}  // namespace

bool SameOrigin(std::string_view origin, std::string_view host_header) {
  // Every parse below reports failure as a value; nothing is read from a
  // result that did not parse.
  auto o = boost::urls::parse_absolute_uri(base::TrimSpace(origin));
  if (!o || !o->has_authority() || o->has_userinfo() || o->has_query() || o->has_fragment()) {
    return false;
  }
  if (!o->encoded_path().empty() && o->encoded_path() != "/") return false;
  auto h = boost::urls::parse_authority(base::TrimSpace(host_header));
  if (!h || h->has_userinfo()) return false;
  std::string_view origin_host = o->encoded_host(), host = h->encoded_host();
  if (origin_host.empty() || !base::EqualFold(origin_host, host)) return false;
  const std::string fallback = DefaultPort(o->scheme());
  std::string origin_port = o->has_port() ? std::string(o->port()) : fallback;
  std::string host_port = h->has_port() ? std::string(h->port()) : fallback;
  return !origin_port.empty() && origin_port == host_port;
}

}  // namespace luram::httpx
