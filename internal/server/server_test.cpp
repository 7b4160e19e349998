// The server object on a real store in a temporary folder, with its API on
// loopback: the order of construction, start and shutdown, the admin key,
// the listeners, the status and probe loops, the settings and the two
// routes, the state snapshot.
#include "internal/server/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "internal/api/fs_routes.h"
#include "internal/app/api_error.h"
#include "internal/discovery/discovery.h"
#include "internal/events/hub.h"
#include "internal/httpx/client.h"
#include "internal/logx/logx.h"
#include "internal/netx/tcp.h"
#include "internal/platform/platform.h"
#include "internal/server/app_fixture_test.h"
#include "internal/server/app_testing.h"
#include "internal/store/folder_lock.h"
#include "internal/store/store.h"
#include "internal/testutil/cleanup.h"
#include "internal/testutil/event_log.h"
#include "internal/testutil/http_server.h"
#include "internal/testutil/netns.h"
#include "internal/testutil/tempdir.h"
#include "internal/update/feed.h"
#include "internal/update/updater.h"

namespace luram::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Gives the permission bits of a path, or 0 when stat fails. A missing file therefore fails a
// comparison such as == 0600u like a file with the wrong mode does, with no separate error to
// handle.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The first column of the first row that sql reads from the database file,
// read beside the App ("" for NULL).
std::string ReadOne(const std::string& db, const char* sql) {
  sqlite3* c = nullptr;
  std::string value = "<unreadable>";
  // Read-only and without the create flag: looking at a database that does not exist yet must not
  // make the file, since the lock step checks that it is still absent.
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, sql, -1, &st, nullptr) == SQLITE_OK) {
      if (sqlite3_step(st) != SQLITE_ROW) {
        value = "<none>";
      } else if (const unsigned char* text = sqlite3_column_text(st, 0)) {
        value = reinterpret_cast<const char*>(text);
      } else {
        value.clear();
      }
    }
    // The statement has to be finalized before the connection is closed, because sqlite3_close
    // refuses while statements are open. After a failed prepare st is still null, which finalize
    // accepts.
    sqlite3_finalize(st);
  }
  // Outside the if on purpose: SQLite usually hands out a connection object even when opening
  // fails, and that object must be closed too.
  sqlite3_close(c);
  return value;
}

// The name in the server row of the database file, read beside the App.
std::string ServerName(const std::string& db) { return ReadOne(db, "SELECT name FROM server WHERE id = 1"); }

// Whether a thread of this process carries the task name (cut to the 15
// characters a thread name holds).
bool TaskRuns(std::string_view name) {
  // Linux keeps a thread name in 16 bytes including the ending zero. A longer task name shows up
  // cut in comm, so the wanted name is cut the same way before the comparison.
  const std::string want(name.substr(0, 15));
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string got;
    // A thread may end between the directory listing and the read of its comm file. The read then
    // fails and the entry is passed over.
    if (std::getline(comm, got) && got == want) return true;
  }
  return false;
}

// Whether the task runs within a short wait: a new task names itself once
// it has started.
bool TaskStarted(std::string_view name) {
  // Up to 400 looks with 5 ms between them, so roughly 2 s before the task counts as not started.
  for (int i = 0; i < 400; ++i) {
    if (TaskRuns(name)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A loopback port that nothing listens on (now).
int FreePort() {
  // Port 0 lets the kernel pick a free port. The listener is closed again before returning, so
  // that a later connection to the port is refused. A failed listen gives 0.
  auto ln = netx::ListenTCP("127.0.0.1", 0);
  if (!ln) return 0;
  const int port = (*ln)->LocalAddr().port;
  (*ln)->Close();
  return port;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether something accepts connections on the loopback port.
bool Accepting(int port) {
  // The 2 s limit keeps a port that neither accepts nor refuses from holding the test. A refused
  // connection comes back at once as a failed result, which turns into false.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 2s);
  auto c = netx::DialTCP(ctx, "127.0.0.1", port);
  cancel();
  return static_cast<bool>(c);
}

// Whether pred holds within 5 s.
template <typename Pred>
bool Eventually(Pred pred) {
  auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that became true during the final sleep still
  // counts.
  return pred();
}

// Each step of New, Start and Shutdown, in order, and what it did, looked at
// when its label comes: what is stored, what listens and which task runs. A
// label that marked no action, or an action moved away from its label,
// would show here. Direct access, the relay (to a port where nothing
// answers) and the ingress port are on, all on this machine.
TEST_F(AppTest, BuildsStartsAndStopsInOrder) {
  const std::string db = dir.Join("data/server.db");
  bool update_configured = false;
  const std::vector<std::string> tasks = {"serve-api",  "serve-ingress", "relay-link",  "relay-server", "web-announce",
                                          "rec-run",    "epg-run",       "change-loop", "probe-loop",   "account-probe",
                                          "teams-loop", "alert-loop",    "update-loop"};
  // Labels whose effect was absent are gathered here and compared once at the end, so a single run
  // reports all of them instead of stopping at the first.
  std::vector<std::string> missing;
  // Maps a trace label to the check that its action has taken effect. The checks run from inside
  // the trace hook, during Build, Start and Stop, so they see the server exactly as it is at that
  // label. They hold references to the test's locals and to app.
  std::map<std::string, std::function<bool()>> effect = {
      {"folders", [&] { return Mode(dir.Join("data")) == 0750u && Mode(dir.Join("rec")) == 0750u; }},
      {"lock", [&] { return Exists(dir.Join("data/server.lock")) && !Exists(db); }},
      {"store", [&] { return Exists(db); }},
      {"server row", [&] { return ServerName(db) == "Den"; }},
      {"identity", [&] { return Mode(dir.Join("data/key.pem")) == 0600u; }},
      {"admin key", [&] { return Mode(dir.Join("data/admin.key")) == 0640u; }},
      // The pairing manager seals a pairing secret into the row it finds
      // without one.
      {"pairing", [&] { return ReadOne(db, "SELECT length(pairing_secret_enc) FROM server WHERE id = 1") > "0"; }},
      {"updater", [&] { return update_configured; }},
      // The accounts' secrets are masked before boot logs about them.
      {"secrets", [&] { return logx::Mask("pw-a-secret").find("pw-a-secret") == std::string::npos; }},
      {"pairing window", [&] { return app->Pairing().IsOpen(); }},
      {"api", [&] { return app->APIAddr().port > 0 && Accepting(app->APIAddr().port) && TaskStarted("serve-api"); }},
      {"p2p", [&] { return app->RemoteAccess().P2P() != nullptr && !app->RemoteAccess().RelayStatus(); }},
      {"relay",
       [&] {
         // The relay's status and its three tasks must exist at this label, while the p2p check
         // above asks that there is no relay status yet. Together they pin direct access before
         // the relay.
         return app->RemoteAccess().RelayStatus() && TaskStarted("relay-link") && TaskStarted("relay-server") &&
                TaskStarted("web-announce");
       }},
      {"ingress",
       [&] {
         // The port must be bound, accept a connection and have its serving task. A bound socket
         // alone would accept connections in its backlog without anything serving them.
         return app->IngressAddr().port > 0 && Accepting(app->IngressAddr().port) && TaskStarted("serve-ingress");
       }},
      {"recorder loop", [&] { return TaskStarted("rec-run"); }},
      {"fetcher loop", [&] { return TaskStarted("epg-run"); }},
      {"change loop", [&] { return TaskStarted("change-loop"); }},
      {"probe loop", [&] { return TaskStarted("probe-loop") && TaskStarted("account-probe"); }},
      {"team loop", [&] { return TaskStarted("teams-loop"); }},
      {"alert loop", [&] { return TaskStarted("alert-loop"); }},
      {"updater loop", [&] { return TaskStarted("update-loop"); }},
      {"icloud cleanup",
       [&] {
         // Both leftovers, the setting and the file, are planted between Build and Start, so this
         // check has something to miss if the cleanup did not run before its label.
         return app->Store().Setting(base::Context(), "remote_cloudkit_sealed").empty() &&
                !Exists(dir.Join("data/remote-cloudkit.chain"));
       }},
      {"started", [&] { return log.Has("log", "[server] Luram Server 1.0.33 on 127.0.0.1:"); }},
      // The updater's loop runs on a task of the updater's own, which only
      // its Close joins: it may still be ending here.
      {"tasks joined",
       [&] {
         return std::none_of(tasks.begin(), tasks.end(),
                             [](const std::string& t) { return t != "update-loop" && TaskRuns(t); });
       }},
      {"updater closed", [&] { return !TaskRuns("update-loop"); }},
  };
  // Runs the check of a label if there is one. Labels without an entry, such as "config" or "hub",
  // are tested for their order only.
  auto check = [&](std::string_view step) {
    if (auto it = effect.find(std::string(step)); it != effect.end() && !it->second()) {
      missing.emplace_back(step);
    }
  };
  Options o = BaseOptions();
  // A copy of the fixture's hook, taken before the option is replaced. The new hook calls it
  // first, so the labels still reach the list that Trace() returns.
  auto record = o.trace;
  o.trace = [&](std::string_view step) {
    record(step);
    check(step);
  };
  // The update config hook serves as the sign that the updater is being made: it raises the flag
  // which the "updater" label looks at.
  o.update.config = [&](update::Config&) { update_configured = true; };
  env.erase("LURAM_P2P_DISABLE");
  env["LURAM_P2P_STUN"] = "off";
  // Binding to loopback keeps direct access on this machine, and with STUN off no outside server
  // is asked.
  o.remote.p2p_config = [](p2p::Config& c) {
    c.port = -1;
    c.bind_host = "127.0.0.1";
  };
  app::Config c = BaseConfig();
  c.p2p_port = 0;
  // The port was just closed by FreePort, so the relay's connection attempts fail. Its tasks run
  // all the same, which is what the relay label checks.
  c.relay_url = fmt::format("ws://127.0.0.1:{}", FreePort());
  c.ingress_port = apptest::QuietPort();
  Build(c, o);
  // The whole list is compared, so an added, missing or moved step fails. The lock comes before
  // the folders: the test with a second server on the same data folder relies on that, as its
  // recordings folder must not be made.
  EXPECT_EQ(Trace(), (std::vector<std::string>{"config", "lock", "folders", "store", "hub", "server row", "identity",
                                               "admin key", "pairing", "settings", "updater", "governor", "recorder",
                                               "fetcher", "teams", "state view", "web", "hooks"}));
  // Seeded after Build, which opens the store, and before Start, because the "secrets" label
  // expects the account's password to be masked by then.
  Seed({Acct("a", "m3u", 1, 0, 0)});
  // A base::Error is true when it holds a failure, so ASSERT_FALSE means the call succeeded. A
  // base::Result is the other way round and is checked with ASSERT_TRUE.
  ASSERT_FALSE(app->Store().SetSetting(base::Context(), "remote_cloudkit_sealed", "sealed"));
  testutil::WriteFile(dir.Join("data/remote-cloudkit.chain"), "chain");
  // Emptied so that the next comparison holds the labels of Start alone.
  ClearTrace();
  // With the variable gone the updater's loop may run, and the list below expects its label just
  // before "started".
  env.erase("LURAM_UPDATE_DISABLE");
  Start();
  EXPECT_EQ(Trace(), (std::vector<std::string>{"run context",  "secrets",       "icloud cleanup", "sealed loss",
                                               "move settled", "boot",          "pairing window", "api",
                                               "p2p",          "relay",         "ingress",        "lan web",
                                               "discovery",    "recorder loop", "fetcher loop",   "change loop",
                                               "probe loop",   "team loop",     "alert loop",     "updater loop",
                                               "started"}));
  EXPECT_TRUE(log.Has("log", "[server] web management: https://localhost:"));
  // The status loop runs: a change gives a status event.
  auto sub = app->Hub().Subscribe();
  app->Changed();
  bool status = false;
  // The delay before a status event runs on the test's clock, so real waiting alone would not
  // bring it. A round waits 50 ms for an event and moves the clock by 200 ms when none came.
  // Events of other kinds are passed over, and 100 rounds without a status event fail the test.
  for (int i = 0; i < 100 && !status; ++i) {
    auto ev = sub.Next(base::Context(), 50ms);
    if (!ev) clock.Advance(200ms);
    status = ev && ev->kind == "status";
  }
  EXPECT_TRUE(status) << "no status event after a change";
  // Noted before Stop, because the "servers" check needs the number while the server is going
  // down.
  const int port = app->APIAddr().port;
  ClearTrace();
  // Added only now, since it describes the shutdown: when the label comes, the API port must have
  // stopped accepting connections.
  effect["servers"] = [&] { return !Accepting(port); };
  Stop();
  // Every member goes in the reverse of the order Build made it in; the
  // discovery service that Start made goes with the pairing manager, whose
  // hook reaches it.
  const std::vector<std::string> made = {
      "lock",     "store",     "hub",           "server row", "identity",    "admin key",  "discovery",
      "pairing",  "last seen", "remote access", "settings",   "update gate", "updater",    "update control",
      "governor", "recorder",  "status loop",   "fetcher",    "sports",      "teams",      "scheduling",
      "lists",    "alerts",    "state view",    "prober",     "listeners",   "web access", "web runtime"};
  std::vector<std::string> stop = {"shutdown", "servers", "recordings stopped", "tasks joined", "updater closed"};
  // Walks the list backwards and puts "store closed" right before the store's release. The end of
  // the result is thus "hub released", "store closed", "store released", "lock released": the
  // folder lock goes last, so no other server can take the folder while the database is still
  // open.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (*it == "store") stop.emplace_back("store closed");
    stop.push_back(*it + " released");
  }
  EXPECT_EQ(Trace(), stop);
  // Covers all three phases, Build, Start and Stop, as the hook stayed in place throughout.
  EXPECT_EQ(missing, std::vector<std::string>{}) << "steps whose effect was not there when their label came";
}

TEST_F(AppTest, ForgetsTheRetiredICloudToken) {
  // The leftovers are planted after Build and before Start, which is where the cleanup step runs.
  // Both the setting and the file must go, and one log line tells of it.
  Build();
  ASSERT_FALSE(app->Store().SetSetting(base::Context(), "remote_cloudkit_sealed", "sealed-token"));
  testutil::WriteFile(dir.Join("data/remote-cloudkit.chain"), "chain");
  Start();
  EXPECT_EQ(app->Store().Setting(base::Context(), "remote_cloudkit_sealed"), "");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("data/remote-cloudkit.chain")));
  EXPECT_TRUE(log.Has("log", "[server] remote: removed the stored iCloud web token (ADR 0005 channel retired)"));
}

// The files of a folder with their contents.
std::map<std::string, std::string> Files(const std::string& dir) {
  // Only regular files directly in the folder are read. The map orders them by name, so two
  // snapshots compare equal whatever order the directory lists its entries in.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().filename()] = testutil::ReadFile(e.path());
  }
  return out;
}

