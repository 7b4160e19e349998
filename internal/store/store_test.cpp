/*
 * Checks the store from its files upwards: opening a data folder, file modes and refusals, schema
 * migrations, prepared statements, table constraints, sealing, ids, atomic file writes and the
 * clock. Each test that needs files works in its own temporary folder, and tests of later runs
 * close one store in an inner block before opening the next on the same folder. Old databases are
 * made by opening with a shortened migration list and filling rows by raw SQL. Some tests replace
 * process-wide state (the umask, the clock, the sync call, the platform's file protection) and
 * must put it back before the next test runs.
 */
#include "internal/store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <vector>

#include "internal/base/thread.h"
#include "internal/platform/platform.h"
#include "internal/store/conns.h"
#include "internal/testutil/cleanup.h"
#include "internal/testutil/tempdir.h"

namespace luram::store {
namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Gives the permission bits without the file type. A file that cannot be examined gives 0, which
// matches none of the modes expected here.
unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names of the schema's tables and indexes together, without SQLite's own. It takes the writer
// connection with a context that never ends, so a caller that still holds a writer lease would
// wait forever.
std::set<std::string> Tables(Store& s) {
  auto c = detail::Conns::W(s, base::Context());
  std::set<std::string> out;
  auto st =
      (*c)->Prepare("SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%'");
  while (*st->Step()) out.insert(st->Text(0));
  return out;
}

TEST(StoreOpenTest, FreshDataDirectory) {
  TempDir tmp;
  // Neither a nor a/b exists yet, so the open has to make the whole chain of folders.
  std::string dir = tmp.Join("a/b/data");
  auto s = Store::Open(dir);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ReadFile(dir + "/secret.key").size(), 32u);
  EXPECT_EQ(ModeOf(dir + "/secret.key"), 0600u);
  EXPECT_EQ(ModeOf(dir + "/server.db"), 0600u);
  EXPECT_EQ((*s)->SchemaVersion(base::Context()).value(), kSchemaVersion);
  // The comparison is exact in both directions: a migration that adds, drops or renames a table or
  // index must change this list too.
  std::set<std::string> want = {"server",
                                "device",
                                "account",
                                "channel",
                                "channel_epg",
                                "channel_account",
                                "channel_meta",
                                "epg_source",
                                "programme",
                                "programme_series",
                                "programme_source",
                                "programme_start",
                                "rule",
                                "recording",
                                "recording_time",
                                "recording_rule",
                                "recording_sport_event",
                                "recording_end",
                                "recording_order",
                                "segment",
                                "command_log",
                                "settings"};
  EXPECT_EQ(Tables(**s), want);
}

// The log holds settings and rows in clear: it must be owner-only from the
// moment SQLite makes it, whatever the umask, and a looser file from an
// earlier run is tightened at the next open.
TEST(StoreOpenTest, DatabaseLogAndSharedMemoryAreOwnerOnly) {
  TempDir tmp;
  const std::string db = tmp.Join("server.db");
  // Under this umask a file made with the usual 0666 would come out as 0644, so a mode of 0600
  // below can only come from the store.
  mode_t old = ::umask(0022);
  testutil::Cleanup restore([old] { ::umask(old); });
  {
    auto s = Store::Open(tmp.Path());
    ASSERT_TRUE(s) << s.error().Message();
    // A write makes sure that the log and the shared-memory file exist before their modes are
    // read.
    ASSERT_FALSE((*s)->SetSetting(base::Context(), "k", "v"));
    for (const char* f : {"", "-wal", "-shm"}) EXPECT_EQ(ModeOf(db + f), 0600u) << "first run: server.db" << f;
    for (const char* f : {"", "-wal", "-shm"}) ASSERT_EQ(::chmod((db + f).c_str(), 0644), 0);
    // The files stay behind as a crash would leave them.
    ASSERT_EQ(::link((db + "-wal").c_str(), tmp.Join("wal.keep").c_str()), 0);
    // SQLite deletes both side files when the last connection closes. A second hard link keeps the
    // content and the loosened mode, and the renames below put the files back under their own
    // names.
    ASSERT_EQ(::link((db + "-shm").c_str(), tmp.Join("shm.keep").c_str()), 0);
  }
  ::rename(tmp.Join("wal.keep").c_str(), (db + "-wal").c_str());
  ::rename(tmp.Join("shm.keep").c_str(), (db + "-shm").c_str());
  auto s = Store::Open(tmp.Path());
  ASSERT_TRUE(s) << s.error().Message();
  for (const char* f : {"", "-wal", "-shm"}) EXPECT_EQ(ModeOf(db + f), 0600u) << "reopen: server.db" << f;
  // The setting is still readable, so tightening the left-over files did not cost their content.
  EXPECT_EQ((*s)->Setting(base::Context(), "k"), "v");
}

