/*
 * Converts a Candidate to and from JSON through the two functions nlohmann finds by
 * argument-dependent lookup. Writing keeps a fixed key order; reading ignores unknown keys and
 * leaves the check of the port's range to Candidate::ToAddrPort.
 */
#include "internal/p2p/candidate_json.h"

#include <climits>

#include <nlohmann/json.hpp>

namespace luram::p2p {

void to_json(nlohmann::ordered_json& j, const Candidate& c) {
  j = nlohmann::ordered_json::object();
  j["addr"] = c.addr;
  j["port"] = c.port;
  j["kind"] = c.kind;
}

void from_json(const nlohmann::json& j, Candidate& c) {
  // Resetting first keeps old values of a reused object from showing through for absent keys.
  c = Candidate{};
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "candidate is not an object", &j);
  if (auto it = j.find("addr"); it != j.end() && !it->is_null()) c.addr = it->get<std::string>();
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    // Tested before is_number_integer, which is true for unsigned numbers too; reading a huge one
    // as int64_t could wrap.
    if (it->is_number_unsigned()) {
      // Past any port: kept unusable, and never read as the 0 that stands
      // for the app's QUIC port.
      auto v = it->get<uint64_t>();
      c.port = v > static_cast<uint64_t>(INT_MAX) ? -1 : static_cast<int>(v);
    } else if (it->is_number_integer()) {
      auto v = it->get<int64_t>();
      c.port = v < INT_MIN || v > INT_MAX ? -1 : static_cast<int>(v);
    } else {
      throw nlohmann::json::type_error::create(302, "candidate port is not a whole number", &j);
    }
  }
  if (auto it = j.find("kind"); it != j.end() && !it->is_null()) c.kind = it->get<std::string>();
}

}  // namespace luram::p2p
