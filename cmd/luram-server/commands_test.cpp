// The console commands run in-process against a pinned HTTPS test server
// on 127.0.0.1 that presents a certificate made by the server's own
// identity code: what goes over the wire, what the user reads, the exit
// statuses, and the start-up branches over fake platform hooks.
#include "cmd/luram-server/commands.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/luram-server/admin_client.h"
#include "cmd/luram-server/program_test.h"
#include "internal/base/sync.h"
#include "internal/base/syserr.h"
#include "internal/platform/open_url.h"
#include "internal/testutil/cleanup.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/scoped_env.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/test_ca.h"

namespace luram::cli {
namespace {

using namespace std::chrono_literals;
using testutil::HTTPServer;
using testutil::Reply;
using testutil::SeenRequest;

// Certificate and key are PEM texts, in this order. The option makes the test server speak TLS
// with the identity it is given, as the impostor below needs.
testutil::HTTPServerOptions TLS(const std::string& cert, const std::string& key) {
  testutil::HTTPServerOptions o;
  o.tls = std::make_pair(cert, key);
  return o;
}

// Each test gets its own data folder and its own server, so request counts start at zero and a
// changed key or certificate does not reach the next test.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on without its
    // server.
    ASSERT_TRUE(server);
    // The spaces and the newline are there on purpose: the header checks expect the bare
    // "the-admin-key", which shows that the file's content is trimmed.
    testutil::WriteFile(dir.Join("admin.key"), "  the-admin-key \n");
  }
  // The platform hooks are shared by the process. Putting them back here covers a test that
  // stopped early at an ASSERT after replacing one.
  void TearDown() override { platform::UsePortableDefaults(); }

  void Answer(Reply r) { server.Answer(std::move(r)); }
  std::vector<std::string> Client(std::vector<std::string> args) const {
    // The common flags go in front, so a row's own arguments follow them; a row that names --data
    // again still parses.
    args.insert(args.begin(), {"--data", dir.Path(), "--port", std::to_string(server->port())});
    return args;
  }
  // Calls the dispatcher in this process with the default environment and root, so variables set
  // by a ScopedEnv are seen. Both streams are captured, which lets a test check which one a line
  // went to.
  Ran Run(const std::string& name, const std::vector<std::string>& args) {
    std::ostringstream out, err;
    Console io{out, err};
    int st = RunConsoleCommand(io, name, args);
    return {st, out.str(), err.str()};
  }

  // The expected texts are English, whatever language the machine uses.
  testutil::ScopedEnv lang{"LURAM_LANG", "en"};
  // UTC+05:30, so that a local clock differs from UTC by a part of an hour.
  testutil::ScopedEnv tz{"TZ", "XYZ-05:30"};
  // Must stand before the server, which is built with this path. Members are destroyed in reverse
  // order, so the server is gone before its folder is removed.
  testutil::TempDir dir;
  PinnedServer server{dir.Path()};
};

constexpr const char* kPairLine = "Pairing open until %s: open Luram Connect on your iPhone, iPad, Apple TV or Mac.\n";
// Builds the expected line for a clock in the fixture's time zone, where the sign in TZ is
// reversed and "-05:30" means east of UTC. 1700000000 gives 03:43, and an "until" that cannot be
// read counts as 0 and gives 05:30.
std::string PairLine(const std::string& clock) {
  std::string s = kPairLine;
  // The 2 is the length of "%s". The text is not used as a printf format: its one mark is simply
  // replaced.
  s.replace(s.find("%s"), 2, clock);
  return s;
}