// A connection opened while another holds the database's lock waits for it
// (up to the busy timeout) in every pragma, the journal mode included.
TEST(StoreOpenTest, OpeningWaitsForALockHeldElsewhere) {
  TempDir tmp;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(tmp.Join("server.db").c_str(), &other), SQLITE_OK);
  testutil::Cleanup close_other([&] { sqlite3_close(other); });
  // The insert inside an exclusive transaction keeps the lock held, so the store's first
  // connection meets a locked database.
  ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE outside(x); BEGIN EXCLUSIVE; INSERT INTO outside VALUES(1)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  // Open blocks this thread, so the lock has to be released from another one. The 200 ms give the
  // open time to run into it first.
  base::Thread releaser("release", [other] {
    base::SleepFor(base::Context(), std::chrono::milliseconds(200));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto s = Store::Open(tmp.Path());
  // Joined before the first check: a failed ASSERT returns from the test, and close_other would
  // then close a connection the thread may still be using.
  releaser.Join();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->SchemaVersion(base::Context()).value(), kSchemaVersion);
}

TEST(StoreOpenTest, ExistingDirectoryKeepsItsMode) {
  TempDir tmp;
  std::string dir = tmp.Join("data");
  // The umask can take bits away from what mkdir is asked for, so the mode is set once more by
  // chmod.
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  ::chmod(dir.c_str(), 0750);
  ASSERT_TRUE(Store::Open(dir));
  // The 0700 that Open passes on is for folders it creates; one that was there before is not
  // changed.
  EXPECT_EQ(ModeOf(dir), 0750u);
}

TEST(StoreOpenTest, KeyOfWrongLengthFailsAndIsKept) {
  // One byte less, one more, and none at all: an empty key file counts as a damaged key, not as a
  // missing one that may be created anew.
  for (size_t len : {0, 31, 33}) {
    TempDir tmp;
    std::string key(len, 'k');
    WriteFile(tmp.Join("secret.key"), key);
    auto s = Store::Open(tmp.Path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), fmt::format("key file {}/secret.key: want 32 bytes, got {}", tmp.Path(), len));
    EXPECT_EQ(ReadFile(tmp.Join("secret.key")), key) << "the key file is never replaced";
    struct stat st;
    // The key is loaded before the database file is prepared, so a bad key ends the open while
    // server.db does not exist yet.
    EXPECT_NE(::stat(tmp.Join("server.db").c_str(), &st), 0) << "nothing opened";
  }
}

