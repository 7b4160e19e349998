/*
 * Turns a console command and its arguments into one action on a Luram server, and the outcome
 * into printed lines and an exit status. RunConsoleCommand is the way in: it registers the
 * command's flags, has ParseFlags read and check them, and passes the values to a Cmd function or
 * to the platform's install hooks. Commands for a running server send one AdminCall and read
 * fields from its JSON reply; the start-up commands call platform hooks and pass a failure through
 * Refused. Errors come back as base::Error, which Exit prints and turns into status 1, while flag
 * errors end earlier with 2.
 */
#include "cmd/luram-server/commands.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "cmd/luram-server/cli.h"
#include "cmd/luram-server/reply_json.h"
#include "internal/base/context.h"
#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/help/help.h"
#include "internal/i18n/i18n.h"
#include "internal/platform/launch.h"
#include "internal/platform/open_url.h"
#include "internal/platform/systemd.h"
#include "internal/update/feed.h"
#include "internal/update/version.h"

namespace luram::cli {
namespace {

using namespace std::chrono_literals;

// The leading space belongs to the text: ElevatedCommand puts it straight after the command line.
constexpr std::string_view kElevationHint = " (Windows Terminal / PowerShell → Run as administrator)";
constexpr std::string_view kLinuxAutostartCommand = "sudo luram-server autostart on|off";

void Line(Console& io, std::string_view text) { io.out << text << "\n"; }

// "HH:MM" of a Unix time in the process's time zone, on a 24-hour clock.
std::string LocalClock(int64_t unix_seconds) {
  ::tzset();
  // POSIX does not oblige localtime_r to look at TZ, so the tzset call before it makes the current
  // value count. With TZ at UTC+05:30, 1700000000 is 22:13:20 UTC and prints as "03:43"; the
  // seconds are dropped.
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // localtime_r gives null for a time whose year does not fit into tm. The fixed text keeps the
  // line printable without reading fields that were not filled.
  if (::localtime_r(&t, &tm) == nullptr) return "00:00";
  return fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min);
}

// The server cannot answer: the release feed itself says whether there is
// news.
base::Error CheckFeed(Console& io, const std::string& lang) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  update::Client feed = update::NewClient(Version(), platform::PlatformName());
  auto latest = feed.Latest(ctx);
  // Stands before the error return, so the context is released whether the feed answered or not.
  cancel();
  if (!latest) return latest.error();
  std::string mine = Version();
  update::VersionOrder order = update::CompareVersions(*latest, mine);
  // The published version is the first operand, so a positive order means it is newer. 1.0.34
  // against an installed 1.0.33 is news; 1.0.33 or 1.0.9 ends in the "up to date" line.
  if (order.ok && order.order > 0) {
    Line(io, i18n::T(lang, "cli.update_available", *latest, mine));
  } else {
    Line(io, i18n::T(lang, "cli.update_uptodate", mine));
  }
  return {};
}

}  // namespace

std::string ElevatedCommand(std::string_view command_line) {
  if (platform::PlatformName() == "windows") return std::string(command_line) + std::string(kElevationHint);
  return "sudo " + std::string(command_line);
}

base::Error CmdPair(Console& io, const std::string& data_dir, int port, bool reset, const AdminLimits& limits) {
  AdminReply r = AdminCall(data_dir, port, "POST", "/v1/admin/pairing-window",
                           reset ? R"({"reset":true})" : R"({"reset":false})", limits);
  // A SysError in the chain means that reading the key file failed, and only then is the page
  // opened. A server that is down or answers with an HTTP error gives no SysError. The result of
  // OpenURL is dropped, so the caller still gets the first error and the command ends with 1.
  if (r.err) {
    // Someone who may not read the key can still pair from the local page.
    if (base::As<base::SysError>(r.err)) (void)platform::OpenURL(fmt::format("https://localhost:{}/", port));
    return r.err;
  }
  std::string lang = i18n::SystemLang();
  // An "until" that is not an integer reads as 0, so the clock then shows the local time of the
  // epoch instead of failing.
  Line(io, i18n::T(lang, "cli.pair_open", LocalClock(ReplyObject::Parse(r.body).Int("until"))));
  // Follows the request and not the reply: the line appears when the caller asked for a reset and
  // the call succeeded.
  if (reset) Line(io, i18n::T(lang, "cli.devices_revoked"));
  return {};
}