// Every row is one command, one canned reply and one request. It pins what goes over the wire as
// well as what is printed, so a changed path, method or body shows up even when the output stays
// the same.
TEST_F(ConsoleTest, CommandsOverThePinnedClient) {
  // 2 << 20 is 2097152 blanks, twice the 1 MiB at which a reply is cut. Behind a complete object
  // they push "garbage" past the cut, so the JSON still parses; inside a string they leave it
  // unclosed, and every field reads as empty.
  const std::string big_tail(2 << 20, ' ');
  struct Case {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    Reply reply;
    // What the server must have received, in the order method, target, body. The target is
    // compared in its escaped form.
    std::string method, target, body;
    int status;
    std::string out, err;
  };
  // Several rows write the reply's keys in other cases ("LINE", "Until", "URL") and are still
  // understood. A field of the wrong type reads as empty, as the numeric id in a stop-recording
  // row shows. Sorting puts capitals first, and the number 1.50 is printed as 1.5.
  const std::vector<Case> cases = {
      {"status: line, then every key sorted at every level",
       "status",
       {},
       JSONReply(200, R"({"line":"Luram Server — ready","b":{"z":1,"a":[true,null,"x\u0001\"",1.50]},"A":"é","e":{}})"),
       "GET",
       "/v1/admin/status",
       "",
       0,
       "Luram Server — ready\n{\n  \"A\": \"é\",\n  \"b\": {\n    \"a\": [\n      true,\n      null,\n      "
       "\"x\\u0001\\\"\",\n"
       "      1.5\n    ],\n    \"z\": 1\n  },\n  \"e\": {},\n  \"line\": \"Luram Server — ready\"\n}\n",
       ""},
      {"status: a how-to named by its key is shown in words",
       "status",
       {},
       JSONReply(200, R"({"line":"x","autostart":{"how":"autostart.how.linux"},"update":{"how":"Update it."}})"),
       "GET",
       "/v1/admin/status",
       "",
       0,
       "x\n{\n  \"autostart\": {\n    \"how\": \"On the computer, in a terminal: sudo luram-server autostart "
       "on|off\"\n  },\n  \"line\": \"x\",\n  \"update\": {\n    \"how\": \"Update it.\"\n  }\n}\n",
       ""},
      {"status: key in capitals",
       "status",
       {},
       JSONReply(200, R"({"LINE":"x"})"),
       "GET",
       "/v1/admin/status",
       "",
       0,
       "x\n{\n  \"LINE\": \"x\"\n}\n",
       ""},
      {"status: line of another type",
       "status",
       {},
       JSONReply(200, R"({"line":5})"),
       "GET",
       "/v1/admin/status",
       "",
       0,
       "\n{\n  \"line\": 5\n}\n",
       ""},
      {"status: not JSON",
       "status",
       {},
       JSONReply(200, "<html>oops</html>"),
       "GET",
       "/v1/admin/status",
       "",
       0,
       "\nnull\n",
       ""},
      {"pair: the window's end in local time",
       "pair",
       {},
       JSONReply(200, R"({"until":1700000000,"reset":false})"),
       "POST",
       "/v1/admin/pairing-window",
       R"({"reset":false})",
       0,
       PairLine("03:43"),
       ""},
      {"pair --reset",
       "pair",
       {"--reset"},
       JSONReply(200, R"({"Until":1700000000,"reset":true})"),
       "POST",
       "/v1/admin/pairing-window",
       R"({"reset":true})",
       0,
       PairLine("03:43") + "All devices were revoked.\n",
       ""},
      {"pair: until that is no integer is the zero time",
       "pair",
       {},
       JSONReply(200, R"({"until":"soon"})"),
       "POST",
       "/v1/admin/pairing-window",
       R"({"reset":false})",
       0,
       PairLine("05:30"),
       ""},
      {"web-code",
       "web-code",
       {},
       JSONReply(200, R"({"url":"https://192.168.1.5:47820/","code":"ABCD-EFGH"})"),
       "GET",
       "/v1/admin/web-code",
       "",
       0,
       "https://192.168.1.5:47820/\nABCD-EFGH\n",
       ""},
      {"web-code --new renews",
       "web-code",
       {"--new"},
       JSONReply(200, R"({"URL":"u","Code":"WXYZ-2345"})"),
       "POST",
       "/v1/admin/web-code",
       "",
       0,
       "u\nWXYZ-2345\n",
       ""},
      {"web-code: the reply past 1 MiB is dropped",
       "web-code",
       {},
       JSONReply(200, R"({"url":"u","code":"c"})" + big_tail + "garbage"),
       "GET",
       "/v1/admin/web-code",
       "",
       0,
       "u\nc\n",
       ""},
      {"web-code: a reply cut at 1 MiB prints empty fields",
       "web-code",
       {},
       JSONReply(200, R"({"url":")" + big_tail + R"("})"),
       "GET",
       "/v1/admin/web-code",
       "",
       0,
       "\n\n",
       ""},
      {"stop-recording: one escaped path segment of the trimmed id",
       "stop-recording",
       {" ab/c?d%e;f,g h\xC3\xA9 "},
       JSONReply(200, R"({"id":"abc123","title":"News","state":"stopped","result":"stopped"})"),
       "POST",
       "/v1/admin/recordings/ab%2Fc%3Fd%25e%3Bf%2Cg%20h%C3%A9/stop",
       "",
       0,
       "stopped  abc123  News (stopped)\n",
       ""},
      {"stop-recording: the characters that stay",
       "stop-recording",
       {"aZ9-_.~$&+:=@"},
       JSONReply(200, R"({"id":7,"title":"T","state":"cancelled","result":"cancelled"})"),
       "POST",
       "/v1/admin/recordings/aZ9-_.~$&+:=@/stop",
       "",
       0,
       "cancelled    T (cancelled)\n",
       ""},
      {"stop-recording: flags after the id are read",
       "stop-recording",
       {"abc", "--data", dir.Path()},
       JSONReply(200, R"({"id":"abc","title":"T","state":"stopped","result":"stopped"})"),
       "POST",
       "/v1/admin/recordings/abc/stop",
       "",
       0,
       "stopped  abc  T (stopped)\n",
       ""},
      {"stop-recording: no such id",
       "stop-recording",
       {"nosuch"},
       JSONReply(404, "{\"code\":\"not_found\",\"message\":\"no running or upcoming recording with this id\"}\n"),
       "POST",
       "/v1/admin/recordings/nosuch/stop",
       "",
       1,
       "",
       "error: HTTP 404: {\"code\":\"not_found\",\"message\":\"no running or upcoming recording with this id\"}\n"},
      {"update check: available, how, error",
       "update",
       {},
       JSONReply(
           200,
           R"({"current":"1.0.33","available":"1.0.34","canApply":false,"how":"Update the container.","error":"check: boom"})"),
       "POST",
       "/v1/admin/update/check",
       "",
       0,
       "Luram Server 1.0.34 is available (installed: 1.0.33).\nUpdate the container.\n(check: boom)\n",
       ""},
      {"update check: available and can apply",
       "update",
       {"--unattended", "--force"},
       JSONReply(200, R"({"current":"1.0.33","available":"1.0.34","canApply":true,"how":"unused"})"),
       "POST",
       "/v1/admin/update/check",
       "",
       0,
       "Luram Server 1.0.34 is available (installed: 1.0.33).\n",
       ""},
      {"update check: up to date",
       "update",
       {},
       JSONReply(200, R"({"current":"1.0.33","available":""})"),
       "POST",
       "/v1/admin/update/check",
       "",
       0,
       "Luram Server 1.0.33 is up to date.\n",
       ""},
      {"update --apply",
       "update",
       {"--apply"},
       JSONReply(200, R"({"current":"1.0.33","available":"1.0.34"})"),
       "POST",
       "/v1/admin/update",
       "",
       0,
       "Updating to 1.0.34: the server restarts in a moment.\n",
       ""},
      {"update --apply while a recording runs",
       "update",
       {"--apply"},
       JSONReply(409,
                 R"({"code":"update_busy_recording","message":"a recording is running or starts within 10 minutes"})"),
       "POST",
       "/v1/admin/update",
       "",
       1,
       "A recording is running or starts within 10 minutes: the update will wait.\n",
       "error: HTTP 409: {\"code\":\"update_busy_recording\",\"message\":\"a recording is running or starts within 10 "
       "minutes\"}\n"},
      {"update --apply refused otherwise",
       "update",
       {"--apply"},
       JSONReply(409, R"({"code":"update_none","message":"already up to date"})"),
       "POST",
       "/v1/admin/update",
       "",
       1,
       "",
       "error: HTTP 409: {\"code\":\"update_none\",\"message\":\"already up to date\"}\n"},
  };
  // The server's log keeps growing over the rows, so this index marks where the next request is
  // expected.
  size_t seen = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Answer(tc.reply);
    Ran r = Run(tc.command, Client(tc.args));
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.out, tc.out);
    EXPECT_EQ(r.err, tc.err);
    auto reqs = server->Requests();
    // Exactly one new entry for each row: a retry or an additional call would fail here. It is an
    // ASSERT because the next line reads that entry.
    ASSERT_EQ(reqs.size(), seen + 1);
    const SeenRequest& q = reqs[seen++];
    EXPECT_EQ(q.method, tc.method);
    EXPECT_EQ(q.target, tc.target);
    EXPECT_EQ(q.body, tc.body);
    // Host and the TLS server name are both "localhost", without the port, regardless of the port
    // the server listens on.
    EXPECT_EQ(q.Header("Host"), "localhost");
    EXPECT_EQ(q.Header("X-Luram-Admin"), "the-admin-key");
    // Sent with every request of the table, including a GET without a body.
    EXPECT_EQ(q.Header("Content-Type"), "application/json");
    EXPECT_EQ(q.sni, "localhost");
  }
}