// A second server on a held data folder fails before it opens anything:
// the first one's files are as they were, and the folder is free again
// once the first has stopped.
TEST_F(AppTest, ASecondServerOnTheSameDataFolderTouchesNothing) {
  Build();
  Seed({Acct("a", "m3u", 1, 0, 0)});
  const auto before = Files(dir.Join("data"));
  // The lock file holds the process id and a newline. The second server is made in this same
  // process, so the id in its error message is this one as well.
  ASSERT_EQ(testutil::ReadFile(dir.Join("data/server.lock")), fmt::format("{}\n", ::getpid()));

  app::Config other = BaseConfig();
  // A recordings folder of its own makes a trace visible: if New made its folders before taking
  // the lock, rec2 would exist afterwards.
  other.recordings_dir = dir.Join("rec2");
  auto second = App::New(base::Context(), other, BaseOptions());
  ASSERT_FALSE(second);
  // The error must match the sentinel, which code can test for, and also carry the readable text
  // with the folder and the process id.
  EXPECT_TRUE(base::Is(second.error(), store::ErrFolderInUse()));
  EXPECT_EQ(second.error().Message(),
            fmt::format("data folder {} is in use by another server (pid {})", dir.Join("data"), ::getpid()));
  // Names and contents are compared, so a rewritten lock file or a touched database would show as
  // well as a new file.
  EXPECT_EQ(Files(dir.Join("data")), before);
  EXPECT_FALSE(std::filesystem::exists(dir.Join("rec2"))) << "not even its recordings folder is made";

  Stop();
  // The same configuration that was refused above now works. Nothing but the end of the first
  // server has changed, so it was the lock that stood in the way.
  auto third = App::New(base::Context(), other, BaseOptions());
  EXPECT_TRUE(third) << third.error().Message();
}

