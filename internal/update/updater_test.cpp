/*
 * Drives an Updater against a feed on loopback and a clock the tests move by hand, and reads the
 * outcome from its status, update.json, the log lines and the counters of the rig. Checks and
 * installs go through the client of the fake feed, so a test causes failures by changing, holding
 * or replacing what the feed serves. Installs run on a task of their own, so tests poll with
 * Eventually, which uses real time, before they assert. Tests with a Loop must let it go to sleep
 * on the manual clock before time moves, or the advance could come before the sleep it is meant to
 * end.
 */
#include "internal/update/updater.h"

#include <sys/stat.h>

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/i18n/i18n.h"
#include "internal/update/appliers.h"
#include "internal/update/status_json.h"
#include "internal/update/updater_rig_test.h"

namespace luram::update {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

using testutil::FileMode;

// Construction alone must bring the record up to date: no check runs here, so the state, the log
// line and the rewritten file come from New. A pending version is settled in one of three ways:
// completed when the running version is at least that one, failed when the hand-over is too old,
// otherwise still installing.
TEST(UpdaterTest, ConstructionSettlesTheStoredRecord) {
  const int64_t now = 1'700'000'000;
  struct Case {
    std::string name;
    std::string file;  // update.json before; "" for none
    std::string state;
    ordered_json want;  // update.json after
    std::string log;    // a line that must be logged
  };
  // The record in the file's key order.
  auto rec = [](nlohmann::json extra) {
    // The keys are copied by two fixed lists because extra is a plain json object, which sorts its
    // keys, while ordered_json compares objects in insertion order. A key added to the file must
    // be put at its place in these lists, or equal contents compare as different.
    ordered_json j = {{"current", "1.0.33"}};
    for (const char* k : {"available", "checkedAt"}) {
      if (extra.contains(k)) j[k] = extra[k];
    }
    j["auto"] = true;
    for (const char* k : {"pending", "pendingSince", "error", "failedVersion", "failedAttempts"}) {
      if (extra.contains(k)) j[k] = extra[k];
    }
    return j;
  };
  // The two ages lie on either side of the default time-out of 20 minutes. 25 minutes gives
  // 1699998500 and a failed install; 5 minutes gives 1699999700 and one that is still waiting.
  // Both count from the start time of the rig's clock, so now must equal it.
  std::string since25 = std::to_string(now - 25 * 60), since5 = std::to_string(now - 5 * 60);
  // A field of the wrong type, or a number past 64 bits, discards the whole record, so a valid
  // "available" beside it goes too; a negative failure count is dropped alone and its version
  // stays. The extreme times would overflow a plain subtraction from now: the smallest must count
  // as long ago, the largest as still to come. Versions compare by number, so 1.0.9 is older than
  // 1.0.33 although it sorts after it as text. "auto" comes from the configuration, even where the
  // file says false.
  for (
      const Case& tc : std::vector<Case>{
          {"no file", "", "idle", {{"current", "1.0.33"}, {"auto", true}}, ""},
          {"pending version now running",
           R"({"current":"1.0.32","pending":"1.0.33","pendingSince":1,"error":"x","failedVersion":"1.0.33","failedAttempts":2,"auto":false})",
           "idle",
           {{"current", "1.0.33"}, {"auto", true}},
           "updated to 1.0.33"},
          {"pending older than running",
           R"({"pending":"1.0.30","pendingSince":1})",
           "idle",
           {{"current", "1.0.33"}, {"auto", true}},
           "updated to 1.0.33"},
          {"hand-over 25 minutes ago",
           R"({"pending":"1.0.34","pendingSince":)" + since25 + "}",
           "failed",
           {{"current", "1.0.33"},
            {"auto", true},
            {"error", "the update to 1.0.34 did not complete"},
            {"failedVersion", "1.0.34"},
            {"failedAttempts", 1}},
           "update failed: the update to 1.0.34 did not complete"},
          {"second failure of that version",
           R"({"pending":"1.0.34","pendingSince":)" + since25 + R"(,"failedVersion":"1.0.34","failedAttempts":1})",
           "failed",
           {{"current", "1.0.33"},
            {"auto", true},
            {"error", "the update to 1.0.34 did not complete"},
            {"failedVersion", "1.0.34"},
            {"failedAttempts", 2}},
           ""},
          {"hand-over 5 minutes ago", R"({"pending":"1.0.34","pendingSince":)" + since5 + "}", "installing",
           rec({{"pending", "1.0.34"}, {"pendingSince", now - 300}}), ""},
          {"hand-over in the future", R"({"pending":"1.0.34","pendingSince":)" + std::to_string(now + 86400) + "}",
           "installing", rec({{"pending", "1.0.34"}, {"pendingSince", now + 86400}}), ""},
          {"largest hand-over time", R"({"pending":"1.0.34","pendingSince":9223372036854775807})", "installing",
           rec({{"pending", "1.0.34"}, {"pendingSince", std::numeric_limits<int64_t>::max()}}), ""},
          {"smallest hand-over time", R"({"pending":"1.0.34","pendingSince":-9223372036854775808})", "failed",
           rec({{"error", "the update to 1.0.34 did not complete"},
                {"failedVersion", "1.0.34"},
                {"failedAttempts", 1}}),
           ""},
          {"hand-over time past 64 bits",
           R"({"pending":"1.0.34","pendingSince":18446744073709551615})",
           "idle",
           {{"current", "1.0.33"}, {"auto", true}},
           ""},
          {"available newer kept", R"({"available":"1.0.34","checkedAt":5})", "idle",
           rec({{"available", "1.0.34"}, {"checkedAt", 5}}), ""},
          {"available equal cleared", R"({"available":"1.0.33"})", "idle", rec({}), ""},
          {"available older cleared", R"({"available":"1.0.9"})", "idle", rec({}), ""},
          {"available unparsable cleared", R"({"available":"soon"})", "idle", rec({}), ""},
          {"available unsafe cleared", R"({"available":"1.0.34+a/b"})", "idle", rec({}), ""},
          {"not JSON", "{\"available\": \"1.0.34\"", "idle", rec({}), ""},
          {"not an object", "[1,2]", "idle", rec({}), ""},
          {"wrong type", R"({"available":"1.0.34","checkedAt":"yesterday"})", "idle", rec({}), ""},
          {"auto not a boolean", R"({"available":"1.0.34","auto":1})", "idle", rec({}), ""},
          {"fractional number", R"({"available":"1.0.34","failedAttempts":1.5})", "idle", rec({}), ""},
          {"negative failure count", R"({"failedVersion":"1.0.34","failedAttempts":-4})", "idle",
           rec({{"failedVersion", "1.0.34"}}), ""},
      }) {
    SCOPED_TRACE(tc.name);
    Rig rig;
    // The record has to be in place before New, which reads it once. With no file the folder is
    // missing as well, and construction still has to leave a readable update.json behind.
    if (!tc.file.empty()) rig.WriteState(tc.file);
    auto u = rig.New();
    Status s = u->GetStatus("en");
    EXPECT_EQ(s.state, tc.state);
    EXPECT_EQ(rig.State(), tc.want) << testutil::ReadFile(rig.StatePath());
    if (!tc.log.empty()) {
      EXPECT_EQ(rig.log.Count(tc.log), 1) << tc.log;
    }
  }
}

// Pins the exact bytes, since the file is read again after a restart. Fields without a value, such
// as pending and error, are left out instead of being written empty, and the text ends with a line
// feed.
TEST(UpdaterTest, StateFileForm) {
  Rig rig;
  rig.feed.Publish("1.0.34", {{"a", "b"}});
  auto u = rig.New();
  EXPECT_EQ(FileMode(rig.DataDir()), 0750u);
  EXPECT_EQ(rig.log.Count("test release key"), TrustsTestKey() ? 1 : 0);
  auto [status, err] = u->Check(base::Context());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(testutil::ReadFile(rig.StatePath()),
            "{\n  \"current\": \"1.0.33\",\n  \"available\": \"1.0.34\",\n  \"checkedAt\": 1700000000,\n"
            "  \"auto\": true\n}\n");
  EXPECT_EQ(FileMode(rig.StatePath()), 0644u);
  // A temporary file left beside the record would mean that the write was not carried through to
  // its final rename.
  EXPECT_FALSE(std::filesystem::exists(rig.StatePath() + ".tmp"));
  u->SetAuto(false);
  EXPECT_EQ(rig.State()["auto"], false);

  // Without a data folder nothing is written anywhere.
  Config c = rig.MakeConfig();
  c.data_dir.clear();
  auto none = Updater::New(std::move(c));
  // The result is then held in memory alone, and the status must still show it.
  none->Check(base::Context());
  EXPECT_EQ(none->GetStatus("en").available, "1.0.34");
}

TEST(UpdaterTest, StatusOfAnInstallationThatCannotUpdateItself) {
  Rig rig;
  // The applier supplies a translation key and its arguments, not a finished sentence, so one
  // updater can answer each caller in the language asked for.
  auto u = rig.New("1.0.33", std::make_unique<ManualApplier>("linux", "update.how.manual",
                                                             std::vector<std::string>{DownloadPage()}));
  Status en = u->GetStatus("en");
  EXPECT_EQ(en.state, "unsupported");
  EXPECT_FALSE(en.can_apply);
  EXPECT_EQ(en.how, "Download the new version from " + DownloadPage() + ".");
  EXPECT_EQ(u->GetStatus("de").how, i18n::T("de", "update.how.manual", DownloadPage()));
  // Without this the line before could pass on a German text that is merely the English one.
  EXPECT_NE(u->GetStatus("de").how, en.how);
  // Unlike update.json, the client's view keeps keys that have no value: "available" and "error"
  // appear as empty strings and checkedAt as 0.
  ordered_json j = en;
  EXPECT_EQ(j.dump(),
            "{\"current\":\"1.0.33\",\"available\":\"\",\"checkedAt\":0,\"state\":\"unsupported\","
            "\"canApply\":false,\"how\":\"Download the new version from " +
                DownloadPage() + ".\",\"auto\":true,\"error\":\"\"}");
  EXPECT_TRUE(base::Is(u->Apply(base::Context()), ErrCannotUpdate()));

  // Checks still show a newer version.
  rig.feed.Publish("1.0.34", {{"a", "b"}});
  auto [s, err] = u->Check(base::Context());
  EXPECT_FALSE(err);
  EXPECT_EQ(s.available, "1.0.34");
  // A successful check elsewhere ends in "idle"; here it must not hide that the installation
  // cannot be updated.
  EXPECT_EQ(s.state, "unsupported");

  Config none = rig.MakeConfig();
  // A missing applier behaves like one that cannot apply, except that there are no instructions to
  // show.
  none.applier.reset();
  auto bare = Updater::New(std::move(none));
  EXPECT_EQ(bare->GetStatus("en").state, "unsupported");
  EXPECT_EQ(bare->GetStatus("en").how, "");
  EXPECT_TRUE(base::Is(bare->Apply(base::Context()), ErrCannotUpdate()));
}

// The steps build on one another: each failure starts from the state the step before left, so
// their order matters. A network failure says nothing about the release and keeps it on offer,
// while a bad signature withdraws it.
TEST(UpdaterTest, ChecksAndTheirFailures) {
  Rig rig;
  rig.feed.Publish("1.0.34", {{"a", "b"}});
  auto u = rig.New();

  auto [found, err] = u->Check(base::Context());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(found.available, "1.0.34");
  EXPECT_EQ(found.state, "idle");
  EXPECT_EQ(rig.log.Count("update available: 1.0.34 (current 1.0.33)"), 1);
  u->Check(base::Context());
  // The second check finds the same version, and a find that is already known is not logged again.
  EXPECT_EQ(rig.log.Count("update available"), 1);

  // A network failure keeps what is known.
  rig.feed.SetOverride([](const testutil::SeenRequest&) { return testutil::TextReply(500, "Internal Server Error"); });
  // Moving the clock makes the later comparison with Now() meaningful: a failed check must stamp
  // its time too, not keep that of the last success.
  rig.clock.Advance(1h);
  auto [down, down_err] = u->Check(base::Context());
  // The caller gets the bare error; the stored text below carries the prefix "check: ", which
  // tells it apart from a failed install.
  EXPECT_EQ(down_err.Message(), "GET dl/latest/VERSION: HTTP 500");
  EXPECT_EQ(down.available, "1.0.34");
  EXPECT_EQ(down.state, "idle");
  EXPECT_EQ(down.error, "check: GET dl/latest/VERSION: HTTP 500");
  EXPECT_EQ(down.checked_at, rig.Now());
  EXPECT_EQ(rig.log.Count("update check failed: GET dl/latest/VERSION: HTTP 500"), 1);
  rig.feed.SetOverride(nullptr);
  auto [back, back_err] = u->Check(base::Context());
  EXPECT_FALSE(back_err);
  EXPECT_EQ(back.error, "");

  // A list that no longer matches its signature.
  rig.feed.Set("dl/1.0.34/SHA256SUMS", Sha256Hex("changed") + "  a\n");
  auto [bad, bad_err] = u->Check(base::Context());
  EXPECT_TRUE(base::Is(bad_err, ErrBadSignature()));
  EXPECT_EQ(bad.state, "failed");
  EXPECT_EQ(bad.error, "release signature is invalid");
  EXPECT_EQ(bad.available, "");
  EXPECT_FALSE(rig.State().contains("available"));
  EXPECT_EQ(rig.log.Count("update check: 1.0.34 release signature is invalid"), 1);

  rig.feed.Publish("1.0.34", {{"a", "b"}});
  auto [good, good_err] = u->Check(base::Context());
  EXPECT_FALSE(good_err);
  EXPECT_EQ(good.state, "idle");
  EXPECT_EQ(good.error, "");
  EXPECT_EQ(good.available, "1.0.34");

  // Nothing newer: no list is fetched, and "available" goes.
  rig.feed.Set("dl/latest/VERSION", "1.0.33\n");
  // The count is taken just before the check so that exactly one more request, the one for
  // VERSION, proves that the list and its signature were left alone.
  size_t before = rig.feed.RequestCount();
  auto [current, current_err] = u->Check(base::Context());
  EXPECT_FALSE(current_err);
  EXPECT_EQ(current.available, "");
  EXPECT_EQ(rig.feed.RequestCount(), before + 1);
}

TEST(UpdaterTest, AWaitForTheCheckEndsWithTheContext) {
  // Outlives the feed, whose tasks may still be leaving it.
  Gate gate;
  Rig rig;
  rig.feed.Publish("1.0.34", {{"a", "b"}});
  rig.feed.SetOverride(gate.Hold("/VERSION"));
  auto u = rig.New();
  base::Thread first("first-check", [&] { u->Check(base::Context()); });
  // Once the feed holds the request, the first check surely owns the turn, so the second one below
  // has to wait for it.
  ASSERT_TRUE(Eventually([&] { return gate.held.load() == 1; }));
  EXPECT_EQ(u->GetStatus("en").state, "checking");

  // This time-out runs on real time. The gate would hold for up to 10 seconds, so returning within
  // 2 shows that the context ended the wait and not the first check.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 100ms);
  auto started = std::chrono::steady_clock::now();
  auto [s, err] = u->Check(ctx);
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded())) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The state belongs to the check still under way; the one that gave up must not reset it.
  EXPECT_EQ(s.state, "checking");
  EXPECT_EQ(gate.held.load(), 1);  // no second request went out
  gate.Open();
  first.Join();
  EXPECT_EQ(u->GetStatus("en").available, "1.0.34");
}