base::Error CmdStatus(Console& io, const std::string& data_dir, int port, const AdminLimits& limits) {
  AdminReply r = AdminCall(data_dir, port, "GET", "/v1/admin/status", std::nullopt, limits);
  if (r.err) return r.err;
  Line(io, ReplyObject::Parse(r.body).Text("line"));
  // The reply names its how-to texts by key; a person reads the words.
  std::string lang = i18n::SystemLang();
  // The whole reply is printed after the summary line, with its keys sorted. Values under "how"
  // are replaced only if they begin with "autostart.how."; a plain sentence such as "Update it."
  // passes unchanged. A reply that is not JSON prints as "null".
  Line(io, IndentSorted(WithTexts(r.body, "how", [&lang](const std::string& key) {
         return key.starts_with("autostart.how.") ? help::AutostartHow(lang, key) : key;
       })));
  return {};
}

// The method carries the choice: GET reads the present code and POST renews it, on the same path
// and without a body. A field the reply lacks prints as an empty line, so the output stays at two
// lines.
base::Error CmdWebCode(Console& io, const std::string& data_dir, int port, bool renew, const AdminLimits& limits) {
  AdminReply r = AdminCall(data_dir, port, renew ? "POST" : "GET", "/v1/admin/web-code", std::nullopt, limits);
  if (r.err) return r.err;
  ReplyObject reply = ReplyObject::Parse(r.body);
  Line(io, reply.Text("url"));
  Line(io, reply.Text("code"));
  return {};
}

base::Error CmdStopRecording(Console& io, const std::string& data_dir, int port, std::string_view id_or_prefix,
                             const AdminLimits& limits) {
  // Trimmed first, then escaped, so outer spaces vanish while inner ones become %20. A slash
  // becomes %2F, which keeps the id within one path segment: " ab/c " ends up as "ab%2Fc".
  std::string path =
      fmt::format("/v1/admin/recordings/{}/stop", base::EscapePathSegment(base::TrimSpace(id_or_prefix)));
  AdminReply r = AdminCall(data_dir, port, "POST", path, std::nullopt, limits);
  if (r.err) return r.err;
  ReplyObject reply = ReplyObject::Parse(r.body);
  Line(io, fmt::format("{}  {}  {} ({})", reply.Text("result"), reply.Text("id"), reply.Text("title"),
                       reply.Text("state")));
  return {};
}

base::Error CmdUpdate(Console& io, const std::string& data_dir, int port, bool apply, const AdminLimits& limits) {
  std::string lang = i18n::SystemLang();
  AdminReply r =
      AdminCall(data_dir, port, "POST", apply ? "/v1/admin/update" : "/v1/admin/update/check", std::nullopt, limits);
  // The body is still read although the call failed, because the server's error reply names its
  // reason in "code". A running recording adds a line in the user's language; the error is
  // returned in either case, and an update to be applied does not turn to the feed.
  if (r.err && apply) {
    if (ReplyObject::Parse(r.body).Text("code") == "update_busy_recording") Line(io, i18n::T(lang, "cli.update_busy"));
    return r.err;
  }
  // Whatever made the check fail, from an unreadable key to an HTTP error, the feed is asked
  // instead, and its outcome becomes that of the command.
  if (r.err) return CheckFeed(io, lang);
  ReplyObject status = ReplyObject::Parse(r.body);
  std::string current = status.Text("current"), available = status.Text("available");
  // The order of the branches matters. A version on offer is reported even if the reply also
  // carries an error; the error decides the outcome only when nothing is on offer, and "up to
  // date" needs both to be empty.
  if (apply) {
    Line(io, i18n::T(lang, "cli.update_started", available));
  } else if (!available.empty()) {
    Line(io, i18n::T(lang, "cli.update_available", available, current));
    // The instructions are for a server that cannot update itself; with canApply set they are left
    // out.
    if (std::string how = status.Text("how"); !status.Bool("canApply") && !how.empty()) Line(io, how);
  } else if (std::string error = status.Text("error"); !error.empty()) {
    // A check that failed found nothing: that is no news, and no "up to
    // date" either.
    return base::Errorf("Luram Server {} could not check for updates: {}", current, error);
  } else {
    Line(io, i18n::T(lang, "cli.update_uptodate", current));
  }
  // Gets here with an error only after an update was started or found. It is then a note in
  // parentheses, and the command still succeeds.
  if (std::string error = status.Text("error"); !error.empty()) Line(io, "(" + error + ")");
  return {};
}

