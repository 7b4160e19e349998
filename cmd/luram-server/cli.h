// The process shell's pieces: the command-line flag syntax of every command
// (one or two dashes, "-name=value" or "-name value", switches standing
// alone or with "=true"/"=false", parsing stopping at the first argument
// that is not a flag), the integer environment overrides, the version line
// with its engine check, the command dispatcher and the serve command.
//
// Thread-safety: a FlagSet belongs to one task. Serve runs on the caller's
// task until its context ends; the other functions keep no state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/config.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/platform.h"

namespace luram::cli {

// "flag: help requested": "-h" or "-help" given and not defined.
const base::Error& ErrHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void Text(std::string name, std::string def, std::string help);
  void Int(std::string name, int64_t def, std::string help);
  void Switch(std::string name, std::string help);

  // Parses args; the positional arguments are what follows the flags, or
  // with interspersed every argument that is not a flag or a flag's value,
  // wherever it stands ("--" ends the flags either way). The error names
  // the flag ("flag provided but not defined: -x", "flag needs an argument:
  // -port", "invalid value \"x\" for flag -port: parse error", "bad flag
  // syntax: ---x") or is ErrHelp.
  base::Error Parse(const std::vector<std::string>& args, bool interspersed = false);

  std::string GetText(std::string_view name) const;
  int64_t GetInt(std::string_view name) const;
  bool GetSwitch(std::string_view name) const;
  // Whether the flag was given on the command line.
  bool IsSet(std::string_view name) const;
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of NAME:" and one entry per flag (name, help, default).
  std::string Usage() const;

 private:
  enum class Kind { kText, kInt, kSwitch };
  struct Flag {
    Kind kind;
    std::string help;
    std::string def;
    std::string value;
    bool set = false;
  };
  base::Error Set(const std::string& name, Flag& f, const std::string& value);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
};

// The variable trimmed and read as a base-10 integer with an optional sign;
// def when unset, empty or not an integer.
int64_t EnvInt(const platform::Getenv& env, std::string_view name, int64_t def);

// LURAM_INGRESS_ALLOW as the ingress allow-list: trimmed, then split at
// every "," (the items themselves are not trimmed); empty when blank.
std::vector<std::string> SplitIngressAllow(std::string_view value);

// The program's version: the build's own when it set one, else the release.
std::string Version();

// Whether the ingest engine is present: a start on an already ended context
// that returns (and is stopped and waited for at once) says so; a start
// that throws says it is not.
bool EngineReady();

// "VERSION PLATFORM OS/ARCH engine=ready|missing".
std::string VersionLine(bool engine_ready);

inline constexpr std::string_view kUsage =
    "usage: luram-server [serve|pair [--reset]|status|install [--autostart=bool]|uninstall [--purge]|autostart "
    "[on|off]|start|stop|stop-recording <id>|web-code [--new]|update [--apply]|tray|version]";

// A switch's words: "1", "t", "T", "true", "TRUE", "True" and their
// opposites "0", "f", "F", "false", "FALSE", "False"; nullopt for any other.
std::optional<bool> ParseSwitch(std::string_view word);

// serve's flag set; the integer defaults come from the environment.
FlagSet ServeFlags(const platform::Getenv& env);

// The kind of a port outside its range (0 to 65535, and -1 = off for all
// but the API port): "invalid value \"70000\" for flag -port: value out of
// range", or "... for LURAM_PORT: ..." when the value came from there; the
// client commands refuse theirs the same way.
const base::Error& ErrPortRange();

// An integer flag that holds a port: from min (-1 where -1 switches its
// listener off) to 65535. variable: the environment variable its default
// came from, "" for none.
struct PortFlag {
  std::string_view name;
  int64_t min = 0;
  std::string_view variable = {};
};
// The flag's value as a port, or the ErrPortRange error naming the flag (or
// the variable, when the value came from there).
base::Result<int> PortValue(const FlagSet& fs, const PortFlag& port);

// What serve makes of its arguments and environment.
struct ServeSetup {
  app::Config config;
  bool no_tray = false;
};

// "unexpected argument \"ARG\"": a command was given an argument it does
// not take.
base::Error ErrUnexpectedArgument(std::string_view arg);

// serve's arguments (a first "serve" dropped) and environment as the App's
// configuration: a flag given wins over its variable, which wins over the
// default. The error is the flag parser's (ErrHelp included), a port out
// of range (ErrPortRange) or an argument after the flags
// (ErrUnexpectedArgument); nothing is printed.
base::Result<ServeSetup> ServeConfig(std::vector<std::string> args, const platform::Getenv& env);

// The serve command: ServeConfig (its error printed with the flag list),
// New, Start (Shutdown without a deadline when it fails), then waits until
// ctx ends and shuts down within 10 s. A stop that arrives while the server
// is still starting ends it cleanly too, without an error. console: run from a console (the
// tray hook runs unless --no-tray).
base::Error Serve(const base::Context& ctx, std::vector<std::string> args, bool console,
                  const platform::Getenv& env = platform::ProcessEnvironment());

// What the dispatcher decided for the arguments after the program name.
struct Dispatch {
  enum class Action { kServe, kUsage, kVersion, kUnknown, kCommand } action;
  std::string command;            // kCommand, kUnknown: the name
  std::vector<std::string> args;  // kServe, kCommand: the command's arguments
};
Dispatch Decide(const std::vector<std::string>& args);

}  // namespace luram::cli