// The order of refusals is: cannot update, in progress, busy, up to date. Each block sets up a
// later reason together with an earlier one, or counts the calls that a later step would have
// made.
TEST(UpdaterTest, ApplyRefusesInOrder) {
  {
    SCOPED_TRACE("busy before any feed request");
    Rig rig;
    rig.feed.Publish("1.0.34", {{"a", "b"}});
    rig.host.busy = true;
    auto u = rig.New();
    EXPECT_TRUE(base::Is(u->Apply(base::Context()), ErrBusyRecording()));
    EXPECT_EQ(rig.feed.RequestCount(), 0u);
  }
  {
    SCOPED_TRACE("cannot apply comes first");
    Rig rig;
    rig.host.busy = true;
    auto u = rig.New("1.0.33", std::make_unique<CountingApplier>(&rig.applied, false));
    EXPECT_TRUE(base::Is(u->Apply(base::Context()), ErrCannotUpdate()));
    EXPECT_EQ(rig.host.calls.load(), 0);
  }
  {
    SCOPED_TRACE("nothing newer, after a check");
    Rig rig;
    rig.feed.Publish("1.0.33", {{"a", "b"}});
    auto u = rig.New();
    // No version is known yet, so Apply makes a check of its own before it refuses. If that check
    // fails, as with the 503 below, the answer is still "up to date" and not the network error.
    EXPECT_TRUE(base::Is(u->Apply(base::Context()), ErrUpToDate()));
    EXPECT_EQ(rig.feed.Requests().at(0).target, "/dl/latest/VERSION");
    rig.feed.SetOverride([](const testutil::SeenRequest&) { return testutil::TextReply(503, "Unavailable"); });
    EXPECT_TRUE(base::Is(u->Apply(base::Context()), ErrUpToDate()));
  }
  {
    SCOPED_TRACE("a build whose version does not parse never sees a newer one");
    Rig rig;
    rig.feed.Publish("1.0.34", {{"a", "b"}});
    auto u = rig.New("nightly");
    EXPECT_TRUE(base::Is(u->Apply(base::Context()), ErrUpToDate()));
  }
  {
    SCOPED_TRACE("in progress, before busy");
    // Outlives the feed, whose tasks may still be leaving it.
    Gate gate;
    Rig rig;
    rig.feed.Publish("1.0.34", {{"a", "b"}});
    auto u = rig.New();
    ASSERT_FALSE(u->Check(base::Context()).second);
    // The gate is set after the check, so the request it catches is the install's own fetch of the
    // signature.
    rig.feed.SetOverride(gate.Hold("/SHA256SUMS.sig"));
    EXPECT_FALSE(u->Apply(base::Context()));
    ASSERT_TRUE(Eventually([&] { return gate.held.load() == 1; }));
    EXPECT_EQ(u->GetStatus("en").state, "downloading");
    rig.host.busy = true;
    EXPECT_TRUE(base::Is(u->Apply(base::Context()), ErrUpdateInProgress()));
    gate.Open();
    // The host is still busy here: that is asked before an install starts, and one already under
    // way goes on to the hand-over.
    ASSERT_TRUE(Eventually([&] { return u->GetStatus("en").state == "installing"; }));
    EXPECT_TRUE(base::Is(u->Apply(base::Context()), ErrUpdateInProgress()));
  }
}