// A database whose sealed values were sealed under another secret.key (a
// restore of server.db alone): one start line names what was lost and the
// fix, the accounts and guide sources say so in the API, and the self-test
// fails their steps. A push of the accounts mends them.
TEST_F(AppTest, ValuesSealedWithAnotherKeyAreReported) {
  Build();
  Seed({Acct("a", "xtream", 1, 0, 0), Acct("b", "m3u", 1, 0, 0)});
  store::EPGSource guide;
  guide.id = "g";
  guide.url = "http://127.0.0.1:9/guide.xml";
  ASSERT_FALSE(app->Store().ReplaceEPGSources(base::Context(), {guide}));
  // The first run has to end before the key is swapped. It sealed the two accounts, the guide
  // address and the pairing secret with its own key, and the second run then meets them under
  // another one.
  Stop();
  // Shows that the first run had nothing to report, so the line found later can only come from the
  // second.
  EXPECT_FALSE(log.Has("log", "secret.key does not open"));
  testutil::WriteFile(dir.Join("data/secret.key"), std::string(32, 'k'));

  Build();
  EXPECT_FALSE(log.Has("log", "secret.key does not open")) << "New builds; Start reports";
  Start();
  // The counts follow from what was stored: two seeded accounts and one guide source. The pairing
  // secret was sealed by the first Build.
  EXPECT_TRUE(log.Has("log",
                      "[server] warning: secret.key does not open the credentials of 2 account(s), the addresses of 1 "
                      "guide source(s) and the pairing secret stored in server.db (sealed with another key): restore "
                      "secret.key from the same backup as server.db, or enter them again in the app and pair the "
                      "devices again"))
      << log.Dump();
  auto auth = std::make_pair(std::string("Authorization"), "Bearer " + Token());
  auto sources = Do("GET", "/v1/sources", "", {auth});
  ASSERT_EQ(sources.status, 200) << sources.body;
  // Unreadable accounts stay in the list and carry a state of their own, so the app can show which
  // ones need to be entered again.
  for (const auto& a : sources.JSON()) EXPECT_EQ(a["state"], "credentials_unreadable") << a.dump();
  auto epg = Do("GET", "/v1/epg/config", "", {auth}).JSON();
  EXPECT_EQ(epg["sources"][0]["lastError"],
            "address unreadable (sealed with another secret.key): restore it or push the guide sources again");
  auto test = Do("POST", "/v1/test", "", {auth});
  ASSERT_EQ(test.status, 200) << test.body;
  int failed = 0;
  for (const auto& step : test.JSON()["steps"]) {
    if (step["id"].get<std::string>().starts_with("account:")) {
      EXPECT_FALSE(step["ok"]) << step.dump();
      EXPECT_NE(step["detail"].get<std::string>().find("credentials unreadable (sealed with another secret.key)"),
                std::string::npos);
      ++failed;
    }
  }
  // One failed step for each of the two seeded accounts. The count matters, because the loop alone
  // would also pass on an answer that has no account steps.
  EXPECT_EQ(failed, 2);

  // The accounts pushed again are whole.
  ASSERT_EQ(Do("PUT", "/v1/sources", R"([{"id":"a","kind":"m3u","url":"http://127.0.0.1:9/a.m3u"}])", {auth}).status,
            200);
  // The push brought account a with a new address. It is read back through the API to see that the
  // state has changed from unreadable to ok.
  sources = Do("GET", "/v1/sources", "", {auth});
  EXPECT_EQ(sources.JSON()[0]["state"], "ok") << sources.body;
}

// A route whose store call fails answers "internal error" and logs the
// cause once, beside the request's own line; a client error logs none.
TEST_F(AppTest, AFiveHundredLogsItsCause) {
  Build();
  Start();
  auto auth = std::make_pair(std::string("Authorization"), "Bearer " + Token());
  sqlite3* db = nullptr;
  // A second connection to the database file while the server runs. The cleanup below closes it
  // even when an ASSERT leaves the test early.
  ASSERT_EQ(sqlite3_open(dir.Join("data/server.db").c_str(), &db), SQLITE_OK);
  testutil::Cleanup close([&] { sqlite3_close(db); });
  // Dropping the table makes the next rules query fail inside SQLite, so the route meets a real
  // store error and no fake is needed.
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE rule", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);

  // Copies the log texts at this moment. Later lines do not change the copy, so iterators into it
  // stay valid.
  auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& e : log.Of("log")) out.push_back(e.text);
    return out;
  };
  // Counts the cause lines by the text " failed: ", whichever route they come from.
  auto causes = [&] {
    auto all = lines();
    return std::count_if(all.begin(), all.end(), [](const std::string& l) { return l.find(" failed: ") != l.npos; });
  };
  auto r = Do("GET", "/v1/rules", "", {auth});
  EXPECT_EQ(r.status, 500);
  // The client gets a fixed text. The table's name from the SQLite error may appear in the log
  // only.
  EXPECT_EQ(r.body, "{\"code\":\"internal\",\"message\":\"internal error\"}\n");
  // The client can have its answer before the request's line is written, so the test waits for
  // that line. The cause comes earlier, so once the line is there a copy of the log holds both.
  ASSERT_TRUE(log.WaitFor("log", "[http] GET /v1/rules → 500")) << log.Dump();
  auto all = lines();
  auto cause = std::find_if(all.begin(), all.end(),
                            [](const std::string& l) { return l.find("[http] GET /v1/rules failed: ") != l.npos; });
  ASSERT_NE(cause, all.end()) << log.Dump();
  EXPECT_NE(cause->find("no such table: rule"), std::string::npos) << *cause;
  // The search starts at the cause line, so finding the request's line from there on proves the
  // order of the two.
  EXPECT_TRUE(std::any_of(cause, all.end(), [](const std::string& l) {
    return l.find("[http] GET /v1/rules → 500") != l.npos;
  })) << "the cause comes before the request's line";
  EXPECT_EQ(causes(), 1);

  // The 404 is an answer the route gives on purpose, so the number of cause lines must stay at the
  // one from the failed query.
  EXPECT_EQ(Do("GET", "/v1/recordings/nope", "", {auth}).status, 404);
  EXPECT_EQ(causes(), 1) << "a client error has no cause line";
}

TEST_F(AppTest, DefaultsAndRelativeFolders) {
  // Relative folders are made absolute once, so later comparisons and a
  // changed working directory do not matter.
  std::string cwd = std::filesystem::current_path();
  // The working folder is the temporary one while the server is built, so the relative defaults
  // resolve inside it. The working folder belongs to the whole process, hence the cleanup that
  // puts it back.
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  testutil::Cleanup back([&] { (void)::chdir(cwd.c_str()); });
  // The path is made absolute and tidied: "./d/../data" becomes root/data and "rec/" becomes
  // root/rec without its slash. No folder d has been made here, so the result must not depend on
  // one.
  platform::DefaultDataDir = [] { return std::string("./d/../data"); };
  platform::DefaultRecordingsDir = [] { return std::string("rec/"); };
  platform::HostName = [] { return std::string("Box"); };
  // An empty configuration apart from the port, so the folders and the name must come from the
  // platform functions set above.
  app::Config c;
  c.port = 0;
  Build(c, BaseOptions());
  // The temporary folder may be reached through a symbolic link, while the current path is
  // reported resolved. Resolving it here too lets the strings be compared.
  std::string root = std::filesystem::canonical(dir.Path());
  EXPECT_EQ(app->Config().data_dir, root + "/data");
  EXPECT_EQ(app->Config().recordings_dir, root + "/rec");
  EXPECT_EQ(app->Config().name, "Box");
  EXPECT_EQ(app->Config().version, "1.0.33");
  EXPECT_EQ(app->Config().ingress_allow, (std::vector<std::string>{"172.30.32.2/32", "127.0.0.1/32", "::1/128"}));
  // Goes back to the old working folder while the server still exists. The recordings folder asked
  // for next must be the same absolute path, so it cannot have been worked out anew from the
  // current folder.
  back.Run();
  EXPECT_EQ(app->Settings().RecordingsDir(), root + "/rec");
  Stop();

  app::Config given = BaseConfig();
  // A configured list replaces the default one and is not added to it.
  given.ingress_allow = {"10.0.0.0/8"};
  Build(given, BaseOptions());
  EXPECT_EQ(app->Config().ingress_allow, (std::vector<std::string>{"10.0.0.0/8"}));
}

TEST_F(AppTest, AdminKeyFile) {
  struct Case {
    std::string content;
    bool kept;
  };
  const std::string key32(32, 'k');
  // The length counts after trimming and must be at least 32: a key of 31 characters is replaced,
  // one of 32 between spaces and line breaks is kept. An empty file is treated like a short key.
  const Case cases[] = {
      {std::string(31, 'a'), false},
      {"", false},
      {"\n  " + key32 + " \r\n", true},
      {std::string(43, 'z') + "\n", true},
  };
  for (const auto& c : cases) {
    // A folder for each case, so that no case finds the key file or the lock of the one before.
    testutil::TempDir d;
    app::Config cfg = BaseConfig();
    cfg.data_dir = d.Join("data");
    std::filesystem::create_directories(cfg.data_dir);
    testutil::WriteFile(cfg.data_dir + "/admin.key", c.content);
    ::chmod((cfg.data_dir + "/admin.key").c_str(), 0600);
    Build(cfg, BaseOptions());
    std::string file = testutil::ReadFile(cfg.data_dir + "/admin.key");
    if (c.kept) {
      // The blanks are dropped from the key in use but stay in the file, as the next check shows.
      EXPECT_EQ(app->AdminKey(), std::string(base::TrimSpace(c.content)));
      EXPECT_EQ(file, c.content) << "a good key file is not rewritten";
    } else {
      EXPECT_EQ(app->AdminKey().size(), 43u);
      EXPECT_EQ(file, app->AdminKey() + "\n");
      // The file was given mode 0600 above, so this also shows that a replaced key gets its mode
      // set anew instead of keeping the old file's.
      EXPECT_EQ(Mode(cfg.data_dir + "/admin.key"), 0640u);
    }
    Stop();
  }
}