// Without --data the console works the installed service's folder: the one
// its unit's serve uses (an override of "systemctl edit" included), unless
// LURAM_DATA names another; without a unit, the portable default.
TEST_F(ConsoleTest, TheDataFolderOfTheInstalledService) {
  // Stands for the root of the file system, where the unit is looked for. It is apart from the
  // fixture's folder, which holds the key and the certificate.
  testutil::TempDir root;
  // Makes an environment from the given map alone, so a LURAM_DATA set on the machine cannot
  // decide the outcome.
  auto env = [](std::map<std::string, std::string> vars) {
    return platform::Getenv([vars](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    });
  };
  EXPECT_EQ(ConsoleDataDir(env({}), root.Path()), "./data");

  // The unit as the package installs it.
  std::string unit = testutil::ReadFile(LURAM_SOURCE_DIR "/packaging/linux/luram-server.service.in");
  // Has to be an ASSERT: if the mark were gone, find would give npos and the replace below would
  // throw.
  ASSERT_NE(unit.find("@LURAM_BINARY@"), std::string::npos);
  // The 14 is the length of the mark "@LURAM_BINARY@", both @ signs included.
  unit.replace(unit.find("@LURAM_BINARY@"), 14, "/usr/local/bin/luram-server");
  std::filesystem::create_directories(root.Join("usr/local/lib/systemd/system"));
  testutil::WriteFile(root.Join("usr/local/lib/systemd/system/luram-server.service"), unit);
  // This folder comes from the packaged unit's own text, so a change of its --data has to be
  // followed here.
  EXPECT_EQ(ConsoleDataDir(env({}), root.Path()), "/var/lib/luram-server");
  // The variable is taken before the unit, without its outer spaces.
  EXPECT_EQ(ConsoleDataDir(env({{"LURAM_DATA", " /srv/luram "}}), root.Path()), "/srv/luram");

  // The owner moved the folder with an override; status then reaches the
  // server of that folder without --data.
  std::filesystem::create_directories(root.Join("etc/systemd/system/luram-server.service.d"));
  // ExecStart in a drop-in adds to the list of the unit, and the empty assignment clears it first,
  // as systemd requires for replacing a command. The lookup must therefore take the last command,
  // whose --data is the fixture's folder.
  testutil::WriteFile(
      root.Join("etc/systemd/system/luram-server.service.d/override.conf"),
      "[Service]\nExecStart=\nExecStart=/usr/local/bin/luram-server serve --data=" + dir.Path() + " --no-tray\n");
  EXPECT_EQ(ConsoleDataDir(env({}), root.Path()), dir.Path());
  Answer(JSONReply(200, R"({"line":"Den — ready"})"));
  std::ostringstream out, err;
  Console io{out, err};
  // Only the port is given. Status 0 shows that the key and certificate were found through the
  // override, since the folder in the unit itself has neither for this server.
  EXPECT_EQ(RunConsoleCommand(io, "status", {"--port", std::to_string(server->port())}, env({}), root.Path()), 0)
      << err.str();
  EXPECT_TRUE(out.str().starts_with("Den — ready\n")) << out.str();
}