TEST(UpdaterTest, ACheckDuringAnInstallLeavesItsState) {
  {
    SCOPED_TRACE("downloading");
    // Outlives the feed, whose tasks may still be leaving it.
    Gate gate;
    Rig rig;
    rig.feed.Publish("1.0.34", {{"a", "b"}});
    auto u = rig.New();
    ASSERT_FALSE(u->Check(base::Context()).second);
    // Only the first request may be held, which is the install's. The checks below fetch the same
    // signature and would otherwise hang at the gate as well.
    rig.feed.SetOverride(gate.Hold("/SHA256SUMS.sig", true));
    EXPECT_FALSE(u->Apply(base::Context()));
    ASSERT_TRUE(Eventually([&] { return gate.held.load() == 1; }));
    // The list changes under the running download, then is mended.
    rig.feed.Set("dl/1.0.34/SHA256SUMS", Sha256Hex("changed") + "  a\n");
    auto [bad, bad_err] = u->Check(base::Context());
    EXPECT_TRUE(base::Is(bad_err, ErrBadSignature()));
    EXPECT_EQ(bad.state, "downloading");
    rig.feed.Publish("1.0.34", {{"a", "b"}});
    ASSERT_FALSE(u->Check(base::Context()).second);
    EXPECT_EQ(u->GetStatus("en").state, "downloading");
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(base::Is(u->Apply(base::Context()), ErrUpdateInProgress()));
    // The download is still held, so Close has to cancel it. Waiting for the gate's 10 seconds
    // would break the 3-second limit, and an install that carried on would show in the applier's
    // count.
    u->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    gate.Open();
    EXPECT_EQ(rig.applied.load(), 0);
  }
  {
    SCOPED_TRACE("installing");
    Rig rig;
    rig.feed.Publish("1.0.34", {{"a", "b"}});
    auto u = rig.New();
    ASSERT_FALSE(u->Apply(base::Context()));
    ASSERT_TRUE(Eventually([&] { return u->GetStatus("en").state == "installing"; }));
    rig.feed.Set("dl/1.0.34/SHA256SUMS", Sha256Hex("changed") + "  a\n");
    auto [bad, bad_err] = u->Check(base::Context());
    EXPECT_TRUE(base::Is(bad_err, ErrBadSignature()));
    EXPECT_EQ(bad.state, "installing");
    rig.feed.Publish("1.0.34", {{"a", "b"}});
    ASSERT_FALSE(u->Check(base::Context()).second);
    EXPECT_TRUE(base::Is(u->Apply(base::Context()), ErrUpdateInProgress()));
    // The refused request must not reach the applier a second time, and the pending version must
    // survive both checks, since the next start needs it to settle the hand-over.
    EXPECT_EQ(rig.applied.load(), 1);
    EXPECT_EQ(rig.State()["pending"], "1.0.34");
  }
}