namespace {

// A start-up hook's failure as the user reads it. Without the rights: the
// command to run with them, and the error. Where start-up is managed
// outside the server: the platform's own instructions, which are the
// answer, or the error where it gives none.
base::Error Refused(Console& io, const std::string& lang, const base::Error& err, const std::string& command,
                    const platform::AutostartState& state) {
  // Any failure other than ErrStartupManaged is taken as a lack of rights: the advice goes to err
  // and the error is returned, so the status is 1. With managed start-up, printed instructions
  // count as the answer and the status is 0.
  if (!base::Is(err, platform::ErrStartupManaged())) {
    io.err << i18n::T(lang, "cli.need_admin", ElevatedCommand(command)) << "\n";
    return err;
  }
  std::string how = help::AutostartHow(lang, state.how);
  if (how.empty()) return err;
  Line(io, how);
  return {};
}

}  // namespace

base::Error CmdAutostart(Console& io, const std::vector<std::string>& args) {
  std::string lang = i18n::SystemLang();
  // Read before anything is changed, since both the plain query and the instructions in Refused
  // use it.
  platform::AutostartState state = platform::Autostart();
  if (args.empty()) {
    Line(io, i18n::T(lang, state.enabled ? "cli.autostart_is_on" : "cli.autostart_is_off"));
    // Instructions only where this process cannot change it itself.
    if (std::string how = help::AutostartHow(lang, state.how); !how.empty() && !state.supported) Line(io, how);
    return {};
  }
  static constexpr std::array<std::string_view, 5> kOn = {"on", "1", "yes", "true", "enable"};
  static constexpr std::array<std::string_view, 5> kOff = {"off", "0", "no", "false", "disable"};
  // Lower case is for the comparison alone. The command shown after a refusal repeats args[0] as
  // typed, so "DISABLE" matches and is shown as "DISABLE". Words after the first are ignored.
  std::string word = base::Lower(args[0]);
  // Has no value yet: the first two branches set it and the third returns, so it is set by the
  // time SetAutostart reads it. A new branch has to do one or the other.
  bool on;
  if (std::find(kOn.begin(), kOn.end(), word) != kOn.end()) {
    on = true;
  } else if (std::find(kOff.begin(), kOff.end(), word) != kOff.end()) {
    on = false;
  } else {
    return base::Errorf("usage: luram-server autostart [on|off]");
  }
  if (base::Error err = platform::SetAutostart(on)) {
    return Refused(io, lang, err, "luram-server autostart " + args[0], state);
  }
  if (on) {
    Line(io, i18n::T(lang, "cli.autostart_on"));
  } else {
    Line(io, i18n::T(lang, "cli.autostart_off", ElevatedCommand("luram-server start")));
  }
  return {};
}

base::Error CmdServiceControl(Console& io, bool start) {
  std::string lang = i18n::SystemLang();
  if (base::Error err = platform::ServiceControl(start)) {
    // The start-up state is asked for only after a failure, when its instructions are needed.
    return Refused(io, lang, err, start ? "luram-server start" : "luram-server stop", platform::Autostart());
  }
  Line(io, i18n::T(lang, start ? "cli.started" : "cli.stopped"));
  return {};
}

