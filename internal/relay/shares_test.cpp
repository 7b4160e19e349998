// Every count the relay keeps per address, over the shapes of address one
// host or one household comes from.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/relay/core.h"
#include "internal/relay/directory.h"

namespace luram::relay::detail {
namespace {

using std::chrono::minutes;

// Runs one table of address cases against five per-address caps, each wrapped as a function that
// answers whether one more unit was granted. Each case gets fresh counters, fills them with three
// units and learns from the fourth whether the next address falls into the share already full. Two
// further tests drive ConnectionCaps and FairTurn directly: the first for a proxy exempt from the
// share, the second for the order in which waiting addresses run.
const base::Time kT0 = base::FromUnix(1'800'000'000);
constexpr int kCap = 3;

struct NoWaiter : StreamWaiter {
  void Abandoned() override {}
};

struct NoPeer : ControlPeer {
  void SendOpen(std::string, std::string) override {}
  void Replaced() override {}
};

// Four padded digits after 60 letters keep the name at 64 characters for i from 0 to 9999: Room(7)
// ends in 0007.
std::string Room(int i) { return std::string(60, 'a') + fmt::format("{:04d}", i); }

// One cap of kCap per address, fresh for each case: take(ip, i) takes its
// i-th unit (a connection, a stream, a nonce, a room) for ip.
struct Cap {
  const char* name;
  std::function<std::function<bool(const std::string& ip, int i)>()> make;
};

// The returned function holds the directory by shared_ptr, so the counts last from one take to the
// next and go when the function does.
std::function<bool(const std::string&, int)> DirectoryCap(DirectoryLimits limits,
                                                          std::function<bool(Directory&, const std::string&, int)> f) {
  std::shared_ptr<Directory> dir = NewMemoryDirectory(limits);
  return [dir, f](const std::string& ip, int i) { return f(*dir, ip, i); };
}

// A stream needs a linked room, so the first call for a room links it and later calls keep that
// link. Nothing here ends the stream, so its unit stays taken for the rest of the case.
bool OpenIn(Directory& dir, const std::string& room, const std::string& ip) {
  if (!dir.HasLink(room)) dir.SetLink(room, RoomLink{std::make_shared<NoPeer>(), "cert", 1});
  return dir.OpenStream(room, ip, std::make_shared<NoWaiter>()).has_value();
}

const Cap kCaps[] = {
    {"connections",
     [] {
       auto caps = std::make_shared<ConnectionCaps>();
       caps->Set(1000, kCap, "");
       // A ConnSlot gives its place back when it is destroyed, so granted slots are kept here; if
       // they were dropped, the cap would never fill.
       auto slots = std::make_shared<std::vector<std::unique_ptr<ConnSlot>>>();
       return [caps, slots](const std::string& ip, int) {
         const char* why = "";
         auto slot = caps->Take(ip, why);
         if (!slot) return false;
         slots->push_back(std::move(slot));
         return true;
       };
     }},
    {"streams in one room",
     [] {
       return DirectoryCap({.max_streams_per_room = 100, .max_streams_per_client_per_room = kCap},
                           [](Directory& d, const std::string& ip, int) { return OpenIn(d, Room(0), ip); });
     }},
    {"streams in all rooms",
     [] {
       // Each unit goes to a room of its own, Room(0) to Room(3), so the count under test is the
       // one across rooms.
       return DirectoryCap({.max_streams_per_room = 100, .max_streams_per_client = kCap},
                           [](Directory& d, const std::string& ip, int i) { return OpenIn(d, Room(i), ip); });
     }},
    {"nonces beyond the rooms' own",
     [] {
       return DirectoryCap(
           {.free_nonces_per_room = 0, .max_nonces_per_address = kCap}, [](Directory& d, const std::string& ip, int i) {
             // With no free nonces per room, the address is charged from the first nonce on. Each
             // i gives another nonce, so a refusal comes from the cap and not from a replay.
             return d.RememberNonce(Room(0), ip, std::to_string(i), kT0 + minutes(5), kT0) == NonceVerdict::kFresh;
           });
     }},
    {"rooms signed for",
     [] {
       return DirectoryCap({.max_rooms_per_address = kCap}, [](Directory& d, const std::string& ip, int i) {
         // The claims last fifteen minutes and the clock stands at kT0 throughout, so none lapses
         // within a case.
         return d.ClaimRoom(ip, Room(i), kT0 + minutes(15), kT0);
       });
     }},
};

TEST(SharesTest, AnIPv6HostCountsByItsSlash64AndAMappedAddressAsItsIPv4InEveryCap) {
  struct Case {
    const char* name;
    std::vector<std::string> fill;  // kCap units, one from each
    std::string next;
    bool taken;
  };
  const Case cases[] = {
      {"fresh addresses of one /64",
       {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:a:b:c:d"},
       "2001:db8:1:2:ffff:ffff:ffff:ffff",
       false},
      {"another /64 of the same /48",
       {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2::3"},
       "2001:db8:1:3::1",
       true},
      {"an IPv4-mapped address after its IPv4", {"192.0.2.7", "192.0.2.7", "192.0.2.7"}, "::ffff:192.0.2.7", false},
      {"an IPv4 address after its mapped form",
       {"::ffff:192.0.2.7", "::ffff:192.0.2.7", "::ffff:192.0.2.7"},
       "192.0.2.7",
       false},
      {"the next IPv4 address", {"192.0.2.7", "192.0.2.7", "192.0.2.7"}, "192.0.2.8", true},
      {"an IPv4 address after a /64 is full",
       {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2::3"},
       "192.0.2.7",
       true},
  };
  for (const Cap& cap : kCaps) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(cap.name) + ": " + c.name);
      auto take = cap.make();
      int i = 0;
      // A failed fill stops the test, since the answer for next would then mean nothing. The index
      // runs on to 3 for next, so that unit is a new one too.
      for (const std::string& ip : c.fill) ASSERT_TRUE(take(ip, i++)) << ip;
      EXPECT_EQ(take(c.next, i++), c.taken);
    }
  }
}

// The proxy in front of the relay is held to the total only: it counts as
// itself, and its neighbours in one /64 keep their own share.
TEST(SharesTest, TheProxyCountsAsItselfInsideItsSlash64) {
  ConnectionCaps caps;
  caps.Set(100, 2, "2001:db8:1:2::1");
  std::vector<std::unique_ptr<ConnSlot>> slots;
  const char* why = "";
  for (int i = 0; i < 10; ++i) {
    // The proxy takes ten slots against a share of two. They stay held, so the neighbours below
    // are tried while the proxy is far over that share.
    slots.push_back(caps.Take("2001:db8:1:2::1", why));
    ASSERT_TRUE(slots.back()) << i;
  }
  slots.push_back(caps.Take("2001:db8:1:2::5", why));
  slots.push_back(caps.Take("2001:db8:1:2::6", why));
  EXPECT_TRUE(slots[10] && slots[11]);
  // ::5 and ::6 hold both places of the /64, so ::7 is refused for its address although only 12 of
  // the 100 places in total are taken.
  EXPECT_FALSE(caps.Take("2001:db8:1:2::7", why));
  EXPECT_STREQ(why, "address");
  // A slot given back is the share's again.
  slots[11].reset();
  EXPECT_TRUE(caps.Take("2001:db8:1:2::8", why));
}

// One host's many addresses of a /64 take one turn between other homes.
TEST(SharesTest, AnIPv6HostsAddressesTakeOneTurn) {
  asio::io_context loop(1);
  FairTurn turn(loop);
  std::vector<std::string> ran;
  for (int i = 1; i <= 3; ++i) {
    turn.Wait(fmt::format("2001:db8:1:2::{}", i), [&ran, i] { ran.push_back("flood" + std::to_string(i)); });
  }
  turn.Wait("2001:db8:9:9::1", [&] { ran.push_back("home"); });
  loop.run();
  // The three flood addresses wait as one: after flood1 the turn passes to home, though it came
  // last, and only then back to flood2 and flood3.
  EXPECT_EQ(ran, (std::vector<std::string>{"flood1", "home", "flood2", "flood3"}));
}

}  // namespace
}  // namespace luram::relay::detail