TEST(UpdaterTest, RequestedInstallHandsOverToTheOutsideUpdater) {
  Rig rig;
  rig.feed.Publish("1.0.34", {{"a", "b"}});
  auto u = rig.New("1.0.33", std::make_unique<RequestApplier>("linux"));
  ASSERT_FALSE(u->Apply(base::Context()));
  ASSERT_TRUE(Eventually([&] { return u->GetStatus("en").state == "installing"; }));
  // The state can turn to "installing" before the line is logged, so the line needs a wait of its
  // own.
  ASSERT_TRUE(Eventually([&] { return rig.log.Count("requested from the linux helper") == 1; }));
  EXPECT_EQ(testutil::ReadFile(rig.DataDir() + "/update-request"), "1.0.34\n");
  EXPECT_EQ(FileMode(rig.DataDir() + "/update-request"), 0644u);
  EXPECT_EQ(rig.State()["pending"], "1.0.34");
  EXPECT_EQ(rig.State()["pendingSince"], rig.Now());
  EXPECT_EQ(rig.log.Count("update 1.0.34 requested from the linux helper (" + rig.DataDir() + "/update-request)"), 1);
  // The old updater must be finished before the next one opens the same data folder, as happens in
  // a real restart.
  u->Close();

  // The next start in the new version completes it.
  auto next = rig.New("1.0.34", std::make_unique<RequestApplier>("linux"));
  EXPECT_EQ(rig.log.Count("updated to 1.0.34"), 1);
  EXPECT_FALSE(rig.State().contains("pending"));
  EXPECT_EQ(next->GetStatus("en").state, "idle");
}

