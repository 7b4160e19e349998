/*
 * Turns the command line and the environment into a command, a configuration and, for serve, a
 * running server. Decide picks the command, and ServeFlags declares a FlagSet whose defaults
 * already hold the environment's values. ServeConfig parses the arguments over those defaults, so
 * it reads a flag the same way wherever its value came from. Serve then creates and starts the
 * server, runs the tray if asked, waits for its context to end and shuts down. A FlagSet needs its
 * flags declared before Parse, and its getters give the defaults until then.
 */
#include "cmd/luram-server/cli.h"

#include <charconv>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "internal/app/settings.h"
#include "internal/app/state_view.h"
#include "internal/app/version.h"
#include "internal/base/text.h"
#include "internal/i18n/i18n.h"
#include "internal/ingest/engine.h"
#include "internal/platform/open_url.h"
#include "internal/server/server.h"

namespace luram::cli {
namespace {

using namespace std::chrono_literals;

using app::ParseDecimal;

const char* OSName() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

// Names the target of the build, not the machine it runs on: a 32-bit x86 build says "386" on a
// 64-bit system too.
const char* ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace

// The words are matched exactly, with no trimming or case folding, so "yes", "tRUE" and " true"
// all give nullopt.
std::optional<bool> ParseSwitch(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

const base::Error& ErrHelp() {
  static const base::Error err = base::Error::New("flag: help requested");
  return err;
}

// The default is stored twice: def stays as declared for Usage, while value is what Set replaces
// and the getters read. Declaring a name again replaces the earlier flag.
void FlagSet::Text(std::string name, std::string def, std::string help) {
  flags_[std::move(name)] = Flag{Kind::kText, std::move(help), def, def};
}
void FlagSet::Int(std::string name, int64_t def, std::string help) {
  flags_[std::move(name)] = Flag{Kind::kInt, std::move(help), std::to_string(def), std::to_string(def)};
}
void FlagSet::Switch(std::string name, std::string help) {
  flags_[std::move(name)] = Flag{Kind::kSwitch, std::move(help), "false", "false"};
}

// Stores the value in one normal form, which the getters rely on: "+80" becomes "80", and "T"
// becomes the "true" that GetSwitch compares with. A refused value leaves both value and set as
// they were.
base::Error FlagSet::Set(const std::string& name, Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kInt:
      if (!ParseDecimal(value))
        return base::Errorf("invalid value {} for flag -{}: parse error", base::Quote(value), name);
      f.value = std::to_string(*ParseDecimal(value));
      break;
    case Kind::kSwitch: {
      auto b = ParseSwitch(value);
      if (!b) return base::Errorf("invalid boolean value {} for -{}: parse error", base::Quote(value), name);
      f.value = *b ? "true" : "false";
      break;
    }
    case Kind::kText:
      f.value = value;
      break;
  }
  f.set = true;
  return {};
}

// A flag given twice keeps its last value. On an error the flags before the bad one stay applied
// and Args() is empty; a second Parse clears the positional arguments but not the flag values.
base::Error FlagSet::Parse(const std::vector<std::string>& args, bool interspersed) {
  args_.clear();
  std::vector<std::string> positional;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty argument or a lone "-" counts as positional. For "-port 80 x -y" the plain mode
    // stops at x and leaves "x" and "-y" in args_; with interspersed, -y is still looked up as a
    // flag.
    if (a.size() < 2 || a[0] != '-') {
      if (!interspersed) break;
      positional.push_back(a);
      continue;
    }
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      ++i;  // "--" ends the flags and is not a positional argument
      break;
    }
    std::string body = a.substr(dashes);
    // "---x" leaves "-x" after its two dashes and "-=3" leaves "=3"; neither holds a name to look
    // up.
    if (body.empty() || body[0] == '-' || body[0] == '=') return base::Errorf("bad flag syntax: {}", a);
    std::string name = body, value;
    bool has_value = false;
    // The first "=" splits, so "-name=a=b" gives the value "a=b". "-name=" gives an empty value
    // that still counts as given, so the next argument is not consumed for it.
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Looked at after the declared flags, so a command may define its own -h or -help.
      if (name == "h" || name == "help") return ErrHelp();
      return base::Errorf("flag provided but not defined: -{}", name);
    }
    Flag& f = it->second;
    // A switch never takes the following argument as its value: "-no-tray false" turns it on and
    // leaves "false" as positional. Turning one off needs "-no-tray=false".
    if (f.kind == Kind::kSwitch) {
      if (auto err = Set(name, f, has_value ? value : "true")) return err;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return base::Errorf("flag needs an argument: -{}", name);
      // The next argument is taken whatever it looks like, so that "-udp-port -1" works. It also
      // means that a flag left without its value swallows the flag after it.
      value = args[++i];
    }
    if (auto err = Set(name, f, value)) return err;
  }
  // Here i is at the first argument not consumed: the one that stopped the loop, the one after
  // "--", or the end, where nothing is added. Arguments after "--" are kept even if they start
  // with a dash.
  positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  args_ = std::move(positional);
  return {};
}