TEST(StoreOpenTest, UnusableDataDirectory) {
  TempDir tmp;
  WriteFile(tmp.Join("file"), "x");
  // A regular file stands where a parent folder is needed, so the error names that file and not
  // the full path asked for.
  auto s = Store::Open(tmp.Join("file/data"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "mkdir " + tmp.Join("file") + ": not a directory");
}

// What fn gives when it runs as the unprivileged user "nobody" in a child
// process (the tests run as root, whom no file mode stops), or in this
// process when it is not root.
std::string AsNobody(const std::function<std::string()>& fn) {
  // Without root there is no other user to switch to, and file modes already apply to this
  // process.
  if (::geteuid() != 0) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe>";
  pid_t pid = ::fork();
  // The child gives up root for good, which the test process itself must not do. It sends its text
  // through the pipe and leaves by _exit, so exit handlers and buffered output copied from the
  // parent do not run a second time.
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(30);  // an open that blocks ends the child, not the test run
    // The group goes first: once the user id is no longer root, the process may not change its
    // group.
    std::string out = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? fn() : "<setuid>";
    [[maybe_unused]] ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's own write end is closed by now. While it stayed open, read would wait for more
  // data even after the child had ended.
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal, the alarm included, gives its status as text, so the caller's
  // comparison fails with the reason and not with an empty string.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("<child status {}>", status);
  return out;
}

// A store whose files the server's user may not use does not start: a
// database it may only read would fail at the first write (a recording's),
// so the open names the file, keeps the system's reason and says what to
// do, and changes nothing.
TEST(StoreOpenTest, FilesTheServerMayNotWriteEndTheOpenWithTheirNames) {
  const std::string fix = " (give the data folder and its files back to the user the server runs as)";
  struct Case {
    std::string name;
    std::string file;  // made unusable: owned by root, mode below
    unsigned mode;
    std::string want;  // with D for the folder
  };
  // The open takes the key first, then the database, then the log, so each case passes the earlier
  // files and stops at its own. The key's mode is the normal one; under root it is unreadable
  // because root keeps owning it.
  const std::vector<Case> cases = {
      {"database read-only", "server.db", 0444, "open D/server.db: permission denied" + fix},
      {"log read-only", "server.db-wal", 0444, "open D/server.db-wal: permission denied" + fix},
      {"key unreadable", "secret.key", 0600, "open D/secret.key: permission denied" + fix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    {
      auto s = Store::Open(tmp.Path());
      ASSERT_TRUE(s) << s.error().Message();
      ASSERT_FALSE((*s)->SetSetting(base::Context(), "k", "v"));
      // The log stays behind, as a crash would leave it.
      ASSERT_EQ(::link((tmp.Join("server.db-wal")).c_str(), tmp.Join("wal.keep").c_str()), 0);
    }
    ASSERT_EQ(::rename(tmp.Join("wal.keep").c_str(), tmp.Join("server.db-wal").c_str()), 0);
    // The other user must be able to enter the folder, or each case would fail on the path and not
    // on its own file.
    ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
    if (::geteuid() == 0) {
      // Everything else belongs to the server's user.
      for (const char* f : {"secret.key", "server.db", "server.db-wal", "server.db-shm"}) {
        // The file of the case stays with root, so that its mode decides what the other user may
        // do with it.
        if (c.file != f) (void)::chown(tmp.Join(f).c_str(), 65534, 65534);
      }
    }
    ASSERT_EQ(::chmod(tmp.Join(c.file).c_str(), c.mode), 0);
    // Taken after the modes are set and before the refused open, to show later that the open wrote
    // to neither file.
    const std::string db = ReadFile(tmp.Join("server.db")), wal = ReadFile(tmp.Join("server.db-wal"));

    std::string got = AsNobody([&] {
      auto s = Store::Open(tmp.Path());
      return s ? std::string("opened") : s.error().Message();
    });
    std::string want = c.want;
    // Only the letter D is replaced, the slash stays: "open D/server.db" becomes "open ", the
    // folder and "/server.db".
    want.replace(want.find("D/"), 1, tmp.Path());
    EXPECT_EQ(got, want);
    EXPECT_EQ(ReadFile(tmp.Join("server.db")), db);
    EXPECT_EQ(ReadFile(tmp.Join("server.db-wal")), wal);
  }
}

TEST(StoreOpenTest, NotADatabase) {
  TempDir tmp;
  // The result is a temporary, so this store is closed again at once. It leaves a valid key
  // behind, and the next open gets past the key and as far as the database.
  ASSERT_TRUE(Store::Open(tmp.Path()));
  std::string key = ReadFile(tmp.Join("secret.key"));
  // Two pages' worth of 4096 bytes without SQLite's header. The side files go as well, so that no
  // log belongs to the junk.
  std::string junk(8192, 'j');
  WriteFile(tmp.Join("server.db"), junk);
  ::unlink(tmp.Join("server.db-wal").c_str());
  ::unlink(tmp.Join("server.db-shm").c_str());
  auto s = Store::Open(tmp.Path());
  ASSERT_FALSE(s);
  // Preparing the files sets modes and does not look at content, so the junk is noticed by the
  // first connection, which the migrations make.
  EXPECT_EQ(s.error().Message(), "migrate " + tmp.Join("server.db") + ": file is not a database");
  EXPECT_EQ(ReadFile(tmp.Join("secret.key")), key);
  EXPECT_EQ(ReadFile(tmp.Join("server.db")), junk) << "a foreign file is not repaired";
}

TEST(StoreMigrationTest, FromVersionOneKeepsRows) {
  TempDir tmp;
  {
    // With a list of one script the database stops at version 1, as a store from that time would
    // be.
    auto s = OpenWithMigrations(tmp.Path(), {Migrations()[0]});
    ASSERT_TRUE(s);
    auto c = detail::Conns::W(**s, base::Context());
    ASSERT_TRUE((*c)->Exec("INSERT INTO account(id, kind, creds_enc, updated_at) VALUES(?,?,?,?)", "a1", "m3u",
                           Blob{"x"}, int64_t{5}));
  }
  auto s = Store::Open(tmp.Path());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->SchemaVersion(base::Context()).value(), kSchemaVersion);
  auto c = detail::Conns::R(**s, base::Context());
  auto st = (*c)->Prepare("SELECT id, pushed_by FROM account");
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Text(0), "a1");
  // The insert at version 1 did not set this column; it reads as empty text, not as NULL.
  EXPECT_EQ(st->Text(1), "");
  EXPECT_TRUE(Tables(**s).count("programme_start"));
}