TEST(UpdaterTest, FailedInstallsAreCountedPerVersion) {
  Rig rig;
  rig.feed.Publish("1.0.34", {{"a", "b"}});
  auto u = rig.New();
  ASSERT_FALSE(u->Check(base::Context()).second);
  // The list changes between the check and the install.
  rig.feed.Set("dl/1.0.34/SHA256SUMS", "tampered\n");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // Apply reports success because it merely starts the work; the failure comes later, through
    // the status and the record.
    ASSERT_FALSE(u->Apply(base::Context()));
    ASSERT_TRUE(Eventually([&] { return u->GetStatus("en").state == "failed"; }));
    EXPECT_EQ(u->GetStatus("en").error, "release signature is invalid");
    EXPECT_EQ(rig.State()["failedAttempts"], attempt);
    EXPECT_EQ(rig.State()["failedVersion"], "1.0.34");
  }
  EXPECT_EQ(rig.applied.load(), 0);
  // A failing applier records its own text, which stays while a newer
  // release is offered and goes once the installation is current.
  rig.feed.Publish("1.0.35", {{"a", "b"}});
  ASSERT_FALSE(u->Check(base::Context()).second);
  EXPECT_EQ(u->GetStatus("en").error, "");
  // A folder that is not empty stands where the request file should go, so the atomic write cannot
  // replace it. The release itself verifies this time, which makes the applier the step that
  // fails.
  std::filesystem::create_directories(rig.DataDir() + "/update-request/x");
  ASSERT_FALSE(u->Apply(base::Context()));
  ASSERT_TRUE(Eventually([&] { return rig.applied.load() == 1 && u->GetStatus("en").state == "failed"; }));
  std::string text = u->GetStatus("en").error;
  EXPECT_NE(text.find("update-request"), std::string::npos) << text;
  EXPECT_EQ(rig.State()["failedVersion"], "1.0.35");
  // The count belongs to one version: 1.0.34 had reached 2, and the first failure of 1.0.35 starts
  // at 1.
  EXPECT_EQ(rig.State()["failedAttempts"], 1);
  EXPECT_FALSE(rig.State().contains("pending"));
  ASSERT_FALSE(u->Check(base::Context()).second);
  EXPECT_EQ(u->GetStatus("en").error, text);
  EXPECT_EQ(u->GetStatus("en").state, "idle");
  rig.feed.Set("dl/latest/VERSION", "1.0.33\n");
  ASSERT_FALSE(u->Check(base::Context()).second);
  EXPECT_EQ(u->GetStatus("en").error, "");
  EXPECT_EQ(u->GetStatus("en").state, "idle");
}