TEST_F(AppTest, ListenerFailures) {
  // This listener stays open to the end of the test, so the server cannot bind the same port in
  // Start.
  auto taken = netx::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  int port = (*taken)->LocalAddr().port;

  app::Config c = BaseConfig();
  c.port = port;
  Build(c, BaseOptions());
  ClearTrace();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  testutil::Cleanup end(cancel);
  // Start is called on the server itself, because here the error it returns is the thing to look
  // at. The rest of the message is the system's own text, so only the beginning is compared.
  base::Error err = app->Start(ctx);
  EXPECT_TRUE(err.Message().starts_with("listen :" + std::to_string(port) + ": ")) << err.Message();
  // The API listener is opened before the background loops start. When it fails, Start must return
  // without having started one of them.
  for (const auto& step : Trace()) EXPECT_FALSE(step.ends_with("loop")) << step;
  // Shutdown has to work after a start that got only part of the way. The reset then lets go of
  // the server before the fixture builds the next one.
  app->Shutdown(base::Context());
  app.reset();

  // The ingress port binds every interface; taken, it is skipped.
  auto any = netx::ListenTCP("::", 0);
  ASSERT_TRUE(any);
  app::Config c2 = BaseConfig();
  c2.data_dir = dir.Join("data2");
  c2.ingress_port = (*any)->LocalAddr().port;
  Build(c2, BaseOptions());
  Start();
  EXPECT_TRUE(log.Has("log", "ingress port " + std::to_string(c2.ingress_port) + " unavailable: "));
  // A taken API port ends the start with an error, while a taken ingress port is logged and left
  // out. Port 0 as the address means there is no ingress listener, and the API runs on.
  EXPECT_EQ(app->IngressAddr().port, 0);
  EXPECT_GT(app->APIAddr().port, 0);
}

TEST_F(AppTest, UpdaterSwitch) {
  // "1" and "true" in either case shown here switch the updater off. Another word such as "yes",
  // or an empty value, leaves it running.
  const std::pair<std::string, bool> cases[] = {
      {"1", false}, {"TRUE", false}, {"true", false}, {"yes", true}, {"", true}};
  for (const auto& [value, runs] : cases) {
    testutil::TempDir d;
    // Set before Build, so the value is in place whenever the server reads it.
    env["LURAM_UPDATE_DISABLE"] = value;
    app::Config c = BaseConfig();
    c.data_dir = d.Join("data");
    Build(c, BaseOptions());
    ClearTrace();
    Start();
    // One copy of the trace, because begin and end have to come from the same vector.
    auto t = Trace();
    EXPECT_EQ(std::find(t.begin(), t.end(), "updater loop") != t.end(), runs) << value;
    Stop();
  }
}

TEST(RebindTest, Backoff) {
  base::Duration wait = 1s;
  std::vector<int64_t> seen;
  for (int i = 0; i < 8; ++i) {
    seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    // The limit is compared before doubling, not after: 16 s is below 30 s and doubles to 32 s,
    // and 32 s is no longer below it and stays. The longest wait is therefore 32 s and not 30 s.
    wait = NextRebindWait(wait, 30s);
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 32, 32}));
}

// The next "status" event; the first start's "pairing_window" is skipped.
std::optional<events::Event> NextStatus(events::Subscription& sub, base::Duration timeout) {
  // The deadline is fixed once. Events of other kinds use up part of the same time and do not
  // start it again, so the call ends in time however many of them arrive.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto ev = sub.Next(base::Context(), base::SteadyRemaining(deadline))) {
    if (ev->kind == "status") return ev;
  }
  return std::nullopt;
}

TEST_F(AppTest, StatusEvents) {
  Options o = BaseOptions();
  // The delay is real time here, as the test measures it with the steady clock. The ticker is set
  // to one hour, so events in the first part can only come from changes.
  o.status.change_delay = 150ms;
  o.status.every = 1h;
  o.status.clock = &base::SystemClock();
  Build(BaseConfig(), o);
  // Subscribed before Start, so that the events of the start arrive here and can be drained before
  // anything is counted.
  auto sub = app->Hub().Subscribe();
  Start();
  // The recorder's first planning pass reports a change of its own: let the
  // start settle before counting.
  while (NextStatus(sub, 400ms)) {
  }
  // Two change signals within the delay: one event after the delay, and the
  // pending second one gives another a delay later.
  auto t0 = std::chrono::steady_clock::now();
  app->Changed();
  auto first = NextStatus(sub, 5s);
  ASSERT_TRUE(first);
  // Sent after the first event has come, so it begins a delay of its own. Two delays of 150 ms one
  // after the other give the lower bound of 300 ms checked below.
  app->Changed();
  auto second = NextStatus(sub, 5s);
  ASSERT_TRUE(second);
  auto t2 = std::chrono::steady_clock::now();
  EXPECT_EQ(first->kind, "status");
  EXPECT_GE(t2 - t0, 300ms);
  EXPECT_NE(first->status.text().find("\"accounts\""), std::string::npos) << first->status.text();
  EXPECT_FALSE(NextStatus(sub, 300ms)) << "no change, no event before the ticker";
  Stop();

  // No change: one event per tick.
  testutil::TempDir d;
  app::Config c = BaseConfig();
  c.data_dir = d.Join("data");
  // The same options with a short ticker. The test never calls Changed in this part, and still
  // expects status events to keep coming.
  o.status.every = 100ms;
  Build(c, o);
  auto ticks = app->Hub().Subscribe();
  Start();
  EXPECT_TRUE(NextStatus(ticks, 2s));
  EXPECT_TRUE(NextStatus(ticks, 2s));
}

// Accounts for the probe, seeded through the store.
TEST_F(AppTest, ProbeSelectionAndResults) {
  int64_t now = base::UnixSeconds(clock.Now());
  // Guards probed and answers, which the fake probe uses and which it may be called for from the
  // server's tasks.
  std::mutex mu;
  std::vector<std::string> probed;
  std::map<std::string, ingest::SlotProbe> answers;
  Options o = BaseOptions();
  o.probe.probe = [&](const base::Context&, const ingest::Governor&, const ingest::Account& a) {
    std::scoped_lock lock(mu);
    probed.push_back(a.id);
    // An exception from one probe must end up as a logged failure of that account and leave the
    // others in the pass alone.
    if (a.id == "boom") throw std::runtime_error("kaboom");
    return answers[a.id];
  };
  Build(BaseConfig(), o);
  // Four of the eight are due: fresh, same, fails and boom. The others are passed over: override
  // has its fourth argument set, recent was probed 11 h ago and so less than 12 h, cased has its
  // kind spelled with a capital letter, and m3u is of another kind.
  std::vector<store::Account> accounts = {
      Acct("fresh", "xtream", 1, 0, 0),    Acct("same", "xtream", 2, 0, now - 13 * 3600),
      Acct("override", "xtream", 1, 1, 0), Acct("recent", "xtream", 1, 0, now - 11 * 3600),
      Acct("cased", "Xtream", 1, 0, 0),    Acct("m3u", "m3u", 1, 0, 0),
      Acct("fails", "xtream", 1, 0, 0),    Acct("boom", "xtream", 1, 0, 0),
  };
  Seed(accounts);
  // The answers differ on purpose. For fresh the slots go from 1 to 3, which is logged. For same
  // they stay at 2, which must not be logged. The failing one carries an error in place of a
  // number.
  answers["fresh"] = {3, {}};
  answers["same"] = {2, {}};
  answers["fails"] = {0, base::Errorf("provider rejected the account")};

  // Called directly and without Start, so no probe loop of the server adds passes of its own.
  app->Prober().ProbeAccounts(base::Context());
  {
    std::scoped_lock lock(mu);
    // Sorted because the order in which accounts are probed is not part of what is tested.
    std::sort(probed.begin(), probed.end());
    EXPECT_EQ(probed, (std::vector<std::string>{"boom", "fails", "fresh", "same"}));
    probed.clear();
  }
  auto stored = app->Store().Accounts(base::Context());
  ASSERT_TRUE(stored);
  std::map<std::string, store::Account> by_id;
  // Keyed by id, so the checks do not depend on the order in which the store returns the accounts.
  for (auto& a : *stored) by_id[a.id] = a;
  EXPECT_EQ(by_id["fresh"].max_slots, 3);
  EXPECT_EQ(by_id["fresh"].slots_source, "user_info");
  EXPECT_EQ(by_id["fails"].probed_at, now) << "the attempt is stamped first";
  EXPECT_EQ(by_id["recent"].probed_at, now - 11 * 3600);
  EXPECT_TRUE(log.Has("log", "[server] account fresh: max_connections=3"));
  EXPECT_FALSE(log.Has("log", "account same: max_connections"));
  EXPECT_TRUE(log.Has("log", "[server] probe slots fails: provider rejected the account"));
  EXPECT_TRUE(log.Has("log", "[server] probe slots boom: probe unavailable: kaboom"));

  // Failed and probed accounts wait 12 h; the one probed 11 h ago is due
  // an hour later.
  clock.Advance(6h);
  app->Prober().ProbeAccounts(base::Context());
  {
    std::scoped_lock lock(mu);
    EXPECT_EQ(probed, (std::vector<std::string>{"recent"}));
    probed.clear();
  }
  // After another 6 h the first four are exactly 12 h old and are due, so the limit itself counts.
  // The pass before stamped recent again, which makes it 6 h old and leaves it out.
  clock.Advance(6h);
  app->Prober().ProbeAccounts(base::Context());
  std::scoped_lock lock(mu);
  std::sort(probed.begin(), probed.end());
  EXPECT_EQ(probed, (std::vector<std::string>{"boom", "fails", "fresh", "same"}));
}