// An undeclared name gives "" here, and 0 or false in the getters below, rather than an error, so
// a misspelt name shows only as a missing value.
std::string FlagSet::GetText(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? "" : it->second.value;
}
int64_t FlagSet::GetInt(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? 0 : ParseDecimal(it->second.value).value_or(0);
}
bool FlagSet::GetSwitch(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.value == "true";
}
// True even when the value given equals the default; PortValue uses this to tell whether the flag
// or the variable is to blame.
bool FlagSet::IsSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  // The map puts the flags in name order, whatever the order of declaration. As ServeFlags takes
  // its defaults from the environment, LURAM_PORT=8080 shows here as "(default 8080)".
  for (const auto& [name, f] : flags_) {
    out += fmt::format("  -{}", name);
    if (f.kind == Kind::kInt) out += " int";
    if (f.kind == Kind::kText) out += " string";
    out += fmt::format("\n    \t{}", f.help);
    if (f.kind == Kind::kText && !f.def.empty()) out += fmt::format(" (default {})", base::Quote(f.def));
    if (f.kind == Kind::kInt && f.def != "0") out += fmt::format(" (default {})", f.def);
    out += "\n";
  }
  return out;
}

// Text that is no integer falls back silently: LURAM_PORT=abc gives def. An integer out of range,
// such as 70000, passes through and is refused later by PortValue.
int64_t EnvInt(const platform::Getenv& env, std::string_view name, int64_t def) {
  return ParseDecimal(base::TrimSpace(env(name))).value_or(def);
}