void CmdHello(Console& io, const std::string& uninstall_command) {
  std::string lang = i18n::SystemLang();
  platform::AutostartState state = platform::Autostart();
  // The welcome text already says what it is about: the bare command reads
  // better there than the whole sentence.
  std::string change =
      state.how == "autostart.how.linux" ? std::string(kLinuxAutostartCommand) : help::AutostartHow(lang, state.how);
  Line(io, i18n::T(lang, "cli.hello_installed"));
  Line(io, i18n::T(lang, "cli.hello_pair"));
  Line(io, i18n::T(lang, "cli.hello_ports"));
  // Both texts take the way to change the setting as their argument, so it is passed whether
  // autostart is on or off.
  Line(io, i18n::T(lang, state.enabled ? "cli.hello_autostart_on" : "cli.hello_autostart_off", change));
  if (!uninstall_command.empty()) Line(io, i18n::T(lang, "cli.hello_uninstall", uninstall_command));
}

std::string ConsoleDataDir(const platform::Getenv& env, const std::string& root) {
  // Trimmed before the test, so a variable of nothing but spaces counts as unset and the search
  // goes on to the installed unit.
  if (std::string v(base::TrimSpace(env("LURAM_DATA"))); !v.empty()) return v;
  // The installed service keeps its folder where its unit says, which is
  // not where a console happens to stand.
  if (std::string installed = platform::systemd::InstalledDataDir(root); !installed.empty()) return installed;
  return platform::DefaultDataDir();
}

// The defaults are worked out while the flags are registered, which is before parsing. The
// environment and the installed unit are therefore consulted even when --data or --port is given.
void AddClientFlags(FlagSet& fs, const platform::Getenv& env, const std::string& root) {
  fs.Text("data", ConsoleDataDir(env, root), "data directory");
  fs.Int("port", EnvInt(env, "LURAM_PORT", 47820), "HTTPS API port");
}

ClientFlags ReadClientFlags(const FlagSet& fs) { return {fs.GetText("data"), static_cast<int>(fs.GetInt("port"))}; }

std::optional<int> ParseFlags(Console& io, FlagSet& fs, const std::vector<std::string>& args,
                              std::initializer_list<PortFlag> ports, size_t max_args) {
  // Flags may follow positional arguments here, so "stop-recording abc --port 1" reads the port.
  // After "--" the rest is positional, even if it begins with a dash.
  base::Error err = fs.Parse(args, /*interspersed=*/true);
  // Checked ahead of the ports, so that -h gives the list and status 0 even if LURAM_PORT is out
  // of range.
  if (base::Is(err, ErrHelp())) {
    io.err << fs.Usage();
    return 0;
  }
  for (const PortFlag& p : ports) {
    // The first error is kept: neither a further port nor the argument count replaces it.
    if (err) break;
    if (auto v = PortValue(fs, p); !v) err = v.error();
  }
  // max_args is also the index of the first argument too many, so the message names that one. With
  // 0 allowed and {"extra"} left, it is "extra".
  if (!err && fs.Args().size() > max_args) err = ErrUnexpectedArgument(fs.Args()[max_args]);
  if (!err) return std::nullopt;
  io.err << err.Message() << "\n" << fs.Usage();
  return 2;
}

namespace {

int Exit(Console& io, const base::Error& err) {
  if (!err) return 0;
  io.err << "error: " << err.Message() << "\n";
  return 1;
}

// The size has to equal the number of names. A larger one would leave empty entries at the end,
// and IsConsoleCommand would then accept an empty name.
constexpr std::array<std::string_view, 11> kConsoleCommands = {"pair",   "status",    "web-code", "stop-recording",
                                                               "update", "autostart", "start",    "stop",
                                                               "hello",  "install",   "uninstall"};

}  // namespace

// Fits a flag set that registered all of install's flags. The casts to int lose nothing, because
// ParseFlags has already held both ports within range.
platform::InstallOptions InstallOptionsFrom(const FlagSet& fs, std::string executable) {
  platform::InstallOptions o;
  o.binary_path = std::move(executable);
  o.data_dir = fs.GetText("data");
  o.recordings_dir = fs.GetText("recordings");
  o.port = static_cast<int>(fs.GetInt("port"));
  o.udp_port = static_cast<int>(fs.GetInt("udp-port"));
  // Any other word keeps what the installation has.
  const std::string word = fs.GetText("autostart");
  // The result is optional: a boolean word gives true or false, and the flag's empty default gives
  // no value, which leaves the setting to the installer.
  o.autostart = ParseSwitch(base::TrimSpace(word));
  o.update = fs.GetSwitch("update");
  return o;
}

