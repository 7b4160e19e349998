// The console commands as the user runs them: the built program as a child
// process, its standard output, standard error and exit status, against the
// pinned HTTPS test server, a loopback release feed and a real serve. A
// recording xdg-open comes first in PATH; every run switches discovery,
// the relay, direct access and updates off.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/luram-server/admin_client.h"
#include "cmd/luram-server/program_test.h"
#include "internal/netx/tcp.h"
#include "internal/security/identity.h"
#include "internal/security/tokens.h"
#include "internal/store/store.h"
#include "internal/testutil/command.h"
#include "internal/testutil/fake_provider.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/ts_gen.h"
#include "internal/update/fake_feed_test.h"

namespace luram::cli {
namespace {

using namespace std::chrono_literals;
using testutil::HTTPServer;
using testutil::Reply;
using testutil::SeenRequest;

// Fixture for tests that run the built program as a child. Each test gets a fresh temporary
// directory holding the data folder, the output files and a fake xdg-open, plus a pinned server
// working on that same data folder. A test either scripts the pinned server's reply with Answer or
// passes the port of a serve it started itself.
class ChildConsoleTest : public ::testing::Test {
 protected:
  // The key text matters later: the command table expects it back in the X-Luram-Admin header of
  // the requests. If the pinned server did not come up, the assertion ends the test before any
  // child runs.
  void SetUp() override {
    ASSERT_TRUE(server);
    testutil::WriteFile(Data() + "/admin.key", "child-key\n");
    // Records each address it is asked to open, one per line.
    std::filesystem::create_directories(dir.Join("bin"));
    // The script appends with >>, so several calls leave several lines, and "$*" puts all
    // arguments of one call on one line. Without the execute bit set below it could not be started
    // from PATH.
    testutil::WriteFile(dir.Join("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + Opened() + "'\n");
    ::chmod(dir.Join("bin/xdg-open").c_str(), 0755);
  }

  std::string Data() const { return dir.Join("data"); }
  std::string Opened() const { return dir.Join("opened.txt"); }
  std::string ServeLog() const { return dir.Join("serve.log"); }
  // Whether a serve on port answers the administrator client within 20 s.
  bool Answers(int port) const {
    // A reply without an error ends the wait early. Callers must check the result before running
    // commands, or a slow start would look like a failing command.
    return WaitFor([&] { return !AdminCall(Data(), port, "GET", "/v1/info").err; }, 20s);
  }
  // Puts the command and the connection flags in front of the given arguments, so Client("pair",
  // {"--reset"}) becomes pair --data D --port N --reset. Port 0 stands for the pinned server; any
  // other value goes through unchanged.
  std::vector<std::string> Client(const std::string& command, std::vector<std::string> args, int port = 0) const {
    args.insert(args.begin(), {command, "--data", Data(), "--port", std::to_string(port ? port : server->port())});
    return args;
  }
  void Answer(Reply r) { server.Answer(std::move(r)); }
  // Runs one command to its end and returns its exit status with both output streams. The env list
  // is taken by value because the language, zone and PATH entries are added to it here.
  Ran Run(const std::vector<std::string>& args, const std::string& lang = "en", std::vector<std::string> env = {}) {
    std::string out = dir.Join("out.txt"), err = dir.Join("err.txt");
    // Both files are reused by every run in a test, so old text is removed first and cannot be
    // mistaken for this run's output.
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    const char* path = std::getenv("PATH");
    env.push_back("LURAM_LANG=" + lang);
    // POSIX zone strings count westwards, so -05:30 means 5 h 30 min ahead of UTC. A child that
    // printed UTC would be off by that much and fail the pairing time checks.
    env.push_back("TZ=XYZ-05:30");
    // The fallback covers an unset PATH, where getenv returns null and cannot be appended to a
    // string.
    env.push_back("PATH=" + dir.Join("bin") + ":" + (path ? path : "/usr/bin:/bin"));
    Program p(args, out, err, env);
    // The output files are read only after the child has exited; reading earlier could catch half
    // of the text.
    int st = p.Wait();
    return {st, testutil::ReadFile(out), testutil::ReadFile(err)};
  }

  testutil::TempDir dir;
  // Must stay below dir: members are initialised in declaration order and Data() uses dir.
  // Destruction runs the other way, so the server is gone before its folder is.
  PinnedServer server{Data()};
};

const std::string kHello =
    "Luram Server is installed and running.\n"
    "Pair it: open Luram Connect on your iPhone, iPad, Apple TV or Mac on the same network, then Settings › "
    "Recording › Recording server. Nothing to type.\n"
    "Ports: TCP 47820, UDP 47823 and 47824 (open them if a firewall is active on this computer; nothing to open on "
    "your router).\n"
    "It does not start automatically when the computer starts up. To change this: sudo luram-server autostart "
    "on|off\n";
// Expected from autostart on and off, start and stop alike; plain autostart prints a state line
// before it.
const std::string kLinuxHow = "On the computer, in a terminal: sudo luram-server autostart on|off\n";

TEST_F(ChildConsoleTest, CommandsAgainstThePinnedServer) {
  // Kept as one string because the error output must repeat the reply body byte for byte.
  const std::string busy =
      R"({"code":"update_busy_recording","message":"a recording is running or starts within 10 minutes"})";
  // One command line with the reply it meets and what it must print. An err ending in "..." is
  // compared only up to those dots; out is compared in full.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string lang;
    Reply reply;
    int status;
    std::string out, err;
  };
  // The status reply lists b before a, yet the output must have sorted keys, two-space indentation
  // and an unescaped ü. For pair, 1700000000 is 22:13:20 UTC, which is 03:43 in the child's zone.
  // Wrong usage of flags or a missing id exits with 2, other failures with 1. An update check that
  // carries an error still exits with 0 if it names an available version.
  const std::vector<Case> cases = {
      {"status", Client("status", {}), "en", JSONReply(200, R"({"line":"Home — ready","b":[1],"a":{"y":"ü","x":2}})"),
       0,
       "Home — ready\n{\n  \"a\": {\n    \"x\": 2,\n    \"y\": \"ü\"\n  },\n  \"b\": [\n    1\n  ],\n  \"line\": "
       "\"Home — ready\"\n}\n",
       ""},
      {"pair in local time", Client("pair", {"--reset"}), "en", JSONReply(200, R"({"until":1700000000,"reset":true})"),
       0,
       "Pairing open until 03:43: open Luram Connect on your iPhone, iPad, Apple TV or Mac.\nAll devices were "
       "revoked.\n",
       ""},
      {"web-code", Client("web-code", {"--new"}), "en",
       JSONReply(200, R"({"url":"https://10.0.0.2:47820/","code":"ABCD-2345"})"), 0,
       "https://10.0.0.2:47820/\nABCD-2345\n", ""},
      {"stop-recording of nothing", Client("stop-recording", {"nosuch"}), "en",
       JSONReply(404, R"({"code":"not_found","message":"no running or upcoming recording with this id"})"), 1, "",
       "error: HTTP 404: {\"code\":\"not_found\",\"message\":\"no running or upcoming recording with this id\"}\n"},
      {"update --apply while recording", Client("update", {"--apply"}), "en", JSONReply(409, busy), 1,
       "A recording is running or starts within 10 minutes: the update will wait.\n",
       "error: HTTP 409: " + busy + "\n"},
      {"update --apply while recording, in German", Client("update", {"--apply"}), "de", JSONReply(409, busy), 1,
       "Eine Aufnahme läuft oder beginnt innerhalb von 10 Minuten: Das Update wartet.\n",
       "error: HTTP 409: " + busy + "\n"},
      // A check that failed is no "up to date".
      {"update check", Client("update", {}), "en",
       JSONReply(200, R"({"current":"1.0.33","available":"","error":"check: offline"})"), 1, "",
       "error: Luram Server 1.0.33 could not check for updates: check: offline\n"},
      {"update check that found a version before it failed", Client("update", {}), "en",
       JSONReply(200, R"({"current":"1.0.33","available":"1.0.34","canApply":true,"error":"check: offline"})"), 0,
       "Luram Server 1.0.34 is available (installed: 1.0.33).\n(check: offline)\n", ""},
      {"hello", {"hello"}, "en", {}, 0, kHello, ""},
      {"hello --uninstall",
       {"hello", "--uninstall", "sudo apt remove luram-server"},
       "en",
       {},
       0,
       kHello + "Uninstall: sudo apt remove luram-server (your recordings are kept)\n",
       ""},
      {"autostart",
       {"autostart"},
       "en",
       {},
       0,
       "Luram Server does not start automatically when the computer starts up.\n" + kLinuxHow,
       ""},
      {"autostart on", {"autostart", "on"}, "en", {}, 0, kLinuxHow, ""},
      {"autostart off", {"autostart", "OFF"}, "en", {}, 0, kLinuxHow, ""},
      {"autostart with another word",
       {"autostart", "sometimes"},
       "en",
       {},
       1,
       "",
       "error: usage: luram-server autostart [on|off]\n"},
      {"start", {"start"}, "en", {}, 0, kLinuxHow, ""},
      {"stop", {"stop", "now"}, "en", {}, 0, kLinuxHow, ""},
      {"stop-recording without an id",
       Client("stop-recording", {}),
       "en",
       {},
       2,
       "",
       "usage: luram-server stop-recording <id-or-prefix> [--data D] [--port N]\n"},
      {"update flag error", {"update", "--soon"}, "en", {}, 2, "", "flag provided but not defined: -soon\n..."},
      {"install",
       {"install", "--autostart=false"},
       "en",
       {},
       1,
       "",
       "error: not available on this platform: install Luram Server with its package (see the README)\n"},
      {"uninstall",
       {"uninstall", "--purge"},
       "en",
       {},
       1,
       "",
       "error: not available on this platform: install Luram Server with its package (see the README)\n"},
      {"install flag error",
       {"install", "--port=x"},
       "en",
       {},
       2,
       "",
       "invalid value \"x\" for flag -port: parse error\n..."},
  };
  // The checks do not abort, so one failing case leaves the rest to run, and the trace gives the
  // name of the case that failed.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Set anew for each case, also for those that bring an empty reply, so no case meets the reply
    // of the one before it.
    Answer(tc.reply);
    Ran r = Run(tc.args, tc.lang);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.out, tc.out);
    if (tc.err.ends_with("...")) {
      EXPECT_TRUE(r.err.starts_with(tc.err.substr(0, tc.err.size() - 3))) << r.err;
    } else {
      EXPECT_EQ(r.err, tc.err);
    }
  }
  // The requests of the whole table are gathered here, so one look covers all client commands that
  // reached the server.
  for (const auto& q : server->Requests()) EXPECT_EQ(q.Header("X-Luram-Admin"), "child-key");
  // The fake xdg-open creates this file on its first call, so a missing file means no call has
  // been recorded.
  EXPECT_FALSE(std::filesystem::exists(Opened()));
}

// The failure must come from reading the key: the message names the path twice, once with the
// advice and once with the system's reason. The local page is opened all the same, with the port
// taken from the command line.
TEST_F(ChildConsoleTest, PairWithoutTheKeyOpensTheLocalPageAndFails) {
  const std::string key = Data() + "/admin.key";
  // CI runs as root, who can read any file: a folder is what cannot be read.
  std::filesystem::remove(key);
  std::filesystem::create_directory(key);
  Ran r = Run(Client("pair", {}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: cannot read " + key + " (run as the service user / with sudo): read " + key + ": is a directory\n");
  // The helper is not waited for: it may write after the command ended.
  EXPECT_TRUE(WaitFor([&] { return testutil::ReadFile(Opened()).ends_with("\n"); }, 2s));
  EXPECT_EQ(testutil::ReadFile(Opened()), "https://localhost:" + std::to_string(server->port()) + "/\n");
  // Without a key the command must give up before it contacts the server.
  EXPECT_TRUE(server->Requests().empty());
}

// With nothing listening on the port, a plain update check asks the feed itself, while --apply
// depends on the running server and must fail.
TEST_F(ChildConsoleTest, UpdateWhileTheServerIsStopped) {
  // A loopback feed whose files are signed with the build tree's test key.
  auto key = update::TestKey::FromFile(LURAM_TEST_RELEASE_KEY_FILE);
  update::TestKey fresh;
  // A freshly made key signs if the key file could not be loaded. That does no harm here, since
  // the test expects only VERSION to be fetched and no signature is read.
  const update::TestKey& signer = key ? *key : fresh;
  std::map<std::string, std::string> files;
  // The sha256sum layout: digest, two spaces, file name. The signature below covers this text
  // including its newline.
  std::string sums = update::Sha256Hex("setup") + "  luram-server-setup.exe\n";
  files["dl/latest/VERSION"] = "1.0.34\n";
  files["dl/1.0.34/SHA256SUMS"] = sums;
  files["dl/1.0.34/SHA256SUMS.sig"] = signer.Sign(sums) + "\n";
  files["dl/1.0.34/luram-server-setup.exe"] = "setup";
  // Request targets begin with a slash and the map keys do not, so "/dl/latest/VERSION" is looked
  // up as "dl/latest/VERSION". The handler refers to files, which therefore has to outlive the
  // feed.
  HTTPServer feed([&](const SeenRequest& r) {
    auto it = files.find(r.target.substr(1));
    return it == files.end() ? testutil::TextReply(404, "Not Found") : testutil::TextReply(200, "OK", it->second);
  });
  int stopped = FreePort();
  std::vector<std::string> env = {"LURAM_UPDATE_BASE=" + feed.URL("/")};

  Ran r = Run(Client("update", {}, stopped), "en", env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Luram Server 1.0.34 is available (installed: 1.0.33).\n");
  EXPECT_EQ(r.err, "");
  // An assertion, because the next lines index the first request. One request also shows that a
  // mere check downloads neither checksums nor setup.
  ASSERT_EQ(feed.Requests().size(), 1u);
  EXPECT_EQ(feed.Requests()[0].target, "/dl/latest/VERSION");
  EXPECT_TRUE(feed.Requests()[0].Header("User-Agent").starts_with("LuramServer/1.0.33 (linux; linux/"));

  r = Run(Client("update", {"--apply"}, stopped), "en", env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: server not reachable on port " + std::to_string(stopped) + ": ")) << r.err;
  EXPECT_EQ(feed.Requests().size(), 1u) << "--apply never asks the feed";
}

// The page's address on one line and an access code of the alphabet on the
// next.
bool IsWebCodeAnswer(const std::string& out) {
  size_t nl = out.find('\n');
  if (nl == std::string::npos) return false;
  std::string url = out.substr(0, nl), code = out.substr(nl + 1);
  if (!(url.starts_with("https://") || url.starts_with("http://")) || !url.ends_with("/")) return false;
  // Ten characters: four, a dash, four and the newline, as in "ABCD-2345\n". The length is tested
  // first, which keeps the two index reads within the string.
  if (code.size() != 10 || code[4] != '-' || code[9] != '\n') return false;
  // The newline goes first, then the dash, leaving eight characters such as "ABCD2345".
  code.erase(9).erase(4, 1);
  // The alphabet leaves out I, O, 0 and 1, so a code holding one of them is rejected.
  return code.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789") == std::string::npos;
}

TEST_F(ChildConsoleTest, WebCodeAgainstARunningServer) {
  int port = FreePort();
  Program serve(ServeArgs(Data(), dir.Join("rec"), port), ServeLog());
  ASSERT_TRUE(Answers(port)) << testutil::ReadFile(ServeLog());
  // The page's address and code; with --new another code.
  Ran r = Run(Client("web-code", {}, port));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(IsWebCodeAnswer(r.out)) << r.out;
  // Asking again without --new must give the same answer, otherwise the difference checked after
  // --new would prove nothing.
  EXPECT_EQ(Run(Client("web-code", {}, port)).out, r.out);
  Ran renewed = Run(Client("web-code", {"--new"}, port));
  EXPECT_EQ(renewed.status, 0) << renewed.err;
  EXPECT_TRUE(IsWebCodeAnswer(renewed.out)) << renewed.out;
  EXPECT_NE(renewed.out, r.out);
  // SIGTERM has to end serve in an orderly way with status 0; its log is shown if it does not.
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(), 0) << testutil::ReadFile(ServeLog());
}

// "HH:MM" of a Unix time at UTC+05:30, the zone of the child runs.
std::string ClockAt0530(int64_t t) {
  // The second modulo keeps the result between 0 and 86399 for negative times too, as % keeps the
  // sign in C++. For 1700000000 the sum leaves 13400 seconds, which prints as 03:43.
  int64_t day = ((t + 5 * 3600 + 30 * 60) % 86400 + 86400) % 86400;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(day / 3600), static_cast<int>(day % 3600 / 60));
  return buf;
}

TEST_F(ChildConsoleTest, CommandsAgainstARunningServer) {
  testutil::FakeProvider provider;
  cli::LoopingStream(provider, "/live/news.ts");
  // The plain token stays with the test for its calls as the device; the store is given only its
  // hash.
  const std::string device_token = security::NewToken();
  std::string id = cli::ScheduleInStore(Data(), provider, "/live/news.ts", "News", "Evening News", -5);
  ASSERT_FALSE(id.empty());
  {
    // The recording and the device are written before serve starts, and this block closes the
    // store again so that the test no longer holds it open by then.
    auto st = store::Store::Open(Data());
    ASSERT_TRUE(st) << st.error().Message();
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    store::Device d;
    d.id = "phone";
    d.name = "Phone";
    d.platform = "iOS";
    d.paired_at = now;
    ASSERT_FALSE((*st)->UpsertDevice(base::Context(), d, security::HashToken(device_token)));
    (void)(*st)->Close();
  }

  int port = FreePort();
  Program serve(ServeArgs(Data(), dir.Join("rec"), port), ServeLog());
  ASSERT_TRUE(Answers(port)) << testutil::ReadFile(ServeLog());
  // The device's own view of the server, with its token.
  auto device_get = [&](const std::string& path) {
    return PinnedCall(Data(), port, "GET", path, "", device_token).first;
  };
  // Shows that the token works before the reset. Without this, the 401 expected later could have
  // another cause.
  ASSERT_EQ(device_get("/v1/devices"), 200);

  // status: its line, then JSON as Python writes the same data.
  Ran r = Run(Client("status", {}, port));
  ASSERT_EQ(r.status, 0) << r.err;
  size_t nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string doc = r.out.substr(nl + 1);
  ASSERT_TRUE(doc.ends_with("}\n")) << r.out;
  // Drops the final newline, since json.dumps writes none and the script compares the text
  // exactly.
  testutil::WriteFile(dir.Join("status.json"), doc.substr(0, doc.size() - 1));
  // The script parses the document, writes it again and demands identical text, then prints the
  // line field without a newline for the comparison below. It sits in single quotes for the shell,
  // so the Python code may use double quotes only.
  auto py = testutil::RunCommand(
      "python3 -c 'import json,sys\ns=open(sys.argv[1],encoding=\"utf-8\").read()\nd=json.loads(s)\n"
      "assert json.dumps(d,indent=2,sort_keys=True,ensure_ascii=False)==s, \"not as python writes it\"\n"
      "sys.stdout.write(d[\"line\"])' " +
      dir.Join("status.json"));
  ASSERT_EQ(py.status, 0) << py.output << "\n" << r.out;
  EXPECT_EQ(r.out.substr(0, nl), py.output);

  // pair --reset: the window's end in local time, and the old token is out.
  r = Run(Client("pair", {"--reset"}, port));
  ASSERT_EQ(r.status, 0) << r.err;
  AdminReply info = AdminCall(Data(), port, "GET", "/v1/info");
  ASSERT_FALSE(info.err);
  // A missing field gives 0, which the next assertion reports together with the body.
  auto until = nlohmann::json::parse(info.body).value("pairingUntil", int64_t{0});
  ASSERT_GT(until, 0) << info.body;
  EXPECT_EQ(r.out, "Pairing open until " + ClockAt0530(until) +
                       ": open Luram Connect on your iPhone, iPad, Apple TV or Mac.\nAll devices were revoked.\n");
  // The same call that returned 200 before the reset must now be refused.
  EXPECT_EQ(device_get("/v1/devices"), 401);

  // stop-recording by the first 6 characters of a running recording's id.
  // Running once its first part file grows.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& [path, size] : PartFiles(dir.Join("rec"))) {
          if (size > 0) return true;
        }
        return false;
      },
      20s))
      << testutil::ReadFile(ServeLog());
  r = Run(Client("stop-recording", {id.substr(0, 6)}, port));
  EXPECT_EQ(r.status, 0) << r.err;
  // The command was given a prefix but must print the full id. What stands between the parentheses
  // is left open.
  EXPECT_TRUE(r.out.starts_with("stopped  " + id + "  Evening News (") && r.out.ends_with(")\n")) << r.out;
  r = Run(Client("stop-recording", {"nosuch"}, port));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: HTTP 404: ")) << r.err;

  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(), 0) << testutil::ReadFile(ServeLog());
}

}  // namespace
}  // namespace luram::cli