TEST_F(AppTest, ProbeLoopRunsAtStartAndOnTheClock) {
  // Atomic, as the probe runs on a task of the server while the test reads the number.
  std::atomic<int> passes{0};
  Options o = BaseOptions();
  o.probe.probe = [&](const base::Context&, const ingest::Governor&, const ingest::Account&) {
    ++passes;
    return ingest::SlotProbe{1, {}};
  };
  // Far shorter than the 30 minutes the clock is moved by, so the account is due again whenever
  // the loop wakes.
  o.probe.reprobe_after = 1s;
  Build(BaseConfig(), o);
  Seed({Acct("x", "xtream", 1, 0, 0)});
  Start();
  // The first pass has to come without any movement of the clock, so it belongs to the start of
  // the loop.
  ASSERT_TRUE(log.WaitFor([&] { return passes.load() == 1; }, 5s));
  // Both the probe loop and the team planner's loop sleep on the clock.
  ASSERT_TRUE(log.WaitFor([&] { return clock.Sleepers() >= 2; }, 5s));
  EXPECT_EQ(passes.load(), 1) << "no second pass before the clock moves";
  // Other loops (the fetcher's, the recorder's) sleep on this clock too, so
  // the probe loop may fall asleep only after the first advance: a second
  // one wakes it then.
  clock.Advance(30min);
  if (!log.WaitFor([&] { return passes.load() >= 2; }, 1s)) clock.Advance(30min);
  // At least two and not exactly two, because the second advance may set off a further pass.
  EXPECT_TRUE(log.WaitFor([&] { return passes.load() >= 2; }, 5s));
}

TEST_F(AppTest, ShutdownWaitsForEveryTaskBeforeClosingTheStore) {
  // A probe still running when the server stops: the store may be closed
  // only after it returned and its pass wrote its result.
  std::atomic<bool> probing{false};
  Options o = BaseOptions();
  // A probe that holds on until the server's context ends and then takes another 100 ms. A
  // shutdown that did not wait for its tasks would close the store within that time, and the two
  // labels would come out in the wrong order.
  o.probe.probe = [&](const base::Context& ctx, const ingest::Governor&, const ingest::Account&) {
    probing = true;
    ctx.WaitDone();
    std::this_thread::sleep_for(100ms);
    // The label goes into the fixture's own trace, which the server's steps are written to as
    // well, so its mutex is needed here.
    std::scoped_lock lock(trace_mu);
    trace.emplace_back("probe returned");
    return ingest::SlotProbe{0, base::Errorf("interrupted")};
  };
  Build(BaseConfig(), o);
  Seed({Acct("slow", "xtream", 1, 0, 0)});
  Start();
  // Stop may come only once the probe is running. Otherwise there would be no task for the
  // shutdown to wait for.
  ASSERT_TRUE(log.WaitFor([&] { return probing.load(); }, 5s));
  ClearTrace();
  Stop();
  auto t = Trace();
  auto probe = std::find(t.begin(), t.end(), "probe returned");
  auto closed = std::find(t.begin(), t.end(), "store closed");
  ASSERT_NE(probe, t.end());
  ASSERT_NE(closed, t.end());
  // Both iterators point into the same copy of the trace, so comparing them compares the positions
  // of the two labels.
  EXPECT_LT(probe, closed) << ::testing::PrintToString(t);
}

TEST_F(AppTest, StoredSecretsAreMaskedFromTheStart) {
  // A restart: the accounts are in the store, nobody pushes them again.
  {
    // The store is opened by hand, before there is a server, to leave the data folder as an
    // earlier run would. It is closed again before Build opens the same folder.
    auto st = store::Store::Open(dir.Join("data"));
    ASSERT_TRUE(st);
    store::Account a = Acct("acc", "xtream", 1, 1, 0);
    a.creds.password = "Zq8-stored-pw";
    a.creds.username = "alice.stored";
    ASSERT_FALSE((*st)->ReplaceAccounts(base::Context(), {a}, "dev"));
    (void)(*st)->Close();
  }
  Build();
  Start();
  // Neither value has been pushed through the API in this run, so the masking must have learned
  // them from the store during the start.
  std::string line = logx::Mask("GET /get.php?x=1 pw Zq8-stored-pw user alice.stored");
  EXPECT_EQ(line.find("Zq8-stored-pw"), std::string::npos) << line;
  EXPECT_EQ(line.find("alice.stored"), std::string::npos) << line;
}