// The schedule is exact because the rig's random source returns half of what it is asked for: 24h
// − 1h + 1h gives a check every 24 hours.
TEST(UpdaterTest, LoopChecksOnVirtualTimeAndInstallsByItself) {
  Rig rig;
  rig.feed.Publish("1.0.34", {{"a", "b"}});
  auto u = rig.New();
  Loop loop(*u, rig.clock);
  // One second short of the first delay of 2 minutes; the next second completes it.
  loop.Advance(119s);
  loop.Settle();
  EXPECT_EQ(rig.feed.RequestCount(), 0u);
  loop.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return u->GetStatus("en").state == "installing"; }));
  EXPECT_EQ(rig.applied.load(), 1);
  EXPECT_EQ(rig.log.Count("automatic update to 1.0.34"), 1);
  // The next check in Interval − Jitter + r, with r from [0, 2·Jitter).
  loop.Settle();
  ASSERT_EQ(rig.random_asked.size(), 1u);
  EXPECT_EQ(rig.random_asked[0], 2h);

  // No sign of the new version within 20 minutes.
  loop.Advance(20min - 1s);
  loop.Settle();
  EXPECT_EQ(u->GetStatus("en").state, "installing");
  loop.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return u->GetStatus("en").state == "failed"; }));
  EXPECT_EQ(u->GetStatus("en").error, "the update to 1.0.34 did not complete");

  // Two more failures of 1.0.34 and the loop stops trying it.
  for (int round = 2; round <= 4; ++round) {
    SCOPED_TRACE(round);
    size_t before = rig.feed.RequestCount();
    // The time-out of the last install has already used 20 minutes of the day, so the rest brings
    // the clock exactly to the next check.
    loop.Advance(24h - 20min);
    ASSERT_TRUE(Eventually([&] { return rig.feed.RequestCount() > before; }));
    if (round <= 3) {
      ASSERT_TRUE(Eventually([&] { return u->GetStatus("en").state == "installing"; }));
      EXPECT_EQ(rig.applied.load(), round);
      loop.Settle();
      loop.Advance(20min);
      ASSERT_TRUE(Eventually([&] { return rig.State().value("failedAttempts", 0) == round; }));
    } else {
      // The version has failed three times, which is the default limit. The feed is still checked,
      // so the test waits for the new check time and then makes sure that the applier was not
      // called a fourth time.
      ASSERT_TRUE(Eventually([&] { return rig.State().value("checkedAt", 0) == rig.Now(); }));
      loop.Settle();
      EXPECT_EQ(rig.applied.load(), 3);
      // No hand-over is timing out in this round; the 20 minutes are spent so that the next
      // advance again ends on a check.
      loop.Advance(20min);
    }
  }
  // A newer version starts again from one.
  rig.feed.Publish("1.0.35", {{"a", "b"}});
  loop.Advance(24h - 20min);
  ASSERT_TRUE(Eventually([&] { return rig.applied.load() == 4; }));
  ASSERT_TRUE(Eventually([&] { return rig.State().value("pending", "") == "1.0.35"; }));
}

