// The command-line syntax, the dispatcher's decisions and the version line.
#include "cmd/luram-server/cli.h"

#include <map>

#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/ingest/engine.h"

namespace luram::cli {
namespace {

// An environment that holds only vars.
platform::Getenv EnvOf(std::map<std::string, std::string> vars) {
  // The map moves into the closure, so the returned function stays usable after EnvOf has
  // returned. A name that is missing gives "", exactly what a name set to "" gives, so the code
  // under test sees the two as the same.
  return [vars = std::move(vars)](std::string_view name) {
    // The map is keyed by std::string with the default ordering, which cannot search by
    // string_view, so the name is copied into a string first.
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// One flag of each kind: a text, an integer and a switch. The defaults are written again in the
// Case of FlagSetTest and in its usage check, so a change here has to be made there too.
FlagSet ServeLike() {
  FlagSet fs("serve");
  fs.Text("data", "./data", "data directory");
  fs.Int("port", 47820, "HTTPS API port");
  fs.Switch("no-discovery", "disable mDNS and UDP discovery");
  return fs;
}

// Each row parses its arguments with a new flag set. A row with an error text compares that text
// alone; every other row compares all three flag values and the arguments left over.
TEST(FlagSetTest, Syntax) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" = parses
    // From here on the initial values are the defaults of ServeLike, so a row lists its fields
    // only up to the last one that differs. The rows are initialised by position: a new field
    // belongs at the end, or the rows must be rewritten.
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
    // A new set for each row keeps a value, or the mark that a flag was given, from reaching the
    // next row.
    FlagSet fs = ServeLike();
    base::Error err = fs.Parse(c.args);
    std::string where = ::testing::PrintToString(c.args);
    // What the flags hold after a failed parse is left open here: the row ends once the message
    // matches.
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
  // The set has a default for both flags, so the values alone would not show which one was given.
  // After "--port 1", IsSet holds for port and not for data, although data still reads "./data".
  ASSERT_FALSE(fs.Parse({"--port", "1"}));
  EXPECT_TRUE(fs.IsSet("port"));
  EXPECT_FALSE(fs.IsSet("data"));
  // Pins the layout of an entry in the list: one dash, the kind of value, then a new line with
  // four spaces and a tab before the description, and the default in parentheses.
  EXPECT_NE(ServeLike().Usage().find("-port int\n    \tHTTPS API port (default 47820)"), std::string::npos);
}

// A value is trimmed and read with its sign; whatever does not parse gives the fallback instead of
// an error. No port range is applied at this level, which is why -1 comes through.
TEST(EnvIntTest, Overrides) {
  platform::Getenv get = EnvOf({{"SPACED", " 8443 "},
                                {"LETTERS", "abc"},
                                {"EMPTY", ""},
                                {"NEG", "-1"},
                                {"PLUS", "+5"},
                                {"HUGE", "99999999999999999999"}});
  EXPECT_EQ(EnvInt(get, "SPACED", 47820), 8443);
  EXPECT_EQ(EnvInt(get, "LETTERS", 47820), 47820);
  EXPECT_EQ(EnvInt(get, "EMPTY", 47820), 47820);
  EXPECT_EQ(EnvInt(get, "UNSET", 47820), 47820);
  // The fallback differs from the value in the variable, so -1 can only have come from the
  // variable.
  EXPECT_EQ(EnvInt(get, "NEG", 47823), -1);
  EXPECT_EQ(EnvInt(get, "PLUS", 0), 5);
  // Twenty digits do not fit into 64 bits, whose signed maximum has nineteen. The result is the
  // fallback 7 and not a number cut to the maximum.
  EXPECT_EQ(EnvInt(get, "HUGE", 7), 7);
}

// The first argument alone decides. No argument means serve, but an empty first argument is an
// unknown command. "-help" is not among the usage words: it goes on to serve, whose own flag
// parser answers it.
TEST(DispatchTest, Decisions) {
  using A = Dispatch::Action;
  struct Case {
    std::vector<std::string> args;
    A action;
    std::string command;
    std::vector<std::string> rest;
  };
  // Only one leading "serve" is taken off: {"serve", "serve", "--port", "8443"} leaves the second
  // one in the arguments. Usage, version and unknown drop whatever followed, so "version x" leaves
  // no arguments.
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

// The text is trimmed once as a whole and then cut at each comma, with the pieces left as they
// are. That is why the second network keeps its leading space and "a,,b" has an empty middle
// entry.
TEST(IngressAllowTest, Split) {
  EXPECT_EQ(SplitIngressAllow(" 10.0.0.0/8, 192.168.0.0/16 "),
            (std::vector<std::string>{"10.0.0.0/8", " 192.168.0.0/16"}));
  EXPECT_EQ(SplitIngressAllow("127.0.0.1/32"), (std::vector<std::string>{"127.0.0.1/32"}));
  EXPECT_EQ(SplitIngressAllow("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  // Blank text gives an empty list, not a list with one empty entry.
  EXPECT_TRUE(SplitIngressAllow("  ").empty());
}

// Where both a flag and its variable are present, the flag counts. Each row fills a configuration
// from arguments and a private environment, so variables of the test process play no part.
TEST(ServeConfigTest, FlagsAndEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string error;  // "" = accepted
    // The rows fill these by position: port, UDP, ingress, web, P2P, then the name. A row that
    // changes a late one has to spell out the defaults before it.
    int port = 47820, udp_port = 47823, ingress_port = 0, web_port = 0, p2p_port = 0;
    std::string name = "";
  };
  // With --web-port 8080 the variable's 70000 is not even refused: a variable hidden by its flag
  // is not checked for range. Text such as "abc" in a variable falls back to the default, while a
  // number out of range is an error. The name keeps its spaces.
  const Case cases[] = {
      {{}, {}, ""},
      {{"--port", "8443"}, {}, "", 8443},
      {{"serve", "--port", "8443"}, {}, "", 8443},
      {{}, {{"LURAM_PORT", " 8443 "}}, "", 8443},
      {{}, {{"LURAM_PORT", "abc"}}, ""},
      {{}, {{"LURAM_PORT", ""}}, ""},
      {{"--port=8443"}, {{"LURAM_PORT", "9000"}}, "", 8443},
      {{"--port", "0"}, {}, "", 0},
      {{"--port", "65535"}, {}, "", 65535},
      {{}, {{"LURAM_UDP_PORT", "-1"}, {"LURAM_P2P_PORT", "-1"}}, "", 47820, -1, 0, 0, -1},
      {{"--ingress-port", "8099", "--web-port", "8080", "--p2p-port", "47900"},
       {{"LURAM_INGRESS_PORT", "1"}, {"LURAM_WEB_PORT", "70000"}},
       "",
       47820,
       47823,
       8099,
       8080,
       47900},
      {{}, {{"LURAM_NAME", "  Den "}}, "", 47820, 47823, 0, 0, 0, "  Den "},
      {{"--name", "Attic"}, {{"LURAM_NAME", "Den"}}, "", 47820, 47823, 0, 0, 0, "Attic"},
      // Out of range: refused, whichever side it came from.
      {{"--port", "70000"}, {}, "invalid value \"70000\" for flag -port: value out of range"},
      {{"--port", "-1"}, {}, "invalid value \"-1\" for flag -port: value out of range"},
      {{}, {{"LURAM_PORT", "65536"}}, "invalid value \"65536\" for LURAM_PORT: value out of range"},
      {{"--udp-port=-2"}, {}, "invalid value \"-2\" for flag -udp-port: value out of range"},
      {{}, {{"LURAM_WEB_PORT", "99999"}}, "invalid value \"99999\" for LURAM_WEB_PORT: value out of range"},
      {{"--p2p-port", "65536"}, {}, "invalid value \"65536\" for flag -p2p-port: value out of range"},
      {{}, {{"LURAM_INGRESS_PORT", "-5"}}, "invalid value \"-5\" for LURAM_INGRESS_PORT: value out of range"},
      // The parser's own errors stay its own.
      {{"--port", "x"}, {}, "invalid value \"x\" for flag -port: parse error"},
      {{"-help"}, {}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    auto got = ServeConfig(c.args, EnvOf(c.env));
    std::string where = ::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << where;
      EXPECT_EQ(got.error().Message(), c.error) << where;
      // The kind of the error must agree with its text: ErrPortRange marks the range errors, and
      // parse or help errors must not match it.
      EXPECT_EQ(base::Is(got.error(), ErrPortRange()), c.error.ends_with("value out of range")) << where;
      continue;
    }
    ASSERT_TRUE(got) << where << ": " << got.error().Message();
    const app::Config& cfg = got->config;
    EXPECT_EQ(cfg.port, c.port) << where;
    EXPECT_EQ(cfg.udp_port, c.udp_port) << where;
    EXPECT_EQ(cfg.ingress_port, c.ingress_port) << where;
    EXPECT_EQ(cfg.web_port, c.web_port) << where;
    EXPECT_EQ(cfg.p2p_port, c.p2p_port) << where;
    EXPECT_EQ(cfg.name, c.name) << where;
  }

  // The other fields: the defaults, then every one given.
  auto plain = ServeConfig({}, EnvOf({}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->config.data_dir, platform::DefaultDataDir());
  EXPECT_EQ(plain->config.recordings_dir, platform::DefaultRecordingsDir());
  EXPECT_EQ(plain->config.version, Version());
  EXPECT_TRUE(plain->config.ingress_allow.empty());
  EXPECT_EQ(plain->config.listen_host, "");
  EXPECT_EQ(plain->config.relay_url, "");
  EXPECT_FALSE(plain->config.disable_discovery);
  EXPECT_FALSE(plain->no_tray);
  auto full =
      ServeConfig({"--data", "/srv/d", "--recordings", "/srv/r", "--no-discovery", "--no-tray"},
                  EnvOf({{"LURAM_INGRESS_ALLOW", "10.0.0.0/8, 192.168.0.0/16"}, {"LURAM_LISTEN_HOST", " 127.0.0.1 "}}));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->config.data_dir, "/srv/d");
  EXPECT_EQ(full->config.recordings_dir, "/srv/r");
  // The entries come out as SplitIngressAllow leaves them, with the space after the comma, whereas
  // the listen host below is trimmed.
  EXPECT_EQ(full->config.ingress_allow, (std::vector<std::string>{"10.0.0.0/8", " 192.168.0.0/16"}));
  EXPECT_EQ(full->config.listen_host, "127.0.0.1");
  EXPECT_TRUE(full->config.disable_discovery);
  EXPECT_TRUE(full->no_tray);
}

// Has the parameters and result of ingest::Start, so that its address can be put into that hook.
// It leaves by throwing, which is why it needs no return statement.
std::shared_ptr<ingest::Ingest> MissingEngine(const base::Context&, ingest::Account, ingest::Channel, ingest::Options) {
  throw std::runtime_error("ingest.Start not implemented yet");
}

TEST(VersionTest, LineAndEngine) {
  EXPECT_TRUE(EngineReady());
  // The hook is shared by the whole process, so it is saved and put back for later tests. The
  // check between is an EXPECT, which carries on after a failure; an ASSERT there would leave
  // without restoring it.
  auto real = ingest::Start;
  ingest::Start = &MissingEngine;
  EXPECT_FALSE(EngineReady());
  ingest::Start = real;
  EXPECT_EQ(VersionLine(true), Version() + " linux linux/amd64 engine=ready");
  // The real engine is back in place here, yet the line says missing: the argument decides the
  // word, not a new look at the engine.
  EXPECT_EQ(VersionLine(false), Version() + " linux linux/amd64 engine=missing");
}

}  // namespace
}  // namespace luram::cli