TEST_F(AppTest, SnapshotLibraryBudget) {
  Build();
  int64_t now = base::UnixSeconds(clock.Now());
  // 400 titles of 600 characters and more come to over 240,000 bytes, which is above the limit of
  // 204,800 checked below, so the list has to be cut. The start times grow with i, so number 399
  // is the newest. Done and failed recordings alternate and both belong to the library.
  for (int i = 0; i < 400; ++i) {
    store::Recording r;
    r.channel_key = "ch";
    r.account_id = "a";
    r.title = std::string(600, 'T') + std::to_string(i);
    r.start_at = now - 100000 + i * 60;
    r.end_at = r.start_at + 30;
    r.state = i % 2 ? "done" : "failed";
    ASSERT_FALSE(app->Store().InsertRecording(base::Context(), r));
  }
  store::Recording up;
  up.channel_key = "ch";
  up.account_id = "a";
  up.title = "Later";
  up.start_at = now + 3600;
  up.end_at = now + 7200;
  // A scheduled recording belongs to the upcoming list. It must not be counted in the library's
  // total, which stays at 400.
  up.state = "scheduled";
  ASSERT_FALSE(app->Store().InsertRecording(base::Context(), up));

  auto bytes = app->State().SnapshotJSON();
  ASSERT_TRUE(bytes) << bytes.error().Message();
  json j = json::parse(*bytes);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // nlohmann sorts keys; the order is checked on the bytes.
  EXPECT_LT(bytes->find("\"sid\""), bytes->find("\"version\""));
  EXPECT_LT(bytes->find("\"active\""), bytes->find("\"upcoming\""));
  EXPECT_LT(bytes->find("\"library\""), bytes->find("\"libraryTotal\""));
  EXPECT_EQ(j["addresses"], json::array());
  // The total counts all finished recordings and not just the ones sent, so the app can tell how
  // many were left out.
  EXPECT_EQ(j["libraryTotal"], 400);
  EXPECT_EQ(j["libraryTruncated"], true);
  ASSERT_GT(j["library"].size(), 10u);
  EXPECT_LT(j["library"].size(), 400u);
  EXPECT_EQ(j["library"][0]["title"], std::string(600, 'T') + "399") << "newest first";
  EXPECT_TRUE(j["library"][0]["incidents"].is_null());
  // Adds up the size of the list as JSON text: 2 for the brackets, then each entry with one
  // character for its comma. That is one comma more than the text has, so the sum is no lower than
  // the real size.
  size_t size = 2;
  for (auto& e : j["library"]) size += e.dump().size() + 1;
  EXPECT_LE(size, 204'800u);
  ASSERT_EQ(j["upcoming"].size(), 1u);
  EXPECT_EQ(j["upcoming"][0]["title"], "Later");
  EXPECT_FALSE(j.contains("warnings")) << "no team rule, no warning";
  EXPECT_FALSE(j.contains("p2p"));
  EXPECT_EQ(j["hub"], json({{"enabled", false}, {"state", "disabled"}, {"url", "off"}}))
      << "the stand-in while no relay runs";
}

TEST_F(AppTest, UpdateBlockedAndNextRecording) {
  Build();
  int64_t now = base::UnixSeconds(clock.Now());
  EXPECT_FALSE(app->UpdateGate().UpdateBlocked(base::Context()));
  EXPECT_EQ(app->UpdateGate().NextRecordingAt(base::Context()), 0);
  struct Case {
    int64_t start, end;
    bool blocked;
  };
  // The limit is 600 s and counts itself: a recording that starts in 601 s does not block, one in
  // 600 s does. The second one is already over and does not block either. The recordings stay in
  // the store from case to case, so the blocking one must come last.
  const Case cases[] = {{now + 601, now + 4000, false}, {now - 100, now - 1, false}, {now + 600, now + 4000, true}};
  for (const auto& c : cases) {
    store::Recording r;
    r.channel_key = "ch";
    r.account_id = "a";
    r.start_at = c.start;
    r.end_at = c.end;
    r.state = "scheduled";
    ASSERT_FALSE(app->Store().InsertRecording(base::Context(), r));
    EXPECT_EQ(app->UpdateGate().UpdateBlocked(base::Context()), c.blocked) << c.start - now;
  }
  // The earliest start still ahead wins: now + 600 and not now + 601. The recording from the past
  // is not taken, although its state is still "scheduled".
  EXPECT_EQ(app->UpdateGate().NextRecordingAt(base::Context()), now + 600);
}

TEST_F(AppTest, StatusLine) {
  Build();
  EXPECT_EQ(app->State().StatusLine(), "Den — ready");
}

// ---- Settings

TEST(SettingsRulesTest, Pieces) {
  // The second argument is returned when the text as a whole is not a number that fits: "12s", an
  // empty text and a value too large for 64 bits all give it. Negative values are read as they
  // are.
  EXPECT_EQ(app::ParseStoredInt("120", 1), 120);
  EXPECT_EQ(app::ParseStoredInt("-5", 1), -5);
  EXPECT_EQ(app::ParseStoredInt("5000", 1), 5000) << "stored values are not bounded";
  EXPECT_EQ(app::ParseStoredInt("12s", 1), 1);
  EXPECT_EQ(app::ParseStoredInt("", 7), 7);
  EXPECT_EQ(app::ParseStoredInt("99999999999999999999", 7), 7);
  // For switches nothing but "0" means off, so the word "false" and an empty text both count as
  // on.
  EXPECT_TRUE(app::ParseStoredSwitch("false"));
  EXPECT_TRUE(app::ParseStoredSwitch(""));
  EXPECT_FALSE(app::ParseStoredSwitch("0"));

  // The name is cut on a character boundary: "é" is two bytes.
  std::string name = std::string(59, 'a') + "\xc3\xa9" + "bbbbbbbbb";
  // The text is 59 letters and then a two-byte character, which fills bytes 60 and 61. Cutting at
  // 60 would split it, so the whole character is dropped and 59 bytes remain.
  EXPECT_EQ(app::CutUTF8(name, 60), std::string(59, 'a'));
  EXPECT_EQ(app::CutUTF8(std::string(70, 'x'), 60), std::string(60, 'x'));
  EXPECT_EQ(app::CutUTF8("Den", 60), "Den");

  // Paths are compared after tidying: a closing slash, "." and "x/.." make no difference.
  EXPECT_TRUE(app::SamePath("/srv/rec", "/srv/rec/"));
  EXPECT_TRUE(app::SamePath("/srv/./rec", "/srv/x/../rec"));
  EXPECT_FALSE(app::SamePath("/srv/Rec", "/srv/rec")) << "letter case counts on Linux";
}

TEST_F(AppTest, PutSettingsNumbersAndName) {
  Build();
  struct Case {
    int64_t before, after, days, low;
    int64_t want_before, want_after, want_days, want_low;
  };
  // The first four numbers are sent, the last four expected. A value out of range is ignored and
  // not moved to the limit: 4000 leaves 120 and 14401 leaves 14400. The cases accept 3600 and
  // 14400 as the largest pads, 0 days, and 1 to 89 percent. What one case stores is the starting
  // point of the next, so the order matters.
  const Case cases[] = {
      {-1, -1, -1, -1, 120, 300, 0, 10},         {4000, -5, 0, 0, 120, 300, 0, 10}, {0, 14400, 3, 89, 0, 14400, 3, 89},
      {3600, 14401, -1, 90, 3600, 14400, 3, 89}, {-1, -1, 0, 1, 3600, 14400, 0, 1},
  };
  for (const auto& c : cases) {
    app::Settings req;
    req.pad_before_s = c.before;
    req.pad_after_s = c.after;
    req.delete_watched_after_days = c.days;
    req.disk_low_percent = c.low;
    auto out = app->Settings().PutSettings(base::Context(), req);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->pad_before_s, c.want_before);
    EXPECT_EQ(out->pad_after_s, c.want_after);
    EXPECT_EQ(out->delete_watched_after_days, c.want_days);
    EXPECT_EQ(out->disk_low_percent, c.want_low);
    // The store must hold the value that was answered, written as a decimal number, also where the
    // sent value was ignored.
    EXPECT_EQ(app->Store().Setting(base::Context(), "pad_before_s"), std::to_string(c.want_before));
    EXPECT_EQ(app->Store().Setting(base::Context(), "disk_low_percent"), std::to_string(c.want_low));
  }
  EXPECT_EQ(app->Settings().Pads(), (std::pair<int64_t, int64_t>{3600, 14400}));

  app::Settings named;
  // With -1 in the number fields they stay as they are, so this request changes the name alone.
  named.pad_before_s = named.pad_after_s = named.delete_watched_after_days = named.disk_low_percent = -1;
  // Blanks at both ends are removed before the name is stored.
  named.name = "  Attic \t";
  ASSERT_TRUE(app->Settings().PutSettings(base::Context(), named));
  EXPECT_EQ(app->Store().Identity(base::Context(), "")->name, "Attic");
  // The info answer and the announcement keep the id and follow the rename.
  auto info = app->State().Info("en");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Attic");
  EXPECT_EQ(info->sid, app->Store().Identity(base::Context(), "")->sid);
  EXPECT_EQ(app->State().DiscoveryInfo(1).name, "Attic");
  named.name = std::string(70, 'n');
  auto cut = app->Settings().PutSettings(base::Context(), named);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->name, std::string(60, 'n'));

  // The folder: the same one in another spelling is no change; a refused
  // one ends the update there and changes nothing.
  app::Settings folder = named;
  // The name is emptied so that this request does not rename the server again.
  folder.name.clear();
  folder.recordings_path = dir.Join("rec") + "/";
  EXPECT_TRUE(app->Settings().PutSettings(base::Context(), folder));
  folder.recordings_path = "/etc/luram";
  // This value is within its range and would be stored on its own. That the pad is still 3600
  // afterwards shows that a refused folder ends the request before the numbers are applied.
  folder.pad_before_s = 5;
  auto refused = app->Settings().PutSettings(base::Context(), folder);
  ASSERT_FALSE(refused);
  // Finds the typed error inside the general one and gives null when there is none, so the pointer
  // is checked before the status is read.
  const app::APIError* e = base::As<app::APIError>(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 403);
  EXPECT_FALSE(std::filesystem::exists("/etc/luram"));
  EXPECT_EQ(app->Settings().RecordingsDir(), dir.Join("rec"));
  EXPECT_EQ(app->Settings().Pads().first, 3600);
}

TEST_F(AppTest, PutSettingsSwitchesAndAutostart) {
  {
    // The settings are written before the server exists, as a run before this one would have left
    // them.
    auto st = store::Store::Open(dir.Join("data"));
    ASSERT_TRUE(st);
    ASSERT_FALSE((*st)->SetSetting(base::Context(), "auto_update", "false"));
    ASSERT_FALSE((*st)->SetSetting(base::Context(), "remote_hub", "0"));
    (void)(*st)->Close();
  }
  Build();
  app::Settings view = app->Settings().SettingsOut();
  EXPECT_EQ(view.auto_update, true) << "only \"0\" switches off";
  EXPECT_EQ(view.remote_hub, false);
  EXPECT_EQ(view.p2p_enabled, true);
  EXPECT_EQ(view.recordings_path, dir.Join("rec"));
  EXPECT_EQ(view.default_recordings_path, dir.Join("rec"));
  ASSERT_TRUE(view.autostart) << "the Linux how-to text is there";

  app::Settings req;
  req.pad_before_s = req.pad_after_s = req.delete_watched_after_days = req.disk_low_percent = -1;
  // Switches are asked for in the set_ fields and reported in the plain ones. An unset set_ field
  // means no change, and the answer leaves it unset.
  req.set_p2p_enabled = false;
  req.set_remote_hub = true;
  auto out = app->Settings().PutSettings(base::Context(), req);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->p2p_enabled, false);
  EXPECT_EQ(out->remote_hub, true);
  EXPECT_FALSE(out->set_p2p_enabled);
  EXPECT_EQ(app->Store().Setting(base::Context(), "p2p_enabled"), "0");
  // The address in this line is the configured relay, which the fixture sets to "off".
  EXPECT_TRUE(log.Has("log", "[server] relay: remote access through off enabled"));

  // Start-up managed elsewhere: 409, and nothing else is applied.
  req = app::Settings{};
  req.pad_before_s = 10;
  req.set_autostart = true;
  req.set_auto_update = false;
  auto managed = app->Settings().PutSettings(base::Context(), req);
  ASSERT_FALSE(managed);
  EXPECT_EQ(base::As<app::APIError>(managed.error())->code, "autostart_unsupported");
  // Still the text written at the beginning. Had the switch been applied it would read "0", so the
  // refusal came before anything was stored.
  EXPECT_EQ(app->Store().Setting(base::Context(), "auto_update"), "false");
  EXPECT_EQ(app->Settings().Pads().first, 120);
  // Now the platform itself refuses. The error turns into a 403 and its text is passed on to the
  // client as the message.
  platform::SetAutostart = [](bool) { return base::Errorf("access denied"); };
  managed = app->Settings().PutSettings(base::Context(), req);
  ASSERT_FALSE(managed);
  EXPECT_EQ(base::As<app::APIError>(managed.error())->status, 403);
  EXPECT_EQ(base::As<app::APIError>(managed.error())->message, "access denied");
}

