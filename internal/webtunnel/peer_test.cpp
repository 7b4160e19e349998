// The address a tunneled request reports for its peer text: a relayed
// peer is never loopback or on the home network, whatever address the
// relay put after its prefix.
#include <gtest/gtest.h>

#include "internal/webtunnel/server.h"

namespace luram::webtunnel {
namespace {

TEST(PeerAddr, OnlyAnAddressOfItsOwnIsLoopback) {
  struct Case {
    std::string peer;
    bool loopback;
    std::string ip;  // empty: none, so no address check can match it
  };
  for (const Case& c : std::vector<Case>{
           {"relay:127.0.0.1", false, ""},
           {"relay:::1", false, ""},
           {"relay:[::1]:443", false, ""},
           {"relay:127.0.0.1:8080", false, ""},
           {"relay:::ffff:127.0.0.1", false, ""},
           {"relay:192.168.1.20", false, ""},
           {"127.0.0.1:5000", true, "127.0.0.1"},
           {"[::1]:5000", true, "::1"},
           {"[::ffff:127.0.0.1]:80", true, "127.0.0.1"},
           {"192.0.2.7:5000", false, "192.0.2.7"},
           {"127.0.0.1:99999", false, ""},
       }) {
    netx::Addr a = PeerAddr(c.peer);
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.peer;
    EXPECT_EQ(a.ip, c.ip) << c.peer;
    if (c.ip.empty()) {
      EXPECT_EQ(a.String(), c.peer) << "the log names the peer as given";
    }
  }
}

}  // namespace
}  // namespace luram::webtunnel