// SQLite's plan for the query, one step a line; empty when it does not
// prepare.
std::string QueryPlan(Store& s, const std::string& sql) {
  auto c = detail::Conns::R(s, base::Context());
  if (!c) return "";
  // The query is planned and not run, so its ? marks can stay unbound.
  auto plan = (*c)->Prepare("EXPLAIN QUERY PLAN " + sql);
  if (!plan) return "";
  // Column 3 of a plan row holds the readable description. A failed step ends the loop just as the
  // last row does, so an error shows as missing text.
  std::string steps;
  while (plan->Step().value_or(false)) steps += plan->Text(3) + "\n";
  return steps;
}

// A store made before the end-time index gains it, keeps its recordings,
// and the finished window of the page's state is then read through it
// instead of through every finished row.
TEST(StoreMigrationTest, OldStoreGainsTheEndIndex) {
  TempDir tmp;
  {
    // The first four scripts only; the index has to come from a later one, which the next open
    // applies.
    auto old = OpenWithMigrations(tmp.Path(), {Migrations()[0], Migrations()[1], Migrations()[2], Migrations()[3]});
    ASSERT_TRUE(old) << old.error().Message();
    EXPECT_FALSE(Tables(**old).count("recording_end"));
    auto c = detail::Conns::W(**old, base::Context());
    // The rows end at 600, 1600 and 2600.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(
          (*c)->Exec("INSERT INTO recording(id, profile_id, channel_key, account_id, start_at, end_at, state, "
                     "created_at, updated_at) VALUES(?, 'p', 'c', 'a', ?, ?, 'done', 1, 1)",
                     fmt::format("r{}", i), int64_t{1000} * i, int64_t{1000} * i + 600));
    }
  }
  auto s = Store::Open(tmp.Path());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->SchemaVersion(base::Context()).value(), kSchemaVersion);
  EXPECT_TRUE(Tables(**s).count("recording_end"));
  RecordingFilter window;
  window.states = {"done", "partial", "failed", "cancelled"};
  // The bound is inclusive: r1 ends exactly at 1600 and stays in, r0 ends at 600 and drops out.
  window.ended_since = 1600;
  auto rows = (*s)->ListRecordings(base::Context(), window);
  ASSERT_TRUE(rows) << rows.error().Message();
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2"}));

  std::string steps = QueryPlan(**s,
                                "SELECT id FROM recording WHERE state IN (?, ?, ?, ?) AND end_at >= ? "
                                "ORDER BY start_at, created_at");
  // The plan has to use both parts of the index, equality on the state and a range on the end. A
  // match on the state alone would still read every finished row.
  EXPECT_NE(steps.find("USING INDEX recording_end (state=? AND end_at>?)"), std::string::npos) << steps;
}

