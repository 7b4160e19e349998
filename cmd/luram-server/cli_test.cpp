// The command-line syntax, the dispatcher's decisions and the version line.
#include "cmd/luram-server/cli.h"

#include <map>

#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/ingest/engine.h"

namespace luram::cli {
namespace {

FlagSet ServeLike() {
  FlagSet fs("serve");
  fs.Text("data", "./data", "data directory");
  fs.Int("port", 47820, "HTTPS API port");
  fs.Switch("no-discovery", "disable mDNS and UDP discovery");
  return fs;
}

TEST(FlagSetTest, Syntax) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" = parses
    std::string data = "./data";
    int64_t port = 47820;
    bool no_discovery = false;
    std::vector<std::string> rest = {};
  };
  const Case cases[] = {
      {{}, ""},
      {{"--port", "8443"}, "", "./data", 8443},
      {{"-port", "8443"}, "", "./data", 8443},
      {{"-port=8443"}, "", "./data", 8443},
      {{"--port=-1"}, "", "./data", -1},
      {{"--data", "/srv/x", "--no-discovery"}, "", "/srv/x", 47820, true},
      {{"-no-discovery=false"}, "", "./data", 47820, false},
      {{"--no-discovery=true", "id1"}, "", "./data", 47820, true, {"id1"}},
      // A switch takes no following argument: "x" is positional.
      {{"--no-discovery", "x", "--port", "1"}, "", "./data", 47820, true, {"x", "--port", "1"}},
      // Flags stop at the first positional argument and after "--".
      {{"id", "--port", "9"}, "", "./data", 47820, false, {"id", "--port", "9"}},
      {{"--", "--port", "9"}, "", "./data", 47820, false, {"--port", "9"}},
      {{"-", "--port"}, "", "./data", 47820, false, {"-", "--port"}},
      {{"--data="}, "", "", 47820},
      {{"--port"}, "flag needs an argument: -port"},
      {{"--port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"--port=1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {{"--no-discovery=maybe"}, "invalid boolean value \"maybe\" for -no-discovery: parse error"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-h"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
      {{"-help"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    FlagSet fs = ServeLike();
    base::Error err = fs.Parse(c.args);
    std::string where = ::testing::PrintToString(c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(err.Message(), c.error) << where;
      continue;
    }
    ASSERT_FALSE(err) << where << ": " << err.Message();
    EXPECT_EQ(fs.GetText("data"), c.data) << where;
    EXPECT_EQ(fs.GetInt("port"), c.port) << where;
    EXPECT_EQ(fs.GetSwitch("no-discovery"), c.no_discovery) << where;
    EXPECT_EQ(fs.Args(), c.rest) << where;
  }
  FlagSet fs = ServeLike();
  ASSERT_FALSE(fs.Parse({"--port", "1"}));
  EXPECT_TRUE(fs.IsSet("port"));
  EXPECT_FALSE(fs.IsSet("data"));
  EXPECT_NE(ServeLike().Usage().find("-port int\n    \tHTTPS API port (default 47820)"), std::string::npos);
}

TEST(EnvIntTest, Overrides) {
  std::map<std::string, std::string> env = {
      {"SPACED", " 8443 "}, {"LETTERS", "abc"}, {"EMPTY", ""}, {"NEG", "-1"}, {"PLUS", "+5"}, {"HUGE", "99999999999999999999"}};
  platform::Getenv get = [&](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
  EXPECT_EQ(EnvInt(get, "SPACED", 47820), 8443);
  EXPECT_EQ(EnvInt(get, "LETTERS", 47820), 47820);
  EXPECT_EQ(EnvInt(get, "EMPTY", 47820), 47820);
  EXPECT_EQ(EnvInt(get, "UNSET", 47820), 47820);
  EXPECT_EQ(EnvInt(get, "NEG", 47823), -1);
  EXPECT_EQ(EnvInt(get, "PLUS", 0), 5);
  EXPECT_EQ(EnvInt(get, "HUGE", 7), 7);
}

TEST(DispatchTest, Decisions) {
  using A = Dispatch::Action;
  struct Case {
    std::vector<std::string> args;
    A action;
    std::string command;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, A::kServe, "serve", {}},
      {{"-h"}, A::kUsage, "", {}},
      {{"--help"}, A::kUsage, "", {}},
      {{"help"}, A::kUsage, "", {}},
      {{"-v"}, A::kVersion, "", {}},
      {{"--version"}, A::kVersion, "", {}},
      {{"version", "x"}, A::kVersion, "", {}},
      // Any other dash first means serve with every argument.
      {{"--port", "8443"}, A::kServe, "serve", {"--port", "8443"}},
      {{"-help"}, A::kServe, "serve", {"-help"}},
      {{"serve", "serve", "--port", "8443"}, A::kServe, "serve", {"serve", "--port", "8443"}},
      {{"pair", "--reset"}, A::kCommand, "pair", {"--reset"}},
      {{""}, A::kUnknown, "", {}},
      {{"bogus", "x"}, A::kUnknown, "bogus", {}},
  };
  for (const auto& c : cases) {
    Dispatch d = Decide(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(d.action, c.action) << where;
    EXPECT_EQ(d.command, c.command) << where;
    EXPECT_EQ(d.args, c.rest) << where;
  }
}

TEST(IngressAllowTest, Split) {
  EXPECT_EQ(SplitIngressAllow(" 10.0.0.0/8, 192.168.0.0/16 "),
            (std::vector<std::string>{"10.0.0.0/8", " 192.168.0.0/16"}));
  EXPECT_EQ(SplitIngressAllow("127.0.0.1/32"), (std::vector<std::string>{"127.0.0.1/32"}));
  EXPECT_EQ(SplitIngressAllow("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(SplitIngressAllow("  ").empty());
}

std::shared_ptr<ingest::Ingest> MissingEngine(const base::Context&, ingest::Account, ingest::Channel,
                                              ingest::Options) {
  throw std::runtime_error("ingest.Start not implemented yet");
}

TEST(VersionTest, LineAndEngine) {
  EXPECT_TRUE(EngineReady());
  auto real = ingest::Start;
  ingest::Start = &MissingEngine;
  EXPECT_FALSE(EngineReady());
  ingest::Start = real;
  EXPECT_EQ(VersionLine(true), Version() + " linux linux/amd64 engine=ready");
  EXPECT_EQ(VersionLine(false), Version() + " linux linux/amd64 engine=missing");
}

}  // namespace
}  // namespace luram::cli
