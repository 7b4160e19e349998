// The filter of remote requests: which paths each remote surface refuses.
#include "internal/remoteaccess/remote_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace luram::remoteaccess {
namespace {

// Checks the path rule alone, without building a handler or a request.
TEST(RemoteBlocked, Paths) {
  struct Case {
    std::string path;
    bool blocked;
  };
  // The near misses pin down where matching ends: "/v1" is refused because it lacks the slash of
  // "/v1/", while "/v1/pairs" and "/v1/pairing-windows" pass because the pairing paths are
  // compared whole or up to a slash. A looser prefix test would turn those two into failures.
  for (const Case& c : std::vector<Case>{{"/", true},
                                         {"/web/app.js", true},
                                         {"/v1", true},
                                         {"/v2/info", true},
                                         {"/v1/pair", true},
                                         {"/v1/pair/challenge", true},
                                         {"/v1/pair/inherit", true},
                                         {"/v1/pairing-window", true},
                                         {"/v1/admin/status", true},
                                         {"/v1/admin/", true},
                                         {"/v1/pairing-windows", false},
                                         {"/v1/pairs", false},
                                         {"/v1/admin", false},
                                         {"/v1/info", false},
                                         {"/v1/recordings", false},
                                         {"/v1/p2p/offer", false}}) {
    EXPECT_EQ(RemoteBlocked(c.path), c.blocked) << c.path;
  }
}

// Covers what the relay adds to the path rule, and that everything else keeps the answer
// RemoteBlocked gives.
TEST(RelayBlocked, PathsAndMethods) {
  struct Case {
    std::string method, path;
    bool blocked;
  };
  // The first four cases try both excepted paths with the right method and then with the other's,
  // so an exception that ignored the method would fail. "/v1/pair" itself stays refused, since the
  // exceptions are exact paths, and "/v1/info" passes at the first check.
  for (const Case& c : std::vector<Case>{{"GET", "/v1/pair/challenge", false},
                                         {"POST", "/v1/pair/inherit", false},
                                         {"POST", "/v1/pair/challenge", true},
                                         {"GET", "/v1/pair/inherit", true},
                                         {"POST", "/v1/pair", true},
                                         {"POST", "/v1/pairing-window", true},
                                         {"GET", "/v1/admin/status", true},
                                         {"GET", "/web/", true},
                                         {"GET", "/", true},
                                         {"GET", "/v1/info", false},
                                         {"GET", "/v1/recordings", false}}) {
    EXPECT_EQ(RelayBlocked(c.method, c.path), c.blocked) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace luram::remoteaccess
