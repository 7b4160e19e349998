// The installer and uninstaller over a scripted Windows, with their file
// steps on real folders.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/platform/fake_windows_test.h"
#include "internal/platform/windows_shell.h"
#include "internal/platform/winpath.h"
#include "internal/testutil/tempdir.h"

namespace luram::platform::win {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts ProgramData, Program Files and a download folder in a temporary directory, so copies,
// folder creation and purges run on real files while services, processes, run values and time stay
// scripted. Tests change sys, env or launcher after construction and then call b, so the System
// built here has to read sys live and not hold a snapshot.
struct InstallRig : WindowsRig {
  std::unique_ptr<Bindings> b;
  std::string pd, pf, exe, installed;

  InstallRig() {
    pd = dir.Join("ProgramData");
    pf = dir.Join("Program Files");
    fs::create_directories(pd);
    fs::create_directories(pf);
    // The system's answers and the environment variables name the same folders here. A test that
    // must tell the two sources apart changes one of them, as
    // DestructiveStepsTakeTheSystemsFolders does.
    sys.program_data = pd;
    sys.program_files = pf;
    (*env.vars)["ProgramData"] = pd;
    (*env.vars)["ProgramW6432"] = pf;
    exe = dir.Join("Downloads/luram-server.exe");
    fs::create_directories(dir.Join("Downloads"));
    // The contents mark the source: reading "MZ new" at the installed path later proves that the
    // copy took place.
    testutil::WriteFile(exe, "MZ new");
    sys.executable = exe;
    installed = pf + "/Luram Server/luram-server.exe";
    // The separator is '/' so that the paths the bindings join work on the file system the tests
    // run on.
    b = std::make_unique<Bindings>(sys.MakeSystem(env, &launcher, &clock, '/'));
  }
  // With both folders empty the installer falls back to its defaults under ProgramData. The other
  // fields keep the values InstallOptions gives them.
  InstallOptions Options() {
    InstallOptions o;
    o.data_dir = "";
    o.recordings_dir = "";
    return o;
  }
  // Returns the firewall commands in the order they ran. 31 is the length of the prefix tested
  // for, so each entry begins at "delete rule" or "add rule"; the two must change together.
  std::vector<std::string> Netsh() {
    std::vector<std::string> out;
    for (const auto& l : launcher.Lines()) {
      if (l.starts_with("run netsh advfirewall firewall ")) out.push_back(l.substr(31));
    }
    return out;
  }
};

// The firewall commands one installation is expected to run, in order: four deletes, then the
// adds. The deletes come first so that installing again replaces the rules instead of piling up
// duplicates. Index 4 is the TCP add, which FirewallRulesFollowThePorts overwrites.
std::vector<std::string> DefaultRules(const std::string& exe, int udp = 47823) {
  std::vector<std::string> out = {
      "delete rule name=Luram Server (TCP 47820)", "delete rule name=Luram Server (UDP 47823)",
      "delete rule name=Luram Server (mDNS)", "delete rule name=Luram Server (UDP 47824 remote access)",
      "add rule name=Luram Server (TCP 47820) protocol=TCP localport=47820 dir=in action=allow profile=any "
      "remoteip=localsubnet program=" +
          exe + " enable=yes"};
  // A negative port drops only the add, giving seven commands instead of eight. The matching
  // delete stays, so a rule left by an earlier installation with UDP still goes away.
  if (udp >= 0) {
    out.push_back("add rule name=Luram Server (UDP 47823) protocol=UDP localport=" + std::to_string(udp) +
                  " dir=in action=allow profile=any remoteip=localsubnet program=" + exe + " enable=yes");
  }
  out.push_back(
      "add rule name=Luram Server (mDNS) protocol=UDP localport=5353 dir=in action=allow profile=any "
      "remoteip=localsubnet program=" +
      exe + " enable=yes");
  // This is the one rule open to remote addresses outside the local subnet.
  out.push_back(
      "add rule name=Luram Server (UDP 47824 remote access) protocol=UDP localport=47824 dir=in "
      "action=allow profile=any remoteip=any program=" +
      exe + " enable=yes");
  return out;
}

// The elevation check has to come before the first step of both operations: neither the service
// manager nor the launcher may see a single call.
TEST(InstallTest, WithoutElevationNothingIsTouched) {
  InstallRig rig;
  rig.sys.elevated = false;
  EXPECT_TRUE(base::Is(rig.b->Install(rig.Options()), ErrAdminRequired()));
  EXPECT_TRUE(base::Is(rig.b->Uninstall(true), ErrAdminRequired()));
  EXPECT_TRUE(rig.sys.calls.empty());
  EXPECT_TRUE(rig.launcher.Lines().empty());
  EXPECT_FALSE(fs::exists(rig.installed));
}

TEST(InstallTest, ANewInstallationIsLaidOutAndStarted) {
  InstallRig rig;
  // A base::Error is true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(rig.b->Install(rig.Options()));
  EXPECT_EQ(testutil::ReadFile(rig.installed), "MZ new");
  struct stat st {};
  ASSERT_EQ(::stat(rig.installed.c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const std::string data = rig.pd + "/Luram Server/data", rec = rig.pd + "/Luram Server/Recordings";
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(fs::is_directory(rec));

  const ServiceConfig& cfg = rig.sys.config;
  EXPECT_EQ(cfg.service_type, kServiceWin32OwnProcess);
  EXPECT_EQ(cfg.start_type, kServiceAutoStart);
  EXPECT_EQ(cfg.error_control, kServiceErrorNormal);
  EXPECT_EQ(cfg.display_name, "Luram Server");
  EXPECT_EQ(cfg.description, "Records TV for Luram Connect (iPhone, iPad, Apple TV, Mac).");
  EXPECT_EQ(cfg.service_start_name, "") << "a new service runs as the local system";
  // Each path is in quotes because "Program Files" and "Luram Server" contain spaces, where an
  // unquoted command line would be split.
  EXPECT_EQ(cfg.binary_path_name,
            "\"" + rig.installed + "\" serve --data \"" + data + "\" --recordings \"" + rec + "\"");
  // Looks for one entry only; AccessListLetsUsersStart compares the whole list.
  EXPECT_NE(rig.sys.access_list.find("(A;;CCLCSWRPLOCRRC;;;IU)"), std::string::npos);
  // The delays between recovery actions grow from 5 to 15 to 60 seconds.
  ASSERT_EQ(rig.sys.recovery.size(), 3u);
  EXPECT_EQ(rig.sys.recovery[0].delay_ms, 5000u);
  EXPECT_EQ(rig.sys.recovery[1].delay_ms, 15000u);
  EXPECT_EQ(rig.sys.recovery[2].delay_ms, 60000u);
  EXPECT_EQ(rig.Netsh(), DefaultRules(rig.installed));
  EXPECT_EQ(rig.sys.run_values["Luram Server"], "\"" + rig.installed + "\" tray");
  EXPECT_EQ(rig.sys.state, kServiceRunning);
  auto lines = rig.launcher.Lines();
  // Earlier processes of the program are ended before any other command runs. 4242 is the scripted
  // process's own ID: the installer carries the same image name and would otherwise end itself.
  EXPECT_EQ(lines.front(), "run taskkill /F /IM luram-server.exe /FI PID ne 4242");
  // The tray comes last, once the service and the firewall rules are in place.
  EXPECT_EQ(lines.back(), "start " + rig.installed + " tray");
  EXPECT_EQ(rig.launcher.calls.back().cmd.flags, 0x208u);
  // Every service manager handle the installation opened has been closed again.
  EXPECT_EQ(rig.sys.open_handles, 0);
}

// The tray learns of a folder or port only when it differs from the default. The value that starts
// it at logon and the tray started right now must carry the same arguments, or the tray would look
// for the server in another place after the next logon.
TEST(InstallTest, TheRunValueAndTheTrayFindAServerElsewhere) {
  enum class Data { kDefault, kDefaultSpelledOut, kOther };
  struct Case {
    const char* name;
    Data data;
    // Port 0 means not given, so like 47820 it adds no argument.
    int port;
    bool with_data, with_port;
  } cases[] = {
      {"defaults", Data::kDefault, 47820, false, false},
      {"the default folder given", Data::kDefaultSpelledOut, 0, false, false},
      {"another port", Data::kDefault, 8443, false, true},
      {"another folder", Data::kOther, 47820, true, false},
      {"both", Data::kOther, 9000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRig rig;
    InstallOptions o = rig.Options();
    o.port = c.port;
    // The doubled and trailing slashes spell the default folder differently. A plain string
    // comparison would take it for another folder and add --data.
    if (c.data == Data::kDefaultSpelledOut) o.data_dir = rig.pd + "//Luram Server/data/";
    if (c.data == Data::kOther) o.data_dir = rig.dir.Join("srv/luram data");
    // One list feeds both checks: joined and quoted for the run value, and element by element for
    // the process started at once. "srv/luram data" has a space, so the quoting makes a
    // difference.
    std::vector<std::string> want = {"tray"};
    if (c.with_data) want.insert(want.end(), {"--data", o.data_dir});
    if (c.with_port) want.insert(want.end(), {"--port", std::to_string(c.port)});
    ASSERT_FALSE(rig.b->Install(o));
    EXPECT_EQ(rig.sys.run_values["Luram Server"], "\"" + rig.installed + "\" " + QuoteArgs(want));
    std::vector<std::string> started = {rig.installed};
    started.insert(started.end(), want.begin(), want.end());
    EXPECT_EQ(rig.launcher.calls.back().cmd.argv, started);
  }
}

// The rule names keep the default port numbers while localport follows the options. With port 8443
// the rule is still named "Luram Server (TCP 47820)", so the next installation finds and deletes
// it whatever port was used before.
TEST(InstallTest, FirewallRulesFollowThePorts) {
  struct Case {
    int port, udp;
    std::string tcp_rule_port;
  } cases[] = {{8443, 47823, "8443"}, {47820, -1, "47820"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.udp);
    InstallRig rig;
    InstallOptions o = rig.Options();
    o.port = c.port;
    o.udp_port = c.udp;
    ASSERT_FALSE(rig.b->Install(o));
    auto rules = rig.Netsh();
    auto want = DefaultRules(rig.installed, c.udp);
    want[4] = "add rule name=Luram Server (TCP 47820) protocol=TCP localport=" + c.tcp_rule_port +
              " dir=in action=allow profile=any remoteip=localsubnet program=" + rig.installed + " enable=yes";
    EXPECT_EQ(rules, want);
    // -1 turns the UDP rule off and must never reach netsh as a port.
    for (const auto& r : rules) EXPECT_EQ(r.find("localport=-1"), std::string::npos) << r;
  }
}

// Installing over a running service stops it first. When a later step fails, the machine must not
// be left without a running server, so the error is returned only after the service has been
// started again.
TEST(InstallTest, AFailingFirewallStepRestartsTheEarlierService) {
  InstallRig rig;
  rig.sys.service_exists = true;
  rig.sys.state = kServiceRunning;
  rig.sys.config.start_type = kServiceAutoStart;
  rig.sys.config.service_start_name = ".\\luram";
  // The arguments are netsh, advfirewall, firewall and then the verb, so index 3 tells an add from
  // a delete. The deletes succeed and the first add fails, by which time the service is already
  // stopped. The size check covers shorter commands.
  rig.launcher.on_run = [](const Command& cmd) -> base::Result<Outcome> {
    if (cmd.argv.size() > 3 && cmd.argv[3] == "add")
      return Outcome{1, "  The requested operation requires elevation.\r\n"};
    return Outcome{};
  };
  base::Error err = rig.b->Install(rig.Options());
  // The message holds the command, the exit status and the command's output, with the leading
  // blanks and the line ending trimmed.
  EXPECT_EQ(err.Message(),
            "netsh add rule name=Luram Server (TCP 47820) protocol=TCP localport=47820 dir=in "
            "action=allow profile=any remoteip=localsubnet program=" +
                rig.installed + " enable=yes: exit status 1: The requested operation requires elevation.");
  EXPECT_EQ(rig.sys.calls.back(), "start") << "the earlier installation runs again";
  EXPECT_EQ(rig.sys.state, kServiceRunning);
  EXPECT_EQ(rig.sys.config.service_start_name, ".\\luram") << "an existing service keeps its account";
  EXPECT_EQ(rig.sys.open_handles, 0);
}

// An unset choice keeps the start type of an existing service and makes a new one automatic; an
// explicit choice wins in both situations. Without the unset state, an update would switch a
// service set to on demand back to automatic.
TEST(InstallTest, TheStartChoiceOverAnExistingService) {
  struct Case {
    const char* name;
    bool exists;
    uint32_t before;
    std::optional<bool> choice;
    uint32_t after;
  } cases[] = {
      {"unset over on demand keeps on demand", true, kServiceDemandStart, std::nullopt, kServiceDemandStart},
      {"unset over automatic", true, kServiceAutoStart, std::nullopt, kServiceAutoStart},
      {"unset, new service", false, 0, std::nullopt, kServiceAutoStart},
      {"on over on demand", true, kServiceDemandStart, true, kServiceAutoStart},
      {"off, new service", false, 0, false, kServiceDemandStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRig rig;
    rig.sys.service_exists = c.exists;
    // In the rows for a new service this is 0, which must not show through in the result.
    rig.sys.config.start_type = c.before;
    InstallOptions o = rig.Options();
    o.autostart = c.choice;
    ASSERT_FALSE(rig.b->Install(o));
    EXPECT_EQ(rig.sys.config.start_type, c.after);
  }
}

TEST(InstallTest, AnUnattendedUpdateLeavesTheTrayAlone) {
  InstallRig rig;
  // This is the local system's identifier: the update runs from the service side, without a
  // desktop user.
  rig.sys.sid = "S-1-5-18";
  InstallOptions o = rig.Options();
  o.update = true;
  ASSERT_FALSE(rig.b->Install(o));
  for (const auto& l : rig.launcher.Lines()) {
    EXPECT_FALSE(l.starts_with("run taskkill")) << l;
    EXPECT_FALSE(l.starts_with("start ")) << l;
  }
  // Nobody at the console: no tray either.
  InstallRig nobody;
  nobody.sys.console_session = kNoConsoleSession;
  ASSERT_FALSE(nobody.b->Install(nobody.Options()));
  // Looking at the last command is enough, since an installation that starts the tray does so at
  // the very end.
  EXPECT_FALSE(nobody.launcher.Lines().back().starts_with("start ")) << nobody.launcher.Lines().back();
}

// Covers the three ways a copy can differ from the plain one: a target that cannot be replaced, a
// source that is the target, and a source that is missing.
TEST(InstallTest, CopyMovesABusyTargetAsideAndSkipsItself) {
  InstallRig rig;
  // A folder in the target's place cannot be replaced, as a running program
  // cannot on Windows, but it can be moved aside.
  fs::create_directories(rig.installed + "/busy");
  ASSERT_FALSE(rig.b->CopyFileRetry(rig.exe, rig.installed));
  EXPECT_EQ(testutil::ReadFile(rig.installed), "MZ new");
  EXPECT_TRUE(fs::is_directory(rig.installed + ".old/busy"));
  // The single pause shows that the first attempt failed and the second succeeded.
  EXPECT_EQ(rig.clock.Sleeps(), std::vector<base::Duration>{500ms});
  // No temporary copy may stay beside the program.
  EXPECT_FALSE(fs::exists(rig.installed + ".new"));

  // From the installed program itself: nothing to copy.
  InstallRig self;
  fs::create_directories(self.pf + "/Luram Server");
  testutil::WriteFile(self.installed, "MZ installed");
  self.sys.executable = self.installed;
  // The whole installation has to succeed here, not just the copy, because running the installed
  // program again is a way to repair or reconfigure it.
  ASSERT_FALSE(self.b->Install(self.Options()));
  EXPECT_EQ(testutil::ReadFile(self.installed), "MZ installed");

  // A source that cannot be read: ten attempts, then the error.
  InstallRig missing;
  missing.sys.executable = missing.dir.Join("nope.exe");
  base::Error err = missing.b->Install(missing.Options());
  EXPECT_TRUE(err.Message().starts_with("copy to " + missing.installed + ": open ")) << err.Message();
  // No pause follows the tenth failure, since nothing is tried after it.
  EXPECT_EQ(missing.clock.Sleeps().size(), 1u + 9u) << "the kill pause and nine retry pauses";
}

// PurgeData works on the direct entries of the data folder. It spares the one that leads to the
// recordings, whole, and removes the others; the folder itself goes only when the recordings lie
// outside it.
TEST(PurgeDataTest, RemovesAllButTheWayToTheRecordings) {
  testutil::TempDir dir;
  const std::string data = dir.Join("data");
  // Clears the folder before filling it, so the second round does not depend on what the first
  // purge left.
  auto lay = [&] {
    fs::remove_all(data);
    for (const char* f : {"server.db", "secret.key", "logs/server.log", "media/rec/a/part-0000.ts", "media/other/x"}) {
      fs::create_directories(fs::path(data + "/" + f).parent_path());
      testutil::WriteFile(data + "/" + f, "x");
    }
  };
  lay();
  // The recordings are in data/media/rec, so the entry "media" is kept with all its contents,
  // while server.db, secret.key and logs go.
  ASSERT_FALSE(PurgeData(data, data + "/media/rec", '/'));
  EXPECT_TRUE(fs::exists(data + "/media/rec/a/part-0000.ts"));
  EXPECT_TRUE(fs::exists(data + "/media/other/x")) << "an entry on the way to the recordings stays whole";
  EXPECT_FALSE(fs::exists(data + "/server.db"));
  EXPECT_FALSE(fs::exists(data + "/logs"));

  lay();
  ASSERT_FALSE(PurgeData(data, dir.Join("Recordings"), '/'));
  EXPECT_FALSE(fs::exists(data));
  // A folder that does not exist counts as purged.
  EXPECT_FALSE(PurgeData(dir.Join("never-made"), dir.Join("never-made/rec"), '/'));

  // A file system root is refused in either spelling, as is an empty path, before anything is
  // removed.
  for (const char* root : {"", "/", "//"}) {
    EXPECT_EQ(PurgeData(root, "/rec", '/').Message(), "refusing to purge \"" + std::string(root) + "\"");
  }
  EXPECT_EQ(PurgeData("C:\\", "D:\\rec", '\\').Message(), "refusing to purge \"C:\\\\\"");
  // The top of a network share is refused in the same way as a drive root.
  EXPECT_TRUE(PurgeData("\\\\nas\\share", "D:\\rec", '\\'));
}

// A full uninstall with purge: the service, the run value, the data and the program folder go, and
// the recordings stay.
TEST(UninstallTest, DestructiveStepsTakeTheSystemsFolders) {
  InstallRig rig;
  // Variables any process may set point elsewhere; the uninstall ignores them.
  const std::string decoy = rig.dir.Join("decoy");
  fs::create_directories(decoy + "/Luram Server/data");
  testutil::WriteFile(decoy + "/Luram Server/data/keep", "x");
  (*rig.env.vars)["ProgramData"] = decoy;
  (*rig.env.vars)["ProgramW6432"] = decoy;
  (*rig.env.vars)["ProgramFiles"] = decoy;
  const std::string data = rig.pd + "/Luram Server/data", rec = rig.pd + "/Luram Server/Recordings";
  fs::create_directories(data + "/logs");
  fs::create_directories(rec + "/news");
  fs::create_directories(rig.pf + "/Luram Server");
  rig.sys.service_exists = true;
  rig.sys.state = kServiceRunning;
  rig.sys.run_values["Luram Server"] = "x";

  ASSERT_FALSE(rig.b->Uninstall(true));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(fs::exists(rec + "/news"));
  EXPECT_TRUE(fs::exists(decoy + "/Luram Server/data/keep"));
  EXPECT_FALSE(rig.sys.service_exists);
  EXPECT_TRUE(rig.sys.run_values.empty());
  // A running program cannot delete its own file on Windows, so the last step leaves the folder to
  // a separate cmd.exe. Four pings to the local host take about three seconds, which gives this
  // process time to exit.
  const FakeLauncher::Call& removal = rig.launcher.calls.back();
  const std::string text = "ping -n 4 127.0.0.1 >nul & rmdir /S /Q \"" + rig.pf + "/Luram Server\"";
  EXPECT_EQ(removal.cmd.argv, (std::vector<std::string>{"cmd.exe", "/C", text}));
  // cmd.exe parses its command line by its own rules. The usual argument quoting would escape the
  // quotes around the folder, so the line is handed over ready-made.
  EXPECT_EQ(removal.cmd.command_line, "cmd.exe /C " + text);
  EXPECT_EQ(removal.cmd.flags, 0x208u);
  EXPECT_EQ(rig.sys.open_handles, 0);
}

// The program folder becomes part of a cmd.exe line, where & separates commands and % expands
// variables. Such a name is refused instead of escaped, and without a known Program Files there is
// no folder to name at all.
TEST(UninstallTest, RefusesFoldersItCannotTrust) {
  struct Case {
    const char* name;
    std::string files_dir;  // "" = the system does not say
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"a command in the folder", "evil&calc", "refusing to remove \""},
           {"a variable in the folder", "a%x%b", "refusing to remove \""},
           {"Program Files unknown", "", "refusing to remove the program folder: Program Files is unknown"},
       }) {
    SCOPED_TRACE(c.name);
    InstallRig rig;
    if (c.files_dir.empty()) {
      rig.sys.program_files = std::nullopt;
    } else {
      rig.sys.program_files = rig.dir.Join(c.files_dir);
      // The folder exists, so the refusal comes from its name and not from a missing folder.
      fs::create_directories(*rig.sys.program_files + "/Luram Server");
    }
    // Without a purge, the data folder plays no part in the error.
    base::Error err = rig.b->Uninstall(false);
    EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
    for (const auto& l : rig.launcher.Lines()) EXPECT_FALSE(l.starts_with("start cmd.exe")) << l;
  }
  InstallRig unknown;
  // Program Files is known here, so the error can only come from the purge.
  unknown.sys.program_data = std::nullopt;
  EXPECT_EQ(unknown.b->Uninstall(true).Message(), "refusing to purge: the program data folder is unknown");
}

// Explorer gets a path only if it is absolute and an existing folder. Anything else returns an
// error and starts nothing, so "--help" cannot arrive as an option.
TEST(ShellTest, OpensOnlyExistingFoldersAndProtectsKeys) {
  InstallRig rig;
  testutil::WriteFile(rig.dir.Join("file"), "");
  struct Case {
    std::string path;
    bool opened;
  } cases[] = {
      {rig.dir.Path(), true},        {"relative/folder", false}, {rig.dir.Join("missing"), false},
      {rig.dir.Join("file"), false}, {"--help", false},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so the lines compared below belong to this path alone.
    rig.launcher.calls.clear();
    base::Error err = rig.b->OpenPath(c.path);
    EXPECT_EQ(!err, c.opened) << c.path;
    EXPECT_EQ(rig.launcher.Lines(),
              c.opened ? std::vector<std::string>{"start explorer.exe " + c.path} : std::vector<std::string>{})
        << c.path;
  }
  rig.launcher.calls.clear();
  ASSERT_FALSE(rig.b->OpenURL("https://localhost:47820/"));
  // The address is an argument of its own, with no command shell in between to interpret its
  // characters.
  EXPECT_EQ(rig.launcher.Lines(),
            std::vector<std::string>{"start rundll32.exe url.dll,FileProtocolHandler https://localhost:47820/"});

  // The file need not exist: the scripted system just records the access list it is given.
  ASSERT_FALSE(rig.b->ProtectPrivateFile("C:\\d\\secret.key.tmp"));
  ASSERT_EQ(rig.sys.file_acls.size(), 1u);
  EXPECT_EQ(rig.sys.file_acls[0].second, "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
}

}  // namespace
}  // namespace luram::platform::win