TEST_F(ConsoleTest, NothingIsSentWithoutTheKeyAndThePinnedCertificate) {
  auto other = testutil::SelfSignedServer();
  // Answers 200 to anything, so the call would succeed if the certificate went unchecked. That
  // makes the empty request log at the end a real proof.
  HTTPServer impostor([](const SeenRequest&) { return JSONReply(200, "{}"); }, TLS(other.cert_pem, other.key_pem));
  const std::string key = dir.Join("admin.key"), cert = dir.Join("cert.pem");
  // Read before the rows start, since they remove or replace the file and each row needs it back.
  const std::string good_key = testutil::ReadFile(key);
  struct Case {
    std::string name;
    // Breaks one thing after the key and certificate were put right, so a row does not depend on
    // the one before it.
    std::function<void()> setup;
    // Null means that nothing listens: the call then goes to a port from FreePort.
    const HTTPServer* target;
    std::string error;  // the whole text, or its beginning when it ends in "..."
    // Whether the error carries a SysError. CmdPair opens the local page on that sign alone, so
    // only the two rows about the key file may have it.
    bool file_error;
  };
  const std::string server_port = std::to_string(server->port());
  const std::vector<Case> cases = {
      {"no key file", [&] { std::filesystem::remove(key); }, server.get(),
       "cannot read " + key + " (run as the service user / with sudo): open " + key + ": no such file or directory",
       true},
      {"a folder named admin.key",
       [&] {
         std::filesystem::remove(key);
         std::filesystem::create_directory(key);
       },
       server.get(), "cannot read " + key + " (run as the service user / with sudo): read " + key + ": is a directory",
       true},
      {"no cert.pem", [&] { std::filesystem::remove(cert); }, server.get(), "certificate not found", false},
      {"cert.pem that is not PEM", [&] { testutil::WriteFile(cert, "not a certificate\n"); }, server.get(),
       "certificate not found", false},
      // Something answers, but not this folder's server: said as such.
      {"cert.pem of another server", [&] { testutil::WriteFile(cert, other.cert_pem); }, server.get(),
       "the server on port " + server_port + " is not the one of the data folder " + dir.Path() +
           " (its certificate is not that folder's cert.pem): give the --data of the server on that port, or the "
           "--port of this folder's server",
       false},
      {"a server with another certificate of the same names", [] {}, &impostor,
       "the server on port " + std::to_string(impostor.port()) + " is not the one of the data folder ...", false},
      {"nothing on the port", [] {}, nullptr, "server not reachable on port ...", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // One row leaves a directory under the key's name, and a file cannot be written over it, so
    // the path is cleared first.
    std::filesystem::remove_all(key);
    testutil::WriteFile(key, good_key);
    testutil::WriteFile(cert, server.cert_pem());
    tc.setup();
    AdminReply r = AdminCall(dir.Path(), tc.target ? tc.target->port() : FreePort(), "GET", "/v1/admin/status");
    ASSERT_TRUE(r.err);
    if (tc.error.ends_with("...")) {
      EXPECT_TRUE(r.err.Message().starts_with(tc.error.substr(0, tc.error.size() - 3))) << r.err.Message();
    } else {
      EXPECT_EQ(r.err.Message(), tc.error);
    }
    EXPECT_EQ(base::As<base::SysError>(r.err) != nullptr, tc.file_error);
  }
  // Neither server saw a request in any row. As the key travels in a request header, it was not
  // sent to either of them.
  EXPECT_TRUE(server->Requests().empty());
  EXPECT_TRUE(impostor.Requests().empty()) << "the key never reaches another certificate";
}

// Covers the two ways a server can hang: no answer at all, and an answer that starts and then
// stops. The same limit has to end both.
TEST_F(ConsoleTest, OneTimeOutCoversTheWholeExchange) {
  base::Event release;
  // The stalled reply waits on release: its task is joined before release goes.
  testutil::Cleanup unblock([&] {
    // Closing comes before stopping: it wakes a handler that still waits on the event, so Stop
    // need not sit out the rest of its 5 seconds.
    release.Close();
    server->Stop();
  });
  Reply late = JSONReply(200, "{}");
  // The whole reply is held back for 5 seconds, far beyond the client's 300 ms.
  late.delay = 5s;
  Reply stalled;
  stalled.headers.emplace_back("Content-Type", "application/json");
  // Sends the beginning of a JSON object and then goes silent. A limit on connecting or on the
  // headers alone would be met here, so this reply shows that reading the body is covered too.
  stalled.stream = [&](const testutil::BodyWriter& write) {
    write(R"({"line":)");
    (void)release.Wait(base::Context(), 5s);
  };
  AdminLimits limits;
  limits.timeout = 300ms;
  for (const Reply& r : {late, stalled}) {
    Answer(r);
    auto t0 = std::chrono::steady_clock::now();
    AdminReply got = AdminCall(dir.Path(), server->port(), "GET", "/v1/admin/status", std::nullopt, limits);
    // The bound lies between the client's 300 ms and the server's 5 s: it leaves room for a slow
    // machine, yet waiting for the server would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    ASSERT_TRUE(got.err);
    // A timeout reads like a refused connection, even though a part of the reply had arrived.
    EXPECT_TRUE(got.err.Message().starts_with("server not reachable on port " + std::to_string(server->port()) + ": "))
        << got.err.Message();
  }
}

TEST_F(ConsoleTest, PairOpensTheLocalPageOnlyWhenTheKeyCannotBeRead) {
  std::vector<std::string> opened;
  // Replaces the process-wide hook with one that notes the address. TearDown puts the default
  // back.
  platform::OpenURL = [&](const std::string& url) {
    opened.push_back(url);
    return base::Errorf("no browser");  // ignored
  };
  std::filesystem::remove(dir.Join("admin.key"));
  Ran r = Run("pair", Client({}));
  // Opening the page does not count as success: the command still ends with 1 and reports the key
  // file.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: cannot read ")) << r.err;
  EXPECT_EQ(opened, std::vector<std::string>{"https://localhost:" + std::to_string(server->port()) + "/"});

  // A server that does not answer is no reason to open the page.
  testutil::WriteFile(dir.Join("admin.key"), "k\n");
  // Noted while the server still runs, and the flags are then written out, so that nothing has to
  // be asked of a stopped server.
  int port = server->port();
  server->Stop();
  r = Run("pair", {"--data", dir.Path(), "--port", std::to_string(port)});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: server not reachable on port " + std::to_string(port) + ": ")) << r.err;
  // Still the one page from the first half.
  EXPECT_EQ(opened.size(), 1u);
}

// The start-up hooks as a platform answers them, recording what they were
// asked.
struct FakeStartup {
  // Shares its name with the namespace. The types below still resolve, because a name in front of
  // "::" is looked up only among namespaces, types and templates.
  std::string platform = "linux";
  platform::AutostartState state;
  // An empty error means success. It is what the set and control hooks return, after noting the
  // call.
  base::Error set_result, control_result;
  std::vector<std::string> calls;

  // The hooks keep a pointer to this object and read its fields on each call, so fields set later
  // still count. The object must outlive them: the defaults have to be back before it goes out of
  // scope.
  void Install() {
    platform::PlatformName = [this] { return platform; };
    platform::Autostart = [this] { return state; };
    platform::SetAutostart = [this](bool on) {
      calls.push_back(on ? "SetAutostart(on)" : "SetAutostart(off)");
      return set_result;
    };
    platform::ServiceControl = [this](bool start) {
      calls.push_back(start ? "ServiceControl(start)" : "ServiceControl(stop)");
      return control_result;
    };
  }
};

// supported says whether this process can change start-up itself, enabled is the present setting,
// and how is the key of the instructions or "" for none.
platform::AutostartState State(bool supported, bool enabled, std::string how) {
  platform::AutostartState s;
  s.supported = supported;
  s.enabled = enabled;
  s.how = std::move(how);
  return s;
}

// Runs the start-up commands and hello on any platform by replacing the hooks. Each row pins the
// text, the stream it went to, the status and the exact hook calls.
TEST_F(ConsoleTest, StartUpCommandsOverThePlatformHooks) {
  const base::Error denied = base::Errorf("access denied");
  // The one error that Refused treats differently: with instructions it ends in status 0, without
  // them in status 1.
  const base::Error managed = platform::ErrStartupManaged();
  const auto linux_how = State(false, false, "autostart.how.linux");
  const auto windows_on = State(true, true, "autostart.how.windows");
  const std::string linux_text = "On the computer, in a terminal: sudo luram-server autostart on|off\n";
  // Written out again and not taken from the command code, where it is private, so a change of
  // that wording has to be made in both places.
  const std::string hint = " (Windows Terminal / PowerShell → Run as administrator)";
  const std::string hello =
      "Luram Server is installed and running.\n"
      "Pair it: open Luram Connect on your iPhone, iPad, Apple TV or Mac on the same network, then Settings › "
      "Recording › Recording server. Nothing to type.\n"
      "Ports: TCP 47820, UDP 47823 and 47824 (open them if a firewall is active on this computer; nothing to open "
      "on your router).\n";
  struct Case {
    std::string name;
    std::string platform;
    platform::AutostartState state;
    base::Error result;  // of SetAutostart or ServiceControl
    std::string command;
    std::vector<std::string> args;
    int status;
    std::string out, err;
    // Stays empty where nothing may be changed: for a plain query, for hello and for a word that
    // is neither on nor off.
    std::vector<std::string> calls;
  };
  // The refused rows show the word as typed, "DISABLE" in capitals, though it is matched in lower
  // case. Instructions follow the "off" line only if supported is false. The state of a row need
  // not suit its platform: the platform's name alone chooses between "sudo" and the Windows hint.
  const std::vector<Case> cases = {
      {"shown: on",
       "windows",
       windows_on,
       {},
       "autostart",
       {},
       0,
       "Luram Server starts automatically when the computer starts up.\n",
       "",
       {}},
      {"shown: off, with how where it cannot be changed here",
       "linux",
       linux_how,
       {},
       "autostart",
       {},
       0,
       "Luram Server does not start automatically when the computer starts up.\n" + linux_text,
       "",
       {}},
      {"shown: off, changeable here",
       "windows",
       State(true, false, "autostart.how.windows"),
       {},
       "autostart",
       {},
       0,
       "Luram Server does not start automatically when the computer starts up.\n",
       "",
       {}},
      {"ON in capitals",
       "windows",
       windows_on,
       {},
       "autostart",
       {"ON"},
       0,
       "Luram Server now starts automatically when the computer starts up.\n",
       "",
       {"SetAutostart(on)"}},
      {"Enable, and only the first word counts",
       "windows",
       windows_on,
       {},
       "autostart",
       {"Enable", "off"},
       0,
       "Luram Server now starts automatically when the computer starts up.\n",
       "",
       {"SetAutostart(on)"}},
      {"off on Windows",
       "windows",
       windows_on,
       {},
       "autostart",
       {"0"},
       0,
       "Luram Server no longer starts automatically when the computer starts up. Start it by hand with: "
       "luram-server start" +
           hint + "\n",
       "",
       {"SetAutostart(off)"}},
      {"off elsewhere",
       "linux",
       windows_on,
       {},
       "autostart",
       {"No"},
       0,
       "Luram Server no longer starts automatically when the computer starts up. Start it by hand with: sudo "
       "luram-server start\n",
       "",
       {"SetAutostart(off)"}},
      {"refused on Windows",
       "windows",
       windows_on,
       denied,
       "autostart",
       {"DISABLE"},
       1,
       "",
       "Administrator rights are needed: luram-server autostart DISABLE" + hint + "\nerror: access denied\n",
       {"SetAutostart(off)"}},
      {"refused elsewhere",
       "linux",
       windows_on,
       denied,
       "autostart",
       {"yes"},
       1,
       "",
       "Administrator rights are needed: sudo luram-server autostart yes\nerror: access denied\n",
       {"SetAutostart(on)"}},
      {"managed, with instructions",
       "linux",
       linux_how,
       managed,
       "autostart",
       {"true"},
       0,
       linux_text,
       "",
       {"SetAutostart(on)"}},
      {"managed, without instructions",
       "linux",
       State(false, false, ""),
       managed,
       "autostart",
       {"off"},
       1,
       "",
       "error: start-up is managed outside the server on this platform\n",
       {"SetAutostart(off)"}},
      {"a word outside the ten",
       "linux",
       linux_how,
       {},
       "autostart",
       {"maybe"},
       1,
       "",
       "error: usage: luram-server autostart [on|off]\n",
       {}},
      {"start",
       "windows",
       windows_on,
       {},
       "start",
       {"ignored"},
       0,
       "Luram Server is started.\n",
       "",
       {"ServiceControl(start)"}},
      {"stop", "windows", windows_on, {}, "stop", {}, 0, "Luram Server is stopped.\n", "", {"ServiceControl(stop)"}},
      {"stop refused elsewhere",
       "linux",
       linux_how,
       denied,
       "stop",
       {},
       1,
       "",
       "Administrator rights are needed: sudo luram-server stop\nerror: access denied\n",
       {"ServiceControl(stop)"}},
      {"start refused on Windows",
       "windows",
       windows_on,
       denied,
       "start",
       {},
       1,
       "",
       "Administrator rights are needed: luram-server start" + hint + "\nerror: access denied\n",
       {"ServiceControl(start)"}},
      {"start managed by the container",
       "docker",
       State(false, true, "autostart.how.docker"),
       managed,
       "start",
       {},
       0,
       "Set by the container’s restart policy (for example --restart unless-stopped).\n",
       "",
       {"ServiceControl(start)"}},
      {"stop managed without instructions",
       "linux",
       State(false, false, ""),
       managed,
       "stop",
       {},
       1,
       "",
       "error: start-up is managed outside the server on this platform\n",
       {"ServiceControl(stop)"}},
      {"hello: the bare Linux command",
       "linux",
       linux_how,
       {},
       "hello",
       {},
       0,
       hello + "It does not start automatically when the computer starts up. To change this: sudo luram-server "
               "autostart on|off\n",
       "",
       {}},
      {"hello with the uninstall command",
       "windows",
       windows_on,
       {},
       "hello",
       {"--uninstall", "luram-server uninstall"},
       0,
       hello + "It starts automatically when the computer starts up. To change this: On the PC: right-click the "
               "Luram Server icon next to the clock › Start automatically with Windows.\n"
               "Uninstall: luram-server uninstall (your recordings are kept)\n",
       "",
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeStartup fake;
    fake.platform = tc.platform;
    fake.state = tc.state;
    // One result serves both hooks, since a row's command asks at most one of them.
    fake.set_result = fake.control_result = tc.result;
    fake.Install();
    Ran r = Run(tc.command, tc.args);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.out, tc.out);
    EXPECT_EQ(r.err, tc.err);
    // Compares the whole list, so a call too many fails just as a missing one does.
    EXPECT_EQ(fake.calls, tc.calls);
    // Done before fake is destroyed at the end of the round, because the hooks still point to it.
    platform::UsePortableDefaults();
  }
  // None of these commands may contact the administrator interface, although a server was running
  // the whole time.
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(ConsoleTest, UpdateCheckAsksTheFeedWhenTheServerCannotAnswer) {
  // The feed's handler runs on the server's own task while the test changes the reply, so both
  // sides take this lock.
  std::mutex feed_mu;
  Reply feed_reply;
  HTTPServer feed([&](const SeenRequest& r) {
    std::scoped_lock lock(feed_mu);
    // Any other path gives 404, so a request to a wrong address shows up as a failed row.
    if (r.target != "/dl/latest/VERSION") return testutil::TextReply(404, "Not Found");
    return feed_reply;
  });
  // Points the update client at the local feed, so the test needs no network. It holds for the
  // whole test, the --apply part included.
  testutil::ScopedEnv base("LURAM_UPDATE_BASE", feed.URL("/"));
  struct Case {
    std::string name;
    Reply server, feed;
    int status;
    std::string out, err;
  };
  // The installed version in these texts is what Version() gives, so a new version number changes
  // the rows. 1.0.9 counts as older than 1.0.33, which holds for numbers and not for text, and a
  // leading "v" in the feed is accepted.
  const std::vector<Case> cases = {
      {"newer", JSONReply(500, "internal"), testutil::TextReply(200, "OK", "1.0.34\n"), 0,
       "Luram Server 1.0.34 is available (installed: 1.0.33).\n", ""},
      {"same", JSONReply(403, R"({"code":"forbidden"})"), testutil::TextReply(200, "OK", "v1.0.33"), 0,
       "Luram Server 1.0.33 is up to date.\n", ""},
      {"older", JSONReply(500, ""), testutil::TextReply(200, "OK", "1.0.9"), 0, "Luram Server 1.0.33 is up to date.\n",
       ""},
      {"not a version", JSONReply(500, ""), testutil::TextReply(200, "OK", "soon"), 1, "",
       "error: invalid published version \"soon\"\n"},
      {"feed missing", JSONReply(500, ""), testutil::TextReply(404, "Not Found"), 1, "",
       "error: GET dl/latest/VERSION: HTTP 404\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Answer(tc.server);
    {
      // The inner block lets go of the lock before the command runs. If it were still held, the
      // feed's handler could not answer, and the command would wait for its timeout.
      std::scoped_lock lock(feed_mu);
      feed_reply = tc.feed;
    }
    Ran r = Run("update", Client({}));
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.out, tc.out);
    EXPECT_EQ(r.err, tc.err);
  }
  // --apply never falls back.
  size_t asked = feed.Requests().size();
  Answer(JSONReply(500, "boom"));
  Ran r = Run("update", Client({"--apply"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: HTTP 500: boom\n");
  EXPECT_EQ(feed.Requests().size(), asked);
}

// Every row has to end before a request is sent, so the arguments mostly name no server. Errors
// give 2 and the list asked for with -h gives 0, and both go to err.
TEST_F(ConsoleTest, FlagAndUsageErrors) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    int status;
    // Only the beginning is compared: the flag list that follows contains defaults that depend on
    // the machine.
    std::string err_start;
  };
  for (const Case& tc : std::vector<Case>{
           {"stop-recording", {}, 2, "usage: luram-server stop-recording <id-or-prefix> [--data D] [--port N]\n"},
           {"stop-recording", {"a", "b"}, 2, "usage: luram-server stop-recording"},
           // Flags are read after the id too; what is left is the arguments.
           {"stop-recording", {"abc", "--port", "1", "def"}, 2, "usage: luram-server stop-recording"},
           // An argument that a command does not take is refused, not dropped.
           {"status", {"extra", "--data", "/nowhere"}, 2, "unexpected argument \"extra\"\nUsage of status:"},
           {"pair", {"--reset", "now"}, 2, "unexpected argument \"now\"\nUsage of pair:"},
           {"update", {"--apply", "--", "-x"}, 2, "unexpected argument \"-x\"\nUsage of update:"},
           {"uninstall", {"all"}, 2, "unexpected argument \"all\"\nUsage of uninstall:"},
           {"update", {"--bogus"}, 2, "flag provided but not defined: -bogus\nUsage of update:"},
           {"update", {"--port", "x"}, 2, "invalid value \"x\" for flag -port: parse error\n"},
           {"pair", {"-h"}, 0, "Usage of pair:"},
           {"update", {"-h"}, 0, "Usage of update:"},
           {"hello", {"--uninstall"}, 2, "flag needs an argument: -uninstall\n"},
           // A port out of range is refused as serve refuses it, not clamped.
           {"status",
            {"--port", "70000"},
            2,
            "invalid value \"70000\" for flag -port: value out of range\nUsage of status:"},
           {"pair", {"--port=-1"}, 2, "invalid value \"-1\" for flag -port: value out of range\n"},
           {"install", {"--port=-1"}, 2, "invalid value \"-1\" for flag -port: value out of range\nUsage of install:"},
           {"install", {"--udp-port", "65536"}, 2, "invalid value \"65536\" for flag -udp-port: value out of range\n"},
       }) {
    SCOPED_TRACE(tc.command);
    Ran r = Run(tc.command, tc.args);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_TRUE(r.err.starts_with(tc.err_start)) << r.err;
    // Nothing goes to out even for -h, so a script that reads the output does not take the flag
    // list for a result.
    EXPECT_EQ(r.out, "");
    if (tc.command == "update" && tc.status == 0) {
      EXPECT_NE(r.err.find("run by the systemd timer / path unit (honours autoUpdate)"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("do not wait for running recordings"), std::string::npos) << r.err;
    }
  }
  {
    // The variable lives for this block only. EnvInt takes 70000 as the default of --port, and the
    // range check in ParseFlags then refuses it under the variable's name, because no flag was
    // given.
    testutil::ScopedEnv port("LURAM_PORT", "70000");
    Ran r = Run("web-code", {"--data", dir.Path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("invalid value \"70000\" for LURAM_PORT: value out of range\n")) << r.err;
  }
  EXPECT_TRUE(server->Requests().empty());
}

// The hooks only note what they are given, so the test shows how flags become options without
// installing anything.
TEST_F(ConsoleTest, InstallAndUninstallHandTheirFlagsToTheHooks) {
  std::vector<platform::InstallOptions> installs;
  std::vector<bool> purges;
  platform::Install = [&](const platform::InstallOptions& o) {
    installs.push_back(o);
    return base::Error();
  };
  platform::Uninstall = [&](bool purge) {
    purges.push_back(purge);
    // Fails each time, so that both uninstall runs also show a hook's error becoming the "error: "
    // line and status 1.
    return base::Errorf("uninstall refused");
  };
  struct Case {
    std::vector<std::string> args;
    // Empty means that no choice is handed to the installer. "T", "0" and "False" are read as
    // booleans, but "fALSE" is not: certain spellings count, not every mix of capitals.
    std::optional<bool> autostart;
  } cases[] = {
      {{}, std::nullopt},
      {{"--autostart= true "}, true},
      {{"--autostart", "T"}, true},
      {{"--autostart=False"}, false},
      {{"--autostart=0"}, false},
      // A word that is no boolean keeps what the installation has.
      {{"--autostart=yes"}, std::nullopt},
      {{"--autostart=fALSE"}, std::nullopt},
  };
  char exe[4096];
  // readlink adds no terminating zero, so its result is the only measure of the length, and the
  // comparison below builds its string with it.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  for (const Case& c : cases) {
    // Leaves just the options of the current run, so the count of 1 also shows that the hook was
    // called once.
    installs.clear();
    ASSERT_EQ(Run("install", c.args).status, 0);
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].autostart, c.autostart) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(installs[0].binary_path, std::string(exe, static_cast<size_t>(n)));
    // The defaults of install's own flags. They are fixed numbers: unlike the client commands,
    // install does not take its default port from LURAM_PORT.
    EXPECT_EQ(installs[0].port, 47820);
    EXPECT_EQ(installs[0].udp_port, 47823);
    EXPECT_FALSE(installs[0].update);
  }
  installs.clear();
  // Paths in the Windows style must arrive unchanged on any platform. The port -1 is written with
  // "=" and is accepted for UDP, where it means off; the same value for --port is an error.
  ASSERT_EQ(
      Run("install", {"--data", "D:\\srv", "--recordings", "R:\\tv", "--port", "8443", "--udp-port=-1", "--update"})
          .status,
      0);
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].data_dir, "D:\\srv");
  EXPECT_EQ(installs[0].recordings_dir, "R:\\tv");
  EXPECT_EQ(installs[0].port, 8443);
  EXPECT_EQ(installs[0].udp_port, -1);
  EXPECT_TRUE(installs[0].update);

  Ran r = Run("uninstall", {"--purge"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: uninstall refused\n");
  EXPECT_EQ(Run("uninstall", {}).status, 1);
  // In the order of the two runs: --purge gives true, and without it the database is to be kept.
  EXPECT_EQ(purges, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace luram::cli
