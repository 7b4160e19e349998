#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <vector>

#include "internal/relay/core.h"

namespace luram::relay::detail {
namespace {

// The order in which pieces and the loop's other work ran.
struct Trace {
  std::vector<std::string> ran;
  std::function<void()> Piece(std::string name) {
    return [this, name = std::move(name)] { ran.push_back(name); };
  }
};

TEST(FairTurnTest, AddressesTakeTurnsOnePieceAtATimeWithTheLoopsOtherWorkBetween) {
  asio::io_context loop(1);
  FairTurn turn(loop);
  Trace t;
  // One address with many pieces waiting, two with fewer; a page's work
  // queued meanwhile.
  for (int i = 1; i <= 4; ++i) turn.Wait("198.51.100.1", t.Piece("flood" + std::to_string(i)));
  turn.Wait("203.0.113.7", t.Piece("home"));
  turn.Wait("192.0.2.9", t.Piece("other1"));
  turn.Wait("192.0.2.9", t.Piece("other2"));
  asio::post(loop, [&] { t.ran.push_back("page"); });
  loop.run();
  EXPECT_EQ(t.ran,
            (std::vector<std::string>{"flood1", "page", "home", "other1", "flood2", "other2", "flood3", "flood4"}));
}

TEST(FairTurnTest, APieceThatWaitsAgainQueuesBehindTheOtherAddresses) {
  asio::io_context loop(1);
  FairTurn turn(loop);
  Trace t;
  int left = 3;
  // A stream that reads on as soon as its piece is through, as a flood does.
  std::function<void()> pump = [&] {
    t.ran.push_back("flood");
    if (--left > 0) turn.Wait("198.51.100.1", pump);
  };
  turn.Wait("198.51.100.1", pump);
  turn.Wait("203.0.113.7", t.Piece("home1"));
  turn.Wait("203.0.113.7", t.Piece("home2"));
  loop.run();
  EXPECT_EQ(t.ran, (std::vector<std::string>{"flood", "home1", "flood", "home2", "flood"}));
}

TEST(FairTurnTest, ClearedPiecesNeverRun) {
  asio::io_context loop(1);
  FairTurn turn(loop);
  Trace t;
  turn.Wait("198.51.100.1", t.Piece("a"));
  turn.Wait("198.51.100.1", t.Piece("b"));
  turn.Clear();
  loop.run();
  EXPECT_TRUE(t.ran.empty());
  turn.Wait("198.51.100.1", t.Piece("c"));  // still usable
  loop.restart();
  loop.run();
  EXPECT_EQ(t.ran, std::vector<std::string>{"c"});
}

}  // namespace
}  // namespace luram::relay::detail