TEST(UpdaterTest, HandOverTimeOutsAfterARestart) {
  const int64_t now = 1'700'000'000;
  struct Case {
    std::string name;
    int64_t since;
    base::Duration fires_after;
  };
  // The wait left is 20 minutes less the age: 20 − 5 gives 15. A time in the future counts as no
  // age at all, so a clock that was set back cannot keep the install waiting for a week or for
  // ever.
  for (const Case& tc : std::vector<Case>{{"5 minutes ago", now - 300, 15min},
                                          {"in the future", now + 7 * 86400, 20min},
                                          {"largest time", std::numeric_limits<int64_t>::max(), 20min}}) {
    SCOPED_TRACE(tc.name);
    Rig rig;
    rig.WriteState(R"({"pending":"1.0.34","pendingSince":)" + std::to_string(tc.since) + "}");
    auto u = rig.New();
    ASSERT_EQ(u->GetStatus("en").state, "installing");
    Loop loop(*u, rig.clock);
    // This jump also passes the first check at 2 minutes, which must leave the waiting install as
    // it is.
    loop.Advance(tc.fires_after - 1s);
    loop.Settle();
    EXPECT_EQ(u->GetStatus("en").state, "installing");
    loop.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return u->GetStatus("en").state == "failed"; }));
    EXPECT_EQ(rig.State()["error"], "the update to 1.0.34 did not complete");
    EXPECT_EQ(rig.State()["failedAttempts"], 1);
  }
}