// A store made before the start-order index gains it, and the app's whole
// list is then walked along it, sorted as it is read, instead of through a
// sorter holding every row of the library.
TEST(StoreMigrationTest, OldStoreGainsTheOrderIndex) {
  TempDir tmp;
  {
    // All scripts but the sixth and last, which brings the index.
    auto old = OpenWithMigrations(tmp.Path(), std::vector<std::string>(Migrations().begin(), Migrations().begin() + 5));
    ASSERT_TRUE(old) << old.error().Message();
    EXPECT_FALSE(Tables(**old).count("recording_order"));
    auto c = detail::Conns::W(**old, base::Context());
    // Inserted out of order; the last two share their start.
    const struct {
      const char* id;
      int64_t start, created;
    } rows[] = {{"c", 3000, 1}, {"b", 2000, 9}, {"a", 2000, 5}, {"z", 1000, 7}};
    for (const auto& r : rows) {
      ASSERT_TRUE(
          (*c)->Exec("INSERT INTO recording(id, profile_id, channel_key, account_id, start_at, end_at, state, "
                     "created_at, updated_at) VALUES(?, 'p', 'c', 'a', ?, ?, 'done', ?, 1)",
                     r.id, r.start, r.start + 600, r.created));
    }
  }
  auto s = Store::Open(tmp.Path());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->SchemaVersion(base::Context()).value(), kSchemaVersion);
  EXPECT_TRUE(Tables(**s).count("recording_order"));
  std::vector<std::string> ids;
  // The empty filter asks for the whole list. The ids are gathered in the order of the visits, so
  // the order itself is tested.
  auto err = (*s)->EachCommittedRecording(base::Context(), {},
                                          [&](const Recording& r, std::string_view) { ids.push_back(r.id); });
  ASSERT_FALSE(err) << err.Message();
  // Start decides first: z at 1000, then the two at 2000, then c at 3000. Between those two the
  // creation time decides, a with 5 before b with 9.
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "a", "b", "c"}));

  std::string steps = QueryPlan(**s,
                                "SELECT r.id, c.name FROM recording r LEFT JOIN channel c ON c.stable_key = "
                                "r.channel_key ORDER BY r.start_at, r.created_at");
  EXPECT_NE(steps.find("USING INDEX recording_order"), std::string::npos) << steps;
  // SQLite names a temporary B-tree in the plan when it has to sort rows itself; its absence shows
  // that the index already gives the order.
  EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
}

TEST(StoreMigrationTest, NewerDatabaseIsLeftAlone) {
  TempDir tmp;
  {
    auto s = OpenWithMigrations(tmp.Path(), {Migrations()[0]});
    auto c = detail::Conns::W(**s, base::Context());
    // The file now claims version 7 although one script has run. Migrate starts its loop at the
    // stored version, and 7 is not below the 6 scripts it has, so the loop body never runs.
    ASSERT_FALSE((*c)->ExecScript(fmt::format("PRAGMA user_version = {}", kSchemaVersion + 1)));
  }
  auto s = Store::Open(tmp.Path());
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->SchemaVersion(base::Context()).value(), kSchemaVersion + 1);
  // This index comes with a later script, so its absence shows that the schema is still the first
  // one.
  EXPECT_FALSE(Tables(**s).count("programme_start")) << "no migration ran";
}

TEST(StoreMigrationTest, FailingSecondMigrationRollsBack) {
  TempDir tmp;
  // The second script starts with a valid statement and then breaks off, so the index is really
  // made before the failure and has to be undone.
  auto s = OpenWithMigrations(
      tmp.Path(), {Migrations()[0], "CREATE INDEX ok_part ON programme(stop); CREATE TABLE broken(", Migrations()[2]});
  ASSERT_FALSE(s);
  // A search from the end limited to position 0 is a test for a prefix; the text after it is
  // SQLite's own and is not compared.
  EXPECT_EQ(s.error().Message().rfind("migrate " + tmp.Join("server.db") + ": migration 2: ", 0), 0u)
      << s.error().Message();
  auto again = OpenWithMigrations(tmp.Path(), {Migrations()[0]});
  ASSERT_TRUE(again);
  // Each script commits in a transaction of its own together with its version number, so the first
  // one stays in place when the second fails.
  EXPECT_EQ((*again)->SchemaVersion(base::Context()).value(), 1);
  EXPECT_FALSE(Tables(**again).count("ok_part")) << "the whole migration rolled back";
}