TEST_F(AppTest, InfoAndSettingsRoutes) {
  Build();
  Start();
  auto info = Do("GET", "/v1/info", "", {{"Accept-Language", "de"}});
  ASSERT_EQ(info.status, 200) << info.body;
  json i = info.JSON();
  // Looks at the raw text, because a parsed object no longer shows which member came first.
  EXPECT_EQ(info.body.substr(0, 8), "{\"sid\":\"");
  EXPECT_EQ(i["name"], "Den");
  EXPECT_EQ(i["apiVersion"], 1);
  EXPECT_EQ(i["version"], "1.0.33");
  EXPECT_EQ(i["pairingOpen"], true);
  EXPECT_EQ(i["pairingUntil"], base::UnixSeconds(app->Pairing().Until()));
  EXPECT_EQ(i["paired"], false);
  EXPECT_EQ(i["certSHA256"], app->Identity().Fingerprint());
  EXPECT_EQ(i["update"]["state"], "unsupported") << "the updater of an installation that cannot replace itself";

  // Getting a token pairs a device, so "paired" is false before this and true after. Closing the
  // window then makes "pairingUntil" disappear from the answer instead of turning into 0.
  std::string token = Token();
  app->Pairing().Close(base::Context());
  i = Do("GET", "/v1/info").JSON();
  EXPECT_FALSE(i.contains("pairingUntil"));
  EXPECT_EQ(i["paired"], true);

  auto auth = std::make_pair(std::string("Authorization"), "Bearer " + token);
  EXPECT_EQ(Do("GET", "/v1/settings").status, 401);
  auto got = Do("GET", "/v1/settings", "", {auth, {"Accept-Language", "de"}});
  ASSERT_EQ(got.status, 200) << got.body;
  json s = got.JSON();
  EXPECT_EQ(got.body.substr(0, 9), "{\"name\":\"");
  EXPECT_EQ(s["padBeforeS"], 120);
  EXPECT_FALSE(s.contains("moveExisting"));
  EXPECT_FALSE(s["autostart"]["text"].get<std::string>().empty());
  EXPECT_NE(s["autostart"]["text"], Do("GET", "/v1/settings", "", {auth}).JSON()["autostart"]["text"])
      << "German and English texts differ";

  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // The pad of 4000 is a well-formed number, so the request succeeds and the value is ignored. One
  // above the largest 64-bit number, 1e300, a fraction, a number in quotes, a list, cut-off text
  // and a body of over 17,000 bytes are all answered with the same 400.
  const Case cases[] = {
      {R"({"name":"Den2"})", 200, ""},
      {R"({"padBeforeS":4000})", 200, ""},
      {R"({"padAfterS":600})", 200, ""},
      {R"({"padBeforeS":9223372036854775808})", 400, "invalid JSON body"},
      {R"({"padAfterS":1e300})", 400, "invalid JSON body"},
      {R"({"diskLowPercent":12.5})", 400, "invalid JSON body"},
      {R"({"padBeforeS":"60"})", 400, "invalid JSON body"},
      {R"([1])", 400, "invalid JSON body"},
      {"{", 400, "invalid JSON body"},
      {R"({"name":")" + std::string(17000, 'x') + R"("})", 400, "invalid JSON body"},
  };
  for (const auto& c : cases) {
    auto r = Do("PUT", "/v1/settings", c.body, {auth});
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60) << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.JSON()["code"], "bad_request");
      EXPECT_EQ(r.JSON()["message"], c.message);
    }
  }
  s = Do("GET", "/v1/settings", "", {auth}).JSON();
  // Read back after all the cases: the new name and the 600 were stored, while 4000 and the
  // refused bodies left 120 and 10 as they were.
  EXPECT_EQ(s["name"], "Den2");
  EXPECT_EQ(s["padBeforeS"], 120);
  EXPECT_EQ(s["padAfterS"], 600);
  EXPECT_EQ(s["diskLowPercent"], 10);
}

}  // namespace
}  // namespace luram::server