TEST(UpdaterTest, AutomaticInstallWaitsWhileBusy) {
  Rig rig;
  rig.feed.Publish("1.0.34", {{"a", "b"}});
  rig.host.busy = true;
  auto u = rig.New();
  Loop loop(*u, rig.clock);
  loop.Advance(2min);
  ASSERT_TRUE(Eventually([&] { return rig.log.Count("postponed") == 1; }));
  EXPECT_EQ(rig.log.Count("update 1.0.34 postponed: recording in progress or starting soon (retry every 15m0s)"), 1);
  // Taken after the first refusal is logged, so that each retry can be seen to ask the host
  // exactly once more.
  int calls = rig.host.calls.load();
  for (int i = 1; i <= 4; ++i) {
    loop.Settle();
    loop.Advance(15min);
    ASSERT_TRUE(Eventually([&] { return rig.host.calls.load() == calls + i; }));
  }
  // An hour after the first line, the next one.
  loop.Settle();
  // Four retries make exactly 60 minutes, which does not yet bring a second line; the fifth, at 75
  // minutes, does.
  EXPECT_EQ(rig.log.Count("postponed"), 1);
  loop.Advance(15min);
  ASSERT_TRUE(Eventually([&] { return rig.log.Count("postponed") == 2; }));
  rig.host.busy = false;
  loop.Settle();
  loop.Advance(15min);
  ASSERT_TRUE(Eventually([&] { return rig.applied.load() == 1; }));
  // The applier is counted as it is called; it marks the install a moment
  // later, on the loop's task.
  EXPECT_TRUE(Eventually([&] { return u->GetStatus("en").state == "installing"; })) << u->GetStatus("en").state;
}

TEST(UpdaterTest, SwitchingAutomaticUpdatesOn) {
  Rig rig;
  rig.feed.Publish("1.0.34", {{"a", "b"}});
  Config c = rig.MakeConfig();
  c.auto_update = false;
  auto u = Updater::New(std::move(c));
  // Makes the release known beforehand, so that switching on has something to install at once.
  ASSERT_FALSE(u->Check(base::Context()).second);
  Loop loop(*u, rig.clock);
  loop.Settle();
  u->SetAuto(false);
  // The clock is not moved in this part, so the install can come only from the wake-up that the
  // change from off to on sends to the sleeping loop.
  u->SetAuto(true);
  ASSERT_TRUE(Eventually([&] { return rig.applied.load() == 1; }));
  EXPECT_TRUE(rig.State()["auto"]);
  // Already on: nothing new starts, even once the state allows it.
  loop.Settle();
  u->Close();
  Rig again;
  again.feed.Publish("1.0.34", {{"a", "b"}});
  auto v = again.New();
  ASSERT_FALSE(v->Check(base::Context()).second);
  Loop loop2(*v, again.clock);
  loop2.Settle();
  v->SetAuto(true);
  loop2.Settle();
  // That nothing happens cannot be polled for, so the test gives a wrong wake-up a short real time
  // to show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(again.applied.load(), 0);
  EXPECT_EQ(v->GetStatus("en").state, "idle");
}

// The loop still checks for a development build and shows the newer release, but leaves the
// install to an explicit request.
TEST(UpdaterTest, DevelopmentBuildInstallsOnlyOnRequest) {
  Rig rig;
  rig.feed.Publish("1.0.34", {{"a", "b"}});
  auto u = rig.New("1.0.33-dev");
  Loop loop(*u, rig.clock);
  loop.Advance(2min);
  ASSERT_TRUE(Eventually([&] { return u->GetStatus("en").available == "1.0.34"; }));
  loop.Settle();
  EXPECT_EQ(rig.applied.load(), 0);
  EXPECT_FALSE(u->Apply(base::Context()));
  ASSERT_TRUE(Eventually([&] { return rig.applied.load() == 1; }));
}

TEST(UpdaterTest, CloseStopsAStalledInstallAndTheLoop) {
  // Outlives the feed, whose tasks may still be leaving it.
  Gate gate;
  Rig rig;
  rig.feed.Publish("1.0.34", {{"a", "b"}});
  auto u = rig.New();
  u->StartLoop(base::Context());
  ASSERT_FALSE(u->Check(base::Context()).second);
  // The match is on the end of the path, so this holds the list itself and not its signature,
  // which ends in ".sig".
  rig.feed.SetOverride(gate.Hold("/SHA256SUMS"));
  EXPECT_FALSE(u->Apply(base::Context()));
  ASSERT_TRUE(Eventually([&] { return gate.held.load() == 1; }));
  auto started = std::chrono::steady_clock::now();
  u->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // A cancelled install must not leave its state behind, or the status would report a download
  // that no task is doing.
  EXPECT_NE(u->GetStatus("en").state, "downloading");
  gate.Open();
  // After Close nothing runs again.
  u->Run(base::Context());
  size_t before = rig.feed.RequestCount();
  // Its result is left open; what counts is that no install starts and no request reaches the
  // feed.
  u->Apply(base::Context());
  EXPECT_NE(u->GetStatus("en").state, "downloading");
  EXPECT_EQ(rig.feed.RequestCount(), before);
  u->Close();
}

}  // namespace
}  // namespace luram::update