// Statements kept prepared answer each use with that use's bindings, two
// uses of one text at once get two statements, more texts than are kept
// still run, and the store still closes cleanly with statements kept.
TEST(ConnTest, CachedStatements) {
  TempDir tmp;
  auto s = Store::Open(tmp.Path());
  ASSERT_TRUE(s);
  {
    auto c = detail::Conns::W(**s, base::Context());
    ASSERT_TRUE((*c)->Exec("CREATE TABLE t(k INTEGER, v TEXT)"));
    for (int i = 0; i < 30; ++i) ASSERT_TRUE((*c)->Exec("INSERT INTO t VALUES(?, ?)", i, fmt::format("v{}", i)));
    // The statement lives for one call and is given back on return, so consecutive calls with this
    // text can reuse it.
    auto value = [&](int k) {
      auto st = (*c)->PrepareCached("SELECT v FROM t WHERE k = ?");
      EXPECT_TRUE(st);
      st->BindAll(k);
      return *st->Step() ? st->Text(0) : std::string("none");
    };
    EXPECT_EQ(value(3), "v3");
    EXPECT_EQ(value(4), "v4") << "the kept statement is reset and bound anew";
    // No row has this key; a leftover from the call before would show as v4.
    EXPECT_EQ(value(99), "none");
    {
      auto outer = (*c)->PrepareCached("SELECT v FROM t WHERE k = ?");
      outer->BindAll(5);
      ASSERT_TRUE(*outer->Step());
      EXPECT_EQ(value(6), "v6") << "a second use while the first is open";
      // The outer statement still stands on its own row. Had both uses shared one statement, the
      // inner bind and step would have moved it.
      EXPECT_EQ(outer->Text(0), "v5");
    }
    // Thirty different texts, to go past what is kept. The keys are 0 to 29, so k < n matches
    // exactly n rows and each answer shows that its own text ran.
    for (int n = 0; n < 30; ++n) {
      auto st = (*c)->PrepareCached(fmt::format("SELECT count(*) FROM t WHERE k < {}", n));
      ASSERT_TRUE(st);
      ASSERT_TRUE(*st->Step());
      EXPECT_EQ(st->Int(0), n);
    }
    EXPECT_EQ(value(7), "v7");
    EXPECT_FALSE((*c)->PrepareCached("SELECT nothing FROM nowhere")) << "a bad text fails as it would uncached";
  }
  // Close gives the writer's error, false when there is none. The lease went back at the end of
  // the block above.
  EXPECT_FALSE((*s)->Close());
}

TEST(SchemaTest, ConstraintsAndDefaults) {
  TempDir tmp;
  auto s = Store::Open(tmp.Path());
  auto c = detail::Conns::W(**s, base::Context());
  EXPECT_TRUE((*c)->Exec("INSERT INTO server(id, sid, name, created_at) VALUES(1,'s','n',0)"));
  // The server table holds a single row, with id 1; the same goes for channel_meta below.
  EXPECT_FALSE((*c)->Exec("INSERT INTO server(id, sid, name, created_at) VALUES(2,'s','n',0)"));
  EXPECT_FALSE((*c)->Exec("INSERT INTO channel_meta(id, generation, pushed_at, count) VALUES(2,'g',0,0)"));
  std::string token(32, 't');
  EXPECT_TRUE((*c)->Exec("INSERT INTO device(id, token_sha256, paired_at) VALUES('d1',?,0)", Blob{token}));
  // A different device id with the same token must be refused, since a device is looked up by its
  // token.
  EXPECT_FALSE((*c)->Exec("INSERT INTO device(id, token_sha256, paired_at) VALUES('d2',?,0)", Blob{token}));

  ASSERT_TRUE(
      (*c)->Exec("INSERT INTO recording(id, profile_id, channel_key, account_id, start_at, end_at, "
                 "state, created_at, updated_at) VALUES('r','p','c','a',0,0,'scheduled',0,0)"));
  ASSERT_TRUE((*c)->Exec("INSERT INTO rule(id, profile_id, kind, created_at) VALUES('u','p','series',0)"));
  // One recording joined with one rule gives exactly one row: columns 0 to 2 are the recording's
  // defaults, 3 to 5 the rule's.
  auto st = (*c)->Prepare(
      "SELECT r.pad_before_s, r.pad_after_s, r.incidents, u.pad_before_s, u.pad_after_s, u.new_only "
      "FROM recording r, rule u");
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Int(0), 120);
  EXPECT_EQ(st->Int(1), 300);
  EXPECT_EQ(st->Text(2), "[]");
  EXPECT_EQ(st->Int(3), -1);
  EXPECT_EQ(st->Int(4), -1);
  EXPECT_EQ(st->Int(5), 1);
}

