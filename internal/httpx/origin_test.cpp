/*
 * Runs SameOrigin over a table of Origin and Host pairs, first those that match, then those that
 * differ in host or port, then text that is no origin.
 */
#include "internal/httpx/origin.h"

#include <string>

#include <gtest/gtest.h>

namespace luram::httpx {
namespace {

// A missing port takes the default of the origin's scheme on both sides: https with
// "server.local:443" compares 443 with 443, while http with the same host compares 80 with 443 and
// fails. The chrome-extension scheme has no default, so its equal hosts still do not match.
TEST(SameOrigin, NamesTheHostAndPortOfTheRequest) {
  struct Case {
    std::string origin, host;
    bool same;
  } cases[] = {
      {"http://192.168.1.5:47821", "192.168.1.5:47821", true},
      {"https://LOCALHOST:47820", "localhost:47820", true},
      {"https://server.local", "server.local", true},
      {"https://server.local", "server.local:443", true},
      {"http://server.local/", "server.local:80", true},
      {"https://[::1]:47820", "[::1]:47820", true},
      {" http://a.example ", " a.example ", true},
      // Another site, another port, another scheme's default.
      {"https://evil.example", "192.168.1.5:47820", false},
      {"http://192.168.1.5:47822", "192.168.1.5:47821", false},
      {"http://server.local", "server.local:443", false},
      {"https://192.168.1.50:47820", "192.168.1.5:47820", false},
      {"https://[::2]:47820", "[::1]:47820", false},
      // What is no origin at all.
      {"null", "localhost", false},
      {"", "localhost", false},
      {"garbage", "localhost", false},
      {"localhost:47820", "localhost:47820", false},
      {"https://user@localhost", "localhost", false},
      {"https://localhost/page", "localhost", false},
      {"https://localhost?x", "localhost", false},
      {"https://localhost#x", "localhost", false},
      {"https://local host", "local host", false},
      {"https://", "", false},
      {"chrome-extension://abc", "abc", false},
      {"https://localhost", "user@localhost", false},
      {"https://localhost:", "localhost", false},
      {std::string("https://local\0host", 17), "local", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameOrigin(c.origin, c.host), c.same) << c.origin << " / " << c.host;
  }
}

}  // namespace
}  // namespace luram::httpx
