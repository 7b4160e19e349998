/*
 * Checks ParseFlags from both sides: a command line that mixes the "--name=value" and "--name
 * value" forms must land in the right fields, and unusable ones must be refused. No file is opened
 * here, so the key and certificate paths need not exist.
 */
#include "internal/relay/options.h"

#include <gtest/gtest.h>

namespace luram::relay {
namespace {

TEST(ParseFlagsTest, ReadsBothFlagFormsAndTheLimits) {
  auto o = ParseFlags({"--listen=127.0.0.1:0", "--threads", "2", "--idle-timeout", "250ms", "--join-timeout=2s",
                       "--max-streams-per-room", "3", "--max-control-message=4096", "--proxy", "::ffff:10.0.0.1",
                       "--apns-key", "/k.p8", "--apns-key-id", "K", "--apns-team-id", "T", "--apns-topic", "app"});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->listen, "127.0.0.1:0");
  EXPECT_EQ(o->threads, 2);
  EXPECT_EQ(o->limits.idle, std::chrono::milliseconds(250));
  EXPECT_EQ(o->limits.join_timeout, std::chrono::seconds(2));
  EXPECT_EQ(o->limits.max_streams_per_room, 3);
  EXPECT_EQ(o->limits.max_control_message, 4096u);
  EXPECT_EQ(o->proxy, "10.0.0.1");  // canonical, as peers are compared
  ASSERT_TRUE(o->apns);
  EXPECT_EQ(o->apns->production_url, "https://api.push.apple.com");

  // An empty command line is valid and must give the defaults, with push absent.
  auto d = ParseFlags({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->limits.max_control_message, 65536u);
  EXPECT_EQ(d->limits.max_streams_per_room, 128);
  EXPECT_EQ(d->limits.idle, std::chrono::minutes(10));
  EXPECT_EQ(d->limits.join_timeout, std::chrono::seconds(15));
  EXPECT_EQ(d->limits.max_data_message, 1048576u);
  EXPECT_FALSE(d->apns);
}

TEST(ParseFlagsTest, RefusesWhatItCannotUse) {
  // In order: a time without a unit, a negative time, a count below its range, a count that is no
  // number, a host name as proxy, a certificate without its key, an incomplete push set, an
  // unknown flag, a flag without a value and an argument without dashes.
  const std::vector<std::vector<std::string>> cases = {
      {"--idle-timeout", "10"},
      {"--idle-timeout", "-1s"},
      {"--threads", "0"},
      {"--max-streams-per-room", "x"},
      {"--proxy", "proxy.local"},
      {"--tls-cert", "c.pem"},
      {"--apns-key", "k.p8"},
      {"--nope", "1"},
      {"--listen"},
      {"stray"},
  };
  for (const auto& args : cases) EXPECT_FALSE(ParseFlags(args)) << args[0];
}

}  // namespace
}  // namespace luram::relay