namespace luram::server {
namespace {

TEST(HomeNetworkTest, Peers) {
  const std::pair<std::string, bool> cases[] = {
      {"[::1]:5000", true},         {"fd00::5", true},    {"169.254.3.4", true},  {"192.168.1.20:50000", true},
      {"10.1.2.3", true},           {"172.16.0.1", true}, {"172.32.0.1", false},  {"203.0.113.7:80", false},
      {"::ffff:192.168.1.2", true}, {"fe80::1", true},    {"2001:db8::1", false}, {"not-an-ip", false},
  };
  for (const auto& [peer, home] : cases) EXPECT_EQ(webremote::IsHomeNetwork(peer), home) << peer;
}

TEST_F(AppTest, WebCodeAndAddress) {
  std::vector<std::string> addrs = {"fe80::1", "::ffff:192.168.1.5", "10.0.0.2"};
  Options o = BaseOptions();
  // The hook reads the list by reference, so giving addrs a new value further down changes what
  // the next WebURL call sees.
  o.discovery.local_addresses = [&] { return addrs; };
  Build(BaseConfig(), o);
  auto [code, gen] = app->WebAccess().WebCode(base::Context());
  EXPECT_EQ(gen, 1);
  // Four characters, a hyphen and four more. The alphabet leaves out I, O, 0 and 1, which are
  // easily mistaken for each other when a code is typed in.
  ASSERT_EQ(code.size(), 9u);
  for (size_t i = 0; i < code.size(); ++i) {
    if (i == 4) {
      EXPECT_EQ(code[i], '-');
    } else {
      EXPECT_NE(std::string_view("ABCDEFGHJKLMNPQRSTUVWXYZ23456789").find(code[i]), std::string_view::npos) << code;
    }
  }
  EXPECT_EQ(app->WebAccess().WebCode(base::Context()), std::make_pair(code, int64_t{1})) << "a stored code is kept";
  {
    // Callers at once before any code exists all see the one code made.
    ASSERT_FALSE(app->Store().SetSetting(base::Context(), "web_code", ""));
    // The vector has its full size before the tasks start, and each task writes to an element of
    // its own, so the results need no lock.
    std::vector<std::pair<std::string, int64_t>> seen(8);
    base::TaskGroup callers;
    for (auto& s : seen) callers.Go("web-code", [&] { s = app->WebAccess().WebCode(base::Context()); });
    callers.Wait();
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
    // The code was emptied but its number stayed at 1, so making a new one gives 2. With more than
    // one code made by the eight callers, the number would be higher.
    EXPECT_EQ(seen[0].second, 2);
    EXPECT_EQ(app->WebAccess().WebCode(base::Context()), seen[0]);
  }
  ASSERT_FALSE(app->Store().SetSetting(base::Context(), "web_code", "AAAA"));
  // The number is damaged as well. It is read as 0 and raised by one, which gives the 1 expected
  // below.
  ASSERT_FALSE(app->Store().SetSetting(base::Context(), "web_code_gen", "many"));
  auto [renewed, gen2] = app->WebAccess().WebCode(base::Context());
  EXPECT_EQ(gen2, 1) << "a damaged code is made again, counting from a non-number as 0";
  EXPECT_EQ(renewed.size(), 9u);

  EXPECT_EQ(app->WebAccess().WebURL(), "https://192.168.1.5:47820/");
  addrs = {"fe80::1"};
  EXPECT_EQ(app->WebAccess().WebURL(), "https://localhost:47820/");
  Stop();

  app::Config c = BaseConfig();
  c.data_dir = dir.Join("data2");
  // With a web port set the address changes from https to plain http on that port.
  c.web_port = apptest::QuietPort();
  Build(c, o);
  Start();
  addrs = {"192.168.1.5"};
  EXPECT_EQ(app->WebAccess().WebURL(), "http://192.168.1.5:" + std::to_string(c.web_port) + "/");

  // The LAN web port serves the info, never the API.
  auto plain = httpx::Client::New();
  // A request that fails is reported here and gives status 0, so the comparisons at the callers
  // fail too instead of reading a missing response. At most 65,536 bytes of the body are read.
  auto get = [&](const std::string& path) -> std::pair<int, std::string> {
    httpx::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(c.web_port) + path;
    auto resp = plain->Do(base::Context(), req);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {0, ""};
    auto body = (*resp)->ReadAll(1 << 16);
    return {(*resp)->status(), body ? *body : ""};
  };
  EXPECT_EQ(get("/v1/info").first, 200);
  auto refused = get("/v1/settings");
  EXPECT_EQ(refused.first, 404);
  // Compared as parsed values, so the order of the two members does not matter.
  EXPECT_EQ(json::parse(refused.second),
            (json{{"code", "not_found"}, {"message", "the API is only served over HTTPS"}}));
}

TEST_F(AppTest, PairingWindowEvent) {
  Build();
  // Subscribed before the window is opened, so the event cannot be missed. The server is built but
  // not started: this event does not need its loops.
  auto sub = app->Hub().Subscribe();
  auto until = app->Pairing().Open(base::Context(), false);
  ASSERT_TRUE(until);
  auto ev = sub.Next(base::Context(), 2s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, "pairing_window");
  // The event carries the same end time that Open returned, in whole seconds. The whole object is
  // compared, so an added member would fail, and the closing event further down must have no
  // "until".
  EXPECT_EQ(json::parse(ev->data.text()), (json{{"open", true}, {"until", base::UnixSeconds(*until)}}));
  EXPECT_TRUE(ev->recording.empty());
  app->Pairing().Close(base::Context());
  ev = sub.Next(base::Context(), 2s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(json::parse(ev->data.text()), (json{{"open", false}}));
}

TEST_F(AppTest, UpdaterFollowsTheStoredSwitch) {
  Build();
  EXPECT_TRUE(app->Updater().GetStatus("en").auto_update);
  app::Settings req;
  req.pad_before_s = req.pad_after_s = req.delete_watched_after_days = req.disk_low_percent = -1;
  req.set_auto_update = false;
  ASSERT_TRUE(app->Settings().PutSettings(base::Context(), req));
  EXPECT_EQ(app->Store().Setting(base::Context(), "auto_update"), "0");
  // The running updater takes over the switch as soon as it is stored.
  EXPECT_FALSE(app->Updater().GetStatus("en").auto_update);
  // A restart builds the updater from the stored switch.
  Stop();
  // Built on the same data folder, so the switch can only come from the store.
  Build();
  EXPECT_FALSE(app->Updater().GetStatus("en").auto_update);
  req.set_auto_update = true;
  ASSERT_TRUE(app->Settings().PutSettings(base::Context(), req));
  EXPECT_TRUE(app->Updater().GetStatus("en").auto_update);
}

// The console's update check goes to the network: against a feed that
// never answers it ends with the server's run, so that stopping the server
// is not held by it.
TEST_F(AppTest, AConsoleUpdateCheckEndsWithTheServersRun) {
  // The feed holds its answer back for an hour, so within the test the check can end only by being
  // cancelled or by the feed being stopped.
  testutil::HTTPServer feed([](const testutil::SeenRequest&) { return testutil::DelayedReply(1h); });
  Options o = BaseOptions();
  o.update.config = [&](update::Config& c) {
    c.client = update::NewClient("1.0.33", "linux");
    c.client->base = feed.URL("");
  };
  Build(BaseConfig(), o);
  Start();
  // Closed by the checking thread after it has written err. The test reads err only after that
  // thread has been joined, so the two never touch it at the same time.
  base::Event ended;
  base::Error err;
  base::Thread check("console-check", [&] {
    err = app.get()->CheckUpdate();
    ended.Close();
  });
  // However the test ends, a check that did not end is let go by the feed's
  // stop before its task is joined, so that the test fails instead of
  // hanging.
  testutil::Cleanup let_go([&] {
    feed.Stop();
    check.Join();
  });
  // Waits until the request is on its way. Ending the run earlier would test a check that had not
  // begun its transfer.
  ASSERT_TRUE(Eventually([&] { return !feed.Requests().empty(); })) << "the check never reached the feed";
  EXPECT_FALSE(ended.IsClosed());
  // Ends the context the server was started with, without a shutdown, so the cancelled run itself
  // must stop the check.
  run_cancel();
  // The result is noted before the cleanup runs, because stopping the feed would let the check end
  // as well and hide that it had been late.
  const bool in_time = ended.Wait(base::Context(), 5s);
  let_go.Run();
  EXPECT_TRUE(in_time) << "the check outlived the server's run";
  EXPECT_NE(err.Message().find("context canceled"), std::string::npos) << err.Message();
}

TEST_F(AppTest, UpdateWaitsForASoonRecording) {
  platform::PlatformName = [] { return std::string("linux"); };
  Build();
  EXPECT_TRUE(base::Is(app->Updater().Apply(base::Context()), update::ErrCannotUpdate()))
      << "without the outside updater's unit nothing can replace the program";
  Stop();

  std::filesystem::create_directories(dir.Join("root/etc/systemd/system"));
  // The updater looks for this unit below the test's root folder. Once it is there an update is
  // possible in principle, so the next refusal must have another reason.
  testutil::WriteFile(dir.Join("root/etc/systemd/system/luram-server-update.path"), "[Path]\n");
  Build();
  store::Recording r;
  r.channel_key = "ch";
  r.account_id = "a";
  r.title = "Soon";
  // Exactly 600 s ahead, the furthest start that still blocks an update. One second later it would
  // not.
  r.start_at = base::UnixSeconds(clock.Now()) + 600;
  r.end_at = r.start_at + 3600;
  r.state = "scheduled";
  ASSERT_FALSE(app->Store().InsertRecording(base::Context(), r));
  EXPECT_TRUE(base::Is(app->Updater().Apply(base::Context()), update::ErrBusyRecording()));
}

// Records the announcements the discovery service makes; nothing is sent.
class RecordingResponder final : public discovery::Responder {
 public:
  class Reg final : public discovery::Registration {
   public:
    // Keeps a plain pointer, so the responder has to outlive its registrations. The test holds it
    // in a shared pointer until after Stop.
    explicit Reg(RecordingResponder* owner) : owner_(owner) {}
    std::string Instance() const override { return "Den"; }
    // Changes of a running announcement go into the same list as the first one, so Latest sees the
    // newest state whichever way it came.
    base::Error SetTxt(std::vector<std::string> txt) override {
      owner_->Add(std::move(txt));
      return {};
    }
    bool Alive() const override { return true; }
    void Shutdown() override {}

   private:
    RecordingResponder* owner_;
  };

  base::Result<std::unique_ptr<discovery::Registration>> Register(const base::Context&,
                                                                  const discovery::Announcement& a) override {
    Add(a.txt);
    return std::unique_ptr<discovery::Registration>(std::make_unique<Reg>(this));
  }
  base::Error Browse(const base::Context& ctx, const std::string&, const std::string&,
                     base::Queue<discovery::BrowseEntry>*) override {
    // Stays until the context ends, like a search that finds nothing. Returning at once would look
    // like a finished search to the caller.
    ctx.WaitDone();
    return {};
  }
  void Add(std::vector<std::string> txt) {
    std::scoped_lock lock(mu_);
    txts_.push_back(std::move(txt));
  }
  // Whether the latest TXT strings hold every one of want.
  bool Latest(const std::vector<std::string>& want) {
    std::scoped_lock lock(mu_);
    if (txts_.empty()) return false;
    // The order of the strings does not matter and further ones are allowed. Before the first
    // announcement the answer is false, which lets the test poll for it.
    for (const auto& w : want) {
      if (std::find(txts_.back().begin(), txts_.back().end(), w) == txts_.back().end()) return false;
    }
    return true;
  }

 private:
  // Guards the list, which the server's discovery tasks add to while the test reads it.
  std::mutex mu_;
  std::vector<std::vector<std::string>> txts_;
};

TEST_F(AppTest, DiscoveryAnswersProbesAndFollowsPairingAndName) {
  LURAM_IN_NET_NAMESPACE();
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  auto responder = std::make_shared<RecordingResponder>();
  app::Config c = BaseConfig();
  c.disable_discovery = false;
  c.udp_port = 0;
  Options o = BaseOptions();
  // The responder is captured by value, so this function keeps it alive as long as the options
  // hold the function.
  o.discovery.config = [responder](discovery::Config& dc) {
    dc.udp_host = "127.0.0.1";
    dc.responder = responder;
    dc.self_check = false;
    // A made-up interface that is up and can do multicast, so the service has something to
    // announce on whatever the machine really has.
    dc.interfaces = [] {
      discovery::Interface i;
      i.name = "eth0";
      i.index = 2;
      i.up = i.multicast = true;
      return std::vector<discovery::Interface>{i};
    };
  };
  Build(c, o);
  Start();
  // The discovery service does not exist before Start and its socket may come up a little later,
  // so both are waited for. The port was left to the system and is read from the status after
  // that.
  ASSERT_TRUE(Eventually([&] { return app->Discovery() && app->Discovery()->Status().udp; }));
  int udp = app->Discovery()->Status().udp_port;

  auto got = discovery::Probe("127.0.0.1:" + std::to_string(udp), 2s);
  ASSERT_TRUE(got);
  auto row = app->Store().Identity(base::Context(), "Den");
  ASSERT_TRUE(row);
  std::string fp = app->Identity().Fingerprint();
  discovery::Info want;
  want.sid = row->sid;
  want.name = "Den";
  want.pair = true;  // a first start opens the window
  // The answer has the first 16 characters of the fingerprint in one field and the whole of it in
  // another.
  want.fp = fp.substr(0, 16);
  want.port = app->APIAddr().port;
  want.platform = platform::PlatformName();
  want.version = "1.0.33";
  want.cert_sha256 = fp;
  // Both sides are turned into their JSON text, which compares the written fields at once and
  // prints both answers when they differ.
  EXPECT_EQ(discovery::InfoJSON(*got), discovery::InfoJSON(want));

  // The announcement changes at once, not at the next minute's check.
  ASSERT_TRUE(Eventually([&] { return responder->Latest({"name=Den", "pair=1"}); }));
  // Closing the window must change the announcement by itself. The name follows below, and
  // "pair=0" has to survive that second change.
  app->Pairing().Close(base::Context());
  EXPECT_TRUE(Eventually([&] { return responder->Latest({"pair=0"}); }));
  app::Settings req;
  req.pad_before_s = req.pad_after_s = req.delete_watched_after_days = req.disk_low_percent = -1;
  req.name = "Attic";
  ASSERT_TRUE(app->Settings().PutSettings(base::Context(), req));
  EXPECT_TRUE(Eventually([&] { return responder->Latest({"name=Attic", "pair=0"}); }));
  // The answer to a probe is checked again besides the announcement, as the two reach a client by
  // different ways and both must follow the changes.
  got = discovery::Probe("127.0.0.1:" + std::to_string(udp), 2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "Attic");
  EXPECT_FALSE(got->pair);

  Stop();
}

}  // namespace
}  // namespace luram::server