TEST(SealerTest, SealAndOpen) {
  auto sealer = Sealer::New(std::string(32, 'k'));
  ASSERT_TRUE(sealer);
  auto empty = sealer->Seal("");
  ASSERT_TRUE(empty);
  // Sealing adds 28 bytes to any text: a nonce of 12 and a tag of 16.
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_EQ(sealer->Open(*empty).value(), "");
  // Each call uses a new nonce, so equal texts cannot be recognised by their sealed form.
  EXPECT_NE(*sealer->Seal("secret"), *sealer->Seal("secret"));
  EXPECT_EQ(sealer->Open(*sealer->Seal("secret")).value(), "secret");

  // One byte less than a nonce fails on length. With 12 bytes the nonce is complete but nothing is
  // left to check it against, and that must fail too.
  auto short_blob = sealer->Open(std::string(11, 'x'));
  ASSERT_FALSE(short_blob);
  EXPECT_EQ(short_blob.error().Message(), "sealed blob too short");
  EXPECT_FALSE(sealer->Open(std::string(12, 'x'))) << "a nonce without a tag";

  std::string sealed = *sealer->Seal("password");
  // Flips each bit once: 8 bytes of text and 28 added make 36 bytes or 288 bits, for example bit
  // 10 is bit 2 of byte 1. Nonce, content and tag are thus all shown to be covered by the check.
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    std::string bad = sealed;
    bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
    auto r = sealer->Open(bad);
    ASSERT_FALSE(r) << "bit " << bit;
    EXPECT_EQ(r.error().Message(), "cipher: message authentication failed");
  }
  auto other = Sealer::New(std::string(32, 'o'));
  EXPECT_FALSE(other->Open(sealed));
  EXPECT_FALSE(Sealer::New(std::string(31, 'k')));
}

TEST(NewIDTest, Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    std::string id = NewID();
    ASSERT_EQ(id.size(), 36u);
    for (size_t p : {8, 13, 18, 23}) EXPECT_EQ(id[p], '-');
    // The first digit of byte 6, whose upper half NewID sets to 4: eight digits, a dash, four
    // digits and a dash come before it.
    EXPECT_EQ(id[14], '4');
    // The first digit of byte 8. Its top two bits are set to 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (char ch : id) EXPECT_TRUE(ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
}

TEST(WriteFileAtomicTest, ReplacesWholeWithTheModeAsked) {
  TempDir tmp;
  std::string path = tmp.Join("admin.key");
  // This umask would cut the 0640 asked for down to 0600 at creation; the mode set on the open
  // file afterwards has to bring it back.
  mode_t old = ::umask(0077);
  ASSERT_FALSE(WriteFileAtomic(path, "first", 0640));
  ::umask(old);
  EXPECT_EQ(ModeOf(path), 0640u);
  ASSERT_FALSE(WriteFileAtomic(path, "second", 0640));
  EXPECT_EQ(ReadFile(path), "second");
  struct stat st;
  // The rename moved the temporary file over the target, so a success leaves nothing under the
  // .tmp name.
  EXPECT_NE(::stat((path + ".tmp").c_str(), &st), 0);

  auto err = WriteFileAtomic(tmp.Join("missing/x"), "y", 0600);
  ASSERT_TRUE(err);
  // The temporary file is opened first, so the error names it and not the target.
  EXPECT_EQ(err.Message(), "open " + tmp.Join("missing/x.tmp") + ": no such file or directory");
}

TEST(WriteFileAtomicTest, KeysForTheOwnerAloneGetThePrivateAccessList) {
  TempDir tmp;
  std::vector<std::string> protected_paths;
  std::vector<size_t> sizes_then;
  // Empty and so no error at first. The hook below holds it by reference, and setting it later
  // makes the hook refuse.
  base::Error refuse;
  platform::ProtectPrivateFile = [&](const std::string& path) {
    protected_paths.push_back(path);
    struct stat st {};
    // The size at the moment of the call shows whether content was already written; 99 marks a
    // failed stat, so that it cannot pass for an empty file.
    sizes_then.push_back(::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 99);
    return refuse;
  };
  testutil::Cleanup restore([] { platform::UsePortableDefaults(); });
  // Protection depends on the group and other bits alone: 0700 & 077 is 0 and gets it, 0604 & 077
  // is 4 and does not.
  struct Case {
    const char* name;
    unsigned mode;
    bool protect;
  } cases[] = {{"secret.key", 0600, true}, {"key.pem", 0600, true},   {"owner-only exec", 0700, true},
               {"admin.key", 0640, false}, {"cert.pem", 0644, false}, {"other bit only", 0604, false}};
  for (const Case& c : cases) {
    protected_paths.clear();
    sizes_then.clear();
    std::string path = tmp.Join(c.name);
    ASSERT_FALSE(WriteFileAtomic(path, "content", c.mode)) << c.name;
    if (c.protect) {
      EXPECT_EQ(protected_paths, std::vector<std::string>{path + ".tmp"}) << c.name;
      EXPECT_EQ(sizes_then, std::vector<size_t>{0}) << c.name << ": before anything is written";
    } else {
      EXPECT_TRUE(protected_paths.empty()) << c.name;
    }
  }
  // A key that cannot be protected is not put in place.
  refuse = base::Errorf("access is denied");
  std::string path = tmp.Join("secret.key");
  auto err = WriteFileAtomic(path, "new", 0600);
  EXPECT_EQ(err.Message(), "protect " + path + ".tmp: access is denied");
  // The refusal comes before the write and the rename, so the target keeps what the loop above put
  // there.
  EXPECT_EQ(ReadFile(path), "content");
}