std::vector<std::string> SplitIngressAllow(std::string_view value) {
  std::string allow(base::TrimSpace(value));
  std::vector<std::string> out;
  if (allow.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = allow.find(',', start);
    // At the last item comma is npos, and the oversized length makes substr take the rest. "a, b,"
    // gives "a", " b" and "", since empty items are kept.
    out.push_back(allow.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string Version() { return std::string(app::ReleaseVersion()); }

// Only an exception counts as a missing engine. A Start that returns without an ingest still gives
// true, because the code could be called.
bool EngineReady() {
  try {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before Start, so the trial begins with its context already ended.
    cancel();
    ingest::Account account;
    account.id = "probe";
    account.kind = "m3u";
    account.max_slots = 1;
    ingest::Channel channel{"probe", "", "http://127.0.0.1:9/probe.ts"};
    auto ing = ingest::Start(ctx, std::move(account), std::move(channel), ingest::Options{});
    if (ing) {
      ing->Stop();
      // The trial ends before the process does.
      (void)ing->Done().Wait(base::Context::Background(), 5s);
    }
    return true;
  } catch (...) {
    return false;
  }
}

// The engine's state is passed in rather than probed, so building the line starts nothing.
std::string VersionLine(bool engine_ready) {
  return fmt::format("{} {} {}/{} engine={}", Version(), platform::PlatformName(), OSName(), ArchName(),
                     engine_ready ? "ready" : "missing");
}

Dispatch Decide(const std::vector<std::string>& args) {
  static const std::vector<std::string_view> kCommands = {
      "serve",     "tray",  "pair", "status", "web-code", "stop-recording", "install", "uninstall",
      "autostart", "start", "stop", "update", "hello",    "version",        "help"};
  // Running the program with no arguments means serve.
  if (args.empty()) return {Dispatch::Action::kServe, "serve", {}};
  const std::string& first = args[0];
  if (first == "-h" || first == "--help") return {Dispatch::Action::kUsage, "", {}};
  if (first == "-v" || first == "--version") return {Dispatch::Action::kVersion, "", {}};
  // Flags without a command belong to serve, so args goes on whole, its first item included.
  // "-help" comes this way too, since only "-h" and "--help" are matched above; serve's own parser
  // then answers it with ErrHelp.
  if (!first.empty() && first[0] == '-') return {Dispatch::Action::kServe, "serve", args};
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Checked before the names below, so the final return sees only listed commands. An empty first
  // argument is not a flag and ends here as unknown.
  if (std::find(kCommands.begin(), kCommands.end(), first) == kCommands.end()) {
    return {Dispatch::Action::kUnknown, first, {}};
  }
  if (first == "serve") return {Dispatch::Action::kServe, "serve", std::move(rest)};
  if (first == "version") return {Dispatch::Action::kVersion, "", {}};
  if (first == "help") return {Dispatch::Action::kUsage, "", {}};
  return {Dispatch::Action::kCommand, first, std::move(rest)};
}

base::Error ErrUnexpectedArgument(std::string_view arg) {
  return base::Errorf("unexpected argument {}", base::Quote(arg));
}

const base::Error& ErrPortRange() {
  static const base::Error err = base::Error::New("value out of range");
  return err;
}

// A port is taken as given or refused: a clamped one would be a port
// nobody asked for.
base::Result<int> PortValue(const FlagSet& fs, const PortFlag& port) {
  int64_t v = fs.GetInt(port.name);
  // The range is checked on the 64-bit value before the cast, which could otherwise turn
  // 4294967297 into port 1.
  if (v >= port.min && v <= 65535) return static_cast<int>(v);
  // The variable is named only when the flag was not given. With LURAM_PORT=70000 and no -port the
  // message blames LURAM_PORT; with -port 70000 it blames the flag.
  std::string from =
      fs.IsSet(port.name) || port.variable.empty() ? fmt::format("flag -{}", port.name) : std::string(port.variable);
  return base::Fail(
      base::WrapMsg(ErrPortRange(), fmt::format("invalid value \"{}\" for {}: {}", v, from, ErrPortRange().Message())));
}

// Every variable is read here, before any argument is parsed. A flag on the command line then
// overwrites the default, which is how it wins over its variable.
FlagSet ServeFlags(const platform::Getenv& env) {
  FlagSet fs("serve");
  fs.Text("data", platform::DefaultDataDir(), "data directory");
  fs.Text("recordings", platform::DefaultRecordingsDir(), "recordings directory");
  fs.Int("port", EnvInt(env, "LURAM_PORT", 47820), "HTTPS API port");
  fs.Int("udp-port", EnvInt(env, "LURAM_UDP_PORT", 47823), "discovery UDP port (-1 = off)");
  fs.Int("ingress-port", EnvInt(env, "LURAM_INGRESS_PORT", 0), "plain-HTTP status page port (Home Assistant ingress)");
  fs.Int("web-port", EnvInt(env, "LURAM_WEB_PORT", 0),
         "plain-HTTP management page for the home network (Unraid/NAS WebUI; 0 = off)");
  fs.Text("name", env("LURAM_NAME"), "server name");
  fs.Switch("no-tray", "Windows: do not show the notification-area icon");
  fs.Switch("no-discovery", "disable mDNS and UDP discovery");
  fs.Int("p2p-port", EnvInt(env, "LURAM_P2P_PORT", 0),
         "out-of-home access UDP port (0 = 47824, -1 = off; nothing to open on the router)");
  return fs;
}

base::Result<ServeSetup> ServeConfig(std::vector<std::string> args, const platform::Getenv& env) {
  // The service manager passes "serve" before the flags.
  if (!args.empty() && args[0] == "serve") args.erase(args.begin());
  FlagSet fs = ServeFlags(env);
  if (auto err = fs.Parse(args)) return base::Fail(err);
  // serve takes no argument of its own: a folder given without its flag
  // would otherwise be dropped without a word.
  if (!fs.Args().empty()) return base::Fail(ErrUnexpectedArgument(fs.Args().front()));

  // -1 switches a listener off; the API port has no off.
  ServeSetup out;
  app::Config& cfg = out.config;
  const std::pair<PortFlag, int*> ports[] = {{{"port", 0, "LURAM_PORT"}, &cfg.port},
                                             {{"udp-port", -1, "LURAM_UDP_PORT"}, &cfg.udp_port},
                                             {{"ingress-port", -1, "LURAM_INGRESS_PORT"}, &cfg.ingress_port},
                                             {{"web-port", -1, "LURAM_WEB_PORT"}, &cfg.web_port},
                                             {{"p2p-port", -1, "LURAM_P2P_PORT"}, &cfg.p2p_port}};
  // Stops at the first port out of range, in table order, so two bad ports give one error. The
  // fields point into out, which is returned only when all five pass.
  for (const auto& [flag, field] : ports) {
    auto v = PortValue(fs, flag);
    if (!v) return base::Fail(v.error());
    *field = *v;
  }
  cfg.data_dir = fs.GetText("data");
  cfg.recordings_dir = fs.GetText("recordings");
  cfg.ingress_allow = SplitIngressAllow(env("LURAM_INGRESS_ALLOW"));
  cfg.name = fs.GetText("name");
  cfg.version = Version();
  cfg.disable_discovery = fs.GetSwitch("no-discovery");
  // Tests and single-interface installations keep every listener on one
  // address.
  cfg.listen_host = std::string(base::TrimSpace(env("LURAM_LISTEN_HOST")));
  out.no_tray = fs.GetSwitch("no-tray");
  return out;
}

namespace {

// What the tray of a console serve shows, read from the server itself
// rather than over its own HTTPS port.
platform::TrayStatus InProcessTrayStatus(server::ShellActions& a) {
  platform::TrayStatus s;
  s.running = true;
  // If this fails, the name, version and update fields keep their defaults, while the rest of the
  // status is still filled in.
  if (auto info = a.Info(i18n::SystemLang())) {
    s.name = info->name;
    s.version = info->version;
    if (info->update) {
      s.update_available = info->update->available;
      s.update_can_apply = info->update->can_apply;
      s.update_state = info->update->state;
    }
  }
  s.autostart = platform::Autostart().enabled;
  s.recordings_dir = a.RecordingsDir();
  for (auto& r : a.InProgress()) {
    s.in_progress.push_back({.id = r.id,
                             .title = r.title,
                             .channel_name = r.channel_name,
                             .started_at = r.started_at,
                             .end_at = r.end_at,
                             .bytes = r.bytes,
                             .duration_s = r.duration_s});
  }
  // Counted from the list just built, so the number and the entries shown agree.
  s.recording = static_cast<int64_t>(s.in_progress.size());
  return s;
}

}  // namespace

base::Error Serve(const base::Context& ctx, std::vector<std::string> args, bool console, const platform::Getenv& env) {
  auto setup = ServeConfig(std::move(args), env);
  if (!setup) {
    // A request for help takes this path too: its message and the flag list go to stderr, and
    // ErrHelp is returned.
    std::fprintf(stderr, "%s\n%s", setup.error().Message().c_str(), ServeFlags(env).Usage().c_str());
    return setup.error();
  }
  app::Config cfg = std::move(setup->config);
  // Copied now because cfg is moved into the server below, and the tray hooks need both values
  // afterwards.
  const int cfg_port = cfg.port;
  const std::string cfg_data = cfg.data_dir;

  server::Options opts;
  opts.getenv = env;
  // A stop asked for while the server was still starting is a stop, not a
  // failure: what New or Start left half made is closed, and serve ends as
  // it would after running.
  auto made = server::App::New(ctx, std::move(cfg), std::move(opts));
  if (!made) return ctx.Err() ? base::Error() : made.error();
  std::unique_ptr<server::App> a = std::move(*made);
  if (auto err = a->Start(ctx)) {
    // Uses a fresh context, since ctx may have ended already and the half-started server still has
    // to be closed.
    a->Shutdown(base::Context::Background());
    return ctx.Err() ? base::Error() : err;
  }
  // Sent only after Start has succeeded, so a failed start is never announced as ready.
  platform::NotifyServiceManager("READY=1");
  if (console && !setup->no_tray) {
    platform::TrayHooks hooks;
    const int port = cfg_port;
    hooks.port = port;
    // The elevated commands of this tray work this server, not the default one.
    hooks.data_dir = cfg_data;
    // The hooks keep this reference, so they must not be called once Serve has returned and
    // destroyed the server.
    server::ShellActions& shell = *a;
    hooks.poll = [&shell] { return InProcessTrayStatus(shell); };
    hooks.stop_recording = [&shell](const std::string& id) { return shell.StopRecording(id); };
    hooks.open_web = [port] { return platform::OpenURL(fmt::format("https://localhost:{}/", port)); };
    hooks.open_pairing = [&shell] { return shell.OpenPairingWindow(); };
    hooks.open_folder = [&shell] { return platform::OpenPath(shell.RecordingsDir()); };
    // The server's own updater does what the tray asks of it: no elevated
    // command is needed. A failed check is the tray's to report (it then
    // tries the console command); an install that the updater refuses or
    // that fails later shows in the status, not as a reason to elevate.
    hooks.check_update = [&shell] { return shell.CheckUpdate(); };
    hooks.apply_update = [&shell] {
      shell.ApplyUpdate();
      return base::Error();
    };
    (void)platform::RunTray(ctx, hooks);
  }
  // Serve waits here with or without a tray, and also when RunTray fails, as its result is
  // ignored.
  ctx.WaitDone();
  platform::NotifyServiceManager("STOPPING=1");
  // Built on the background context because ctx has ended by now: a deadline derived from it would
  // be over at once and leave the shutdown no time.
  auto [sctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  a->Shutdown(sctx);
  cancel();
  return {};
}

}  // namespace luram::cli
