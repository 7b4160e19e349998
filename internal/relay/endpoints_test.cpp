/*
 * Runs OriginAllowed over a table of Origin and Host pairs, covering default ports, letter case,
 * lookalike hosts, user parts and schemes that are not HTTP.
 */
#include "internal/relay/endpoints.h"

#include <gtest/gtest.h>

namespace luram::relay {
namespace {

TEST(OriginAllowedTest, OnlyTheRelaysOwnHostOrNoOrigin) {
  struct Case {
    const char* origin;  // nullptr: no Origin header
    const char* host;
    bool ok;
  } cases[] = {
      {nullptr, "relay.example", true},
      {"https://relay.example", "relay.example", true},
      {"https://Relay.Example", "relay.example:443", true},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"https://relay.example", "relay.example:8443", false},
      {"https://evil.example", "relay.example", false},
      {"https://relay.example.evil.example", "relay.example", false},
      {"https://evil.example@relay.example", "relay.example", false},
      {"https://relay.example/", "relay.example", false},
      {"null", "relay.example", false},
      {"", "relay.example", false},
      {"https://", "", false},
      {"ws://relay.example", "relay.example", false},
  };
  for (const auto& c : cases) {
    // A string_view must not be built from a null pointer, so a missing header is passed as ""
    // with has_origin false. The row with "" passes true and expects a refusal.
    EXPECT_EQ(OriginAllowed(c.origin ? c.origin : "", c.origin != nullptr, c.host), c.ok)
        << (c.origin ? c.origin : "(none)") << " on " << c.host;
  }
}

}  // namespace
}  // namespace luram::relay