TEST(WriteFileAtomicTest, ConcurrentReaderNeverSeesAPartialFile) {
  TempDir tmp;
  std::string path = tmp.Join("f");
  // Each content repeats a single letter, so a read that is cut short or mixes the two equals
  // neither.
  const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
  ASSERT_FALSE(WriteFileAtomic(path, a, 0600));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  base::Thread reader("reader", [&] {
    while (!stop) {
      std::string got = ReadFile(path);
      if (got != a && got != b) bad++;
    }
  });
  testutil::Cleanup stop_reader([&] {
    stop = true;
    reader.Join();
  });
  // The file starts as a and round 0 writes b, so each round really changes the content under the
  // reader.
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(WriteFileAtomic(path, i % 2 ? a : b, 0600));
  stop_reader.Run();
  EXPECT_EQ(bad.load(), 0);
}

// What each sync saw: the file or folder synced, and the target's content at
// that moment.
struct SyncSeen {
  std::string what;
  std::string target;
};
// The sync hook is a plain function pointer and cannot carry captured state, so the record and the
// path to watch are globals, set before the hook goes in.
std::vector<SyncSeen>* seen_syncs = nullptr;
std::string seen_target;

// Stands in for fsync: it finds the descriptor's name through /proc, notes the target's content at
// that moment, and then does the real sync and returns its result.
int RecordingSync(int fd) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char buf[4096];
  // readlink adds no closing zero, so the name is built from the length it returns.
  ssize_t n = ::readlink(link, buf, sizeof(buf) - 1);
  std::string what = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
  seen_syncs->push_back({what, ReadFile(seen_target)});
  return ::fsync(fd);
}

// The content is synced before the rename, and the folder after it: only
// then does the new file survive a power loss.
TEST(WriteFileAtomicTest, SyncsTheFileThenTheFolder) {
  TempDir tmp;
  std::string path = tmp.Join("secret.key");
  // Written before the hook is in place, so its syncs are not recorded, and the target has an old
  // content to tell from the new one.
  ASSERT_FALSE(WriteFileAtomic(path, "old", 0600));
  std::vector<SyncSeen> syncs;
  seen_syncs = &syncs;
  seen_target = path;
  detail::sync_fd = RecordingSync;
  testutil::Cleanup restore([] { detail::sync_fd = ::fsync; });
  ASSERT_FALSE(WriteFileAtomic(path, "new", 0600));
  restore.Run();
  char real[4096];
  // The names from /proc have their links resolved, so the folder's path must be resolved too
  // before the two are compared.
  ASSERT_NE(::realpath(tmp.Path().c_str(), real), nullptr);
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0].what, std::string(real) + "/secret.key.tmp");
  EXPECT_EQ(syncs[0].target, "old") << "the file is synced before the rename";
  EXPECT_EQ(syncs[1].what, std::string(real));
  EXPECT_EQ(syncs[1].target, "new") << "the folder is synced after the rename";
}

TEST(StoreClockTest, Replaceable) {
  SetClock([] { return base::FromUnix(1234); });
  EXPECT_EQ(NowUnix(), 1234);
  // Besides checking the way back to the system clock, this keeps the fixed time from reaching
  // later tests.
  SetClock(nullptr);
  EXPECT_GT(NowUnix(), 1700000000);
}

TEST(ErrNotFoundTest, TextAndIdentity) {
  EXPECT_EQ(ErrNotFound().Message(), "not found");
  // Callers add context to the error by wrapping it, and the comparison must still find the shared
  // value inside.
  EXPECT_TRUE(base::Is(base::Wrap(ErrNotFound(), "recording x"), ErrNotFound()));
}

}  // namespace
}  // namespace luram::store