bool IsConsoleCommand(std::string_view name) {
  return std::find(kConsoleCommands.begin(), kConsoleCommands.end(), name) != kConsoleCommands.end();
}

int RunConsoleCommand(Console& io, const std::string& name, const std::vector<std::string>& args,
                      const platform::Getenv& env, const std::string& root) {
  // These commands leave before a flag set exists. Nothing is parsed for them, so a further word
  // after "start" is ignored and "-h" after "autostart" is just a word it does not know.
  if (name == "autostart") return Exit(io, CmdAutostart(io, args));
  if (name == "start" || name == "stop") return Exit(io, CmdServiceControl(io, name == "start"));

  FlagSet fs(name);
  if (name == "install") {
    // An empty default lets the installer tell "not given" from a folder, unlike the client
    // commands, whose default is a real path.
    fs.Text("data", "", "data directory");
    fs.Text("recordings", "", "recordings directory");
    fs.Int("port", 47820, "HTTPS API port");
    fs.Int("udp-port", 47823, "discovery UDP port");
    fs.Text("autostart", "", "start with the computer: true|false (default: keep, new install: true)");
    fs.Switch("update", "unattended self-update (keeps the user's tray running)");
    // 0 takes the default; the UDP port may be off, as serve allows.
    if (auto st = ParseFlags(io, fs, args, {{"port", 0}, {"udp-port", -1}})) return *st;
    return Exit(io, platform::Install(InstallOptionsFrom(fs, platform::OwnExecutable())));
  }
  if (name == "uninstall") {
    fs.Switch("purge", "also delete the database (recordings are kept)");
    if (auto st = ParseFlags(io, fs, args)) return *st;
    return Exit(io, platform::Uninstall(fs.GetSwitch("purge")));
  }
  if (name == "hello") {
    fs.Text("uninstall", "", "uninstall command shown to the user");
    if (auto st = ParseFlags(io, fs, args)) return *st;
    CmdHello(io, fs.GetText("uninstall"));
    return 0;
  }
  // Everything from here on talks to a running server and shares --data and --port. The flags of a
  // single command are added before the one ParseFlags call below.
  AddClientFlags(fs, env, root);
  if (name == "pair") fs.Switch("reset", "revoke every paired device and renew the pairing secret");
  if (name == "web-code") fs.Switch("new", "renew the access code");
  if (name == "update") {
    fs.Switch("apply", "install the latest version now");
    fs.Switch("unattended", "run by the systemd timer / path unit (honours autoUpdate)");
    fs.Switch("force", "do not wait for running recordings");
  }
  // stop-recording takes any number of arguments at this point, so that the exact count is checked
  // below and answered with its own usage line. The other commands refuse the first positional
  // argument here.
  if (auto st = ParseFlags(io, fs, args, {kClientPort}, name == "stop-recording" ? SIZE_MAX : 0)) return *st;
  ClientFlags c = ReadClientFlags(fs);

  if (name == "pair") return Exit(io, CmdPair(io, c.data, c.port, fs.GetSwitch("reset")));
  if (name == "status") return Exit(io, CmdStatus(io, c.data, c.port));
  if (name == "web-code") return Exit(io, CmdWebCode(io, c.data, c.port, fs.GetSwitch("new")));
  if (name == "update") return Exit(io, CmdUpdate(io, c.data, c.port, fs.GetSwitch("apply")));
  if (name == "stop-recording") {
    if (fs.Args().size() != 1) {
      io.err << "usage: luram-server stop-recording <id-or-prefix> [--data D] [--port N]\n";
      return 2;
    }
    return Exit(io, CmdStopRecording(io, c.data, c.port, fs.Args()[0]));
  }
  // A name that matched no branch ends here with status 1, provided its arguments passed the
  // client flags above.
  return Exit(io, base::Errorf("unknown console command {}", name));
}

}  // namespace luram::cli
