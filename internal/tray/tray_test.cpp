/*
 * Runs the real tray on a thread over an in-memory facility, recording hooks and a manual clock,
 * and checks its menu, elevated commands and refreshes. A test fills in a Harness, calls Start,
 * and then drives the tray with Tick or clicks. The tray works on threads of its own, so tests
 * wait for an effect, such as a poll, a recorded call or a new sleeper on the clock, before they
 * check the rest. Harness::mu guards the status that the hooks hand out and the calls they record.
 */
#include "internal/tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "internal/base/error.h"
#include "internal/tray/fake_facility_test.h"

namespace luram::tray {
namespace {

using namespace std::chrono_literals;
using platform::TrayRecording;
using platform::TrayStatus;

// Waits (in real time, briefly) for something the tray's tasks do.
bool WaitFor(const std::function<bool()>& pred) {
  // Up to 10,000 tries with 1 ms between them give a slow machine about ten seconds or more, while
  // a condition that already holds costs no wait.
  for (int i = 0; i < 10'000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Holds nothing: to Run, a pointer that is not null is a lock granted.
class Lock final : public InstanceLock {};

// The manual clock as the tray sees it, counting the sleeps of the refresh
// that follows an action: once the tray has ended, every such refresh it
// armed has slept, so the count is final without waiting in real time.
class CountingClock final : public base::Clock {
 public:
  explicit CountingClock(const base::ManualClock& clock) : clock_(clock) {}
  base::Time Now() const override { return clock_.Now(); }
  bool Sleep(const base::Context& ctx, base::Duration d) const override {
    // The length alone tells the sleeps apart: the ticker sleeps 5 s and a delayed refresh 4 s.
    // The count goes up before the sleep, so a refresh cut short by the end of the tray counts
    // too.
    if (d == kAfterAction) ++after_action_;
    return clock_.Sleep(ctx, d);
  }
  int AfterActionSleeps() const { return after_action_; }

 private:
  const base::ManualClock& clock_;
  // Sleep is const and is called from several of the tray's threads, so the counter is both
  // mutable and atomic.
  mutable std::atomic<int> after_action_{0};
};

// A tray over the fake facility and fake hooks, on a manual clock.
struct Harness {
  base::ManualClock clock;
  // Keeps a reference to clock, which therefore has to be declared first.
  CountingClock counting{clock};
  FakeFacility f;
  std::mutex mu;
  TrayStatus status;
  int polls = 0;
  int ensures = 0;
  int relaunches = 0;
  int web = 0;
  int folder_hook = 0;
  bool stale = false;
  // A default Error means success, so these calls succeed until a test sets an error. apply_err
  // serves both the update check and the update itself.
  base::Error elevate_err, apply_err, stop_err, relaunch_err;
  std::vector<std::vector<std::string>> elevations;
  std::vector<std::string> opened, stopped;
  platform::TrayHooks hooks;
  Deps deps;
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread runner;
  std::atomic<bool> returned{false};

  Harness() {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    hooks.poll = [this] {
      std::scoped_lock l(mu);
      ++polls;
      return status;
    };
    hooks.apply_update = [this] { return Locked(apply_err); };
    hooks.check_update = [this] { return Locked(apply_err); };
    hooks.stop_recording = [this](const std::string& id) {
      std::scoped_lock l(mu);
      stopped.push_back(id);
      return stop_err;
    };
    hooks.open_web = [this] {
      std::scoped_lock l(mu);
      ++web;
      return base::Error();
    };
    hooks.open_folder = [this] {
      std::scoped_lock l(mu);
      ++folder_hook;
      return base::Error();
    };
    deps.facility = &f;
    deps.clock = &counting;
    deps.own_version = "1.0.33";
    deps.icon = {1, 2, 3};
    deps.location_args = {"--data", "/srv/luram", "--port", "48000"};
    deps.elevate = [this](const std::vector<std::string>& args) {
      std::scoped_lock l(mu);
      elevations.push_back(args);
      return elevate_err;
    };
    deps.ensure_service_running = [this] {
      std::scoped_lock l(mu);
      ++ensures;
    };
    deps.running_stale_binary = [this] {
      std::scoped_lock l(mu);
      return stale;
    };
    deps.relaunch_tray = [this] {
      std::scoped_lock l(mu);
      ++relaunches;
      return relaunch_err;
    };
    deps.open_path = [this](const std::string& p) {
      std::scoped_lock l(mu);
      opened.push_back(p);
      return base::Error();
    };
    deps.default_recordings_dir = [] { return std::string("/home/u/Recordings"); };
  }
  // The tray's threads use the members of this struct, so they have to end before any member goes.
  // A test that has already joined the runner leaves nothing to join here.
  ~Harness() {
    cancel();
    if (runner.joinable()) runner.join();
  }

  // Takes e by reference so that the copy is made under mu rather than at the call.
  base::Error Locked(const base::Error& e) {
    std::scoped_lock l(mu);
    return e;
  }
  int Polls() {
    std::scoped_lock l(mu);
    return polls;
  }
  // Changes what the next poll returns; the menu stays as it is until then.
  void Set(TrayStatus s) {
    std::scoped_lock l(mu);
    status = std::move(s);
  }

  // Starts the tray and waits for its first refresh and its ticker.
  void Start(bool stays = true) {
    // Run gets a copy of deps and keeps using hooks from its threads, so tests change both before
    // Start.
    runner = std::thread([this] {
      Run(ctx, hooks, deps);
      returned = true;
    });
    // The poll comes at the start of the first refresh and the ticker sleeps only after that
    // refresh, so waiting for both means that the first menu is complete. With stays false the
    // tray may end during its first refresh, and its ticker may not be seen asleep.
    ASSERT_TRUE(WaitFor([&] { return Polls() >= 1 && (!stays || clock.Sleepers() >= 1); }));
  }
  // One 5 s tick and the refresh it brings, whole: the poll comes at the
  // refresh's start, so a click handled behind it tells when the menu has
  // been redrawn.
  void Tick() {
    // The ticker has to be asleep before the time moves; otherwise the advance would wake nobody
    // and the tick would be missing.
    ASSERT_TRUE(WaitFor([this] { return clock.Sleepers() >= 1; }));
    int before = Polls();
    int webs = Webs();
    clock.Advance(kTick);
    ASSERT_TRUE(WaitFor([&] { return Polls() > before; }));
    ASSERT_TRUE(f.Click("Manage recordings…"));
    ASSERT_TRUE(WaitFor([&] { return Webs() > webs; }));
  }
  int Webs() {
    std::scoped_lock l(mu);
    return web;
  }
  // The visible top-level items and separators, as "title" or "-", with
  // "[x]"/"[ ]" for check items and "(off)" for disabled ones.
  std::vector<std::string> Menu() {
    std::vector<std::string> out;
    for (const auto& e : f.Entries()) {
      // Top-level entries have parent 0, so the stop items under the slots are left out along with
      // the hidden entries.
      if (e.parent != 0 || e.hidden) continue;
      if (e.separator) {
        out.push_back("-");
        continue;
      }
      std::string line = e.check ? (e.checked ? "[x] " : "[ ] ") + e.title : e.title;
      if (e.disabled) line += " (off)";
      out.push_back(line);
    }
    return out;
  }
};

// 5,000,000 bytes and 75 s appear in the menu as "5 MB" and "1:15".
TrayRecording Rec(std::string id, std::string title) {
  return {.id = id, .title = title, .channel_name = "One", .bytes = 5'000'000, .duration_s = 75};
}

// The version equals the harness's own_version, so no hand-over is due unless a test changes one
// of them.
TrayStatus Running() {
  TrayStatus s;
  s.running = true;
  s.name = "Den";
  s.version = "1.0.33";
  return s;
}

TEST(TrayTest, StoppedServerShowsStartAndNothingElse) {
  Harness h;
  // Nothing was set before this, so the poll returns a default status, in which running is false.
  h.Start();
  EXPECT_EQ(h.Menu(),
            (std::vector<std::string>{"Luram Server is stopped (off)", "Manage recordings…", "-", "Pair a device…",
                                      "Open the recordings folder", "-", "[ ] Start automatically with Windows",
                                      "Start the server", "-", "Check for updates", "-", "Hide this icon"}));
  EXPECT_EQ(h.f.Tooltip(), "Luram Server — Luram Server is stopped");
  EXPECT_EQ(h.f.Icon(), (std::vector<uint8_t>{1, 2, 3}));
  // The menu loop asks once when it starts, before any tick.
  EXPECT_EQ(h.ensures, 1);
}

TEST(TrayTest, MenuHoldsThreeHiddenSlotsWithStopItems) {
  Harness h;
  h.Start();
  auto entries = h.f.Entries();
  ASSERT_GE(entries.size(), 7u);
  for (int k = 0; k < 3; ++k) {
    // Entry 0 is the status line, and each slot then adds its item and its stop item, so slot 2
    // sits at entries 5 and 6. Handles count from 1, which makes the parent of that stop item 6,
    // not 5.
    const auto& slot = entries[1 + 2 * k];
    const auto& stop = entries[2 + 2 * k];
    EXPECT_TRUE(slot.hidden);
    EXPECT_EQ(stop.parent, 2 + 2 * k);
    EXPECT_EQ(stop.title, "Stop this recording");
  }
}

TEST(TrayTest, ReducedViewShowsReadyUntickedAndTheOffer) {
  Harness h;
  // Built like a result of ParseTrayInfo: autostart, the recordings and their folder keep their
  // defaults.
  TrayStatus s = Running();
  s.update_available = "1.0.34";
  s.update_can_apply = true;
  h.Set(s);
  h.Start();
  EXPECT_EQ(h.Menu(), (std::vector<std::string>{"Den — ready (off)", "Manage recordings…", "-", "Pair a device…",
                                                "Open the recordings folder", "-",
                                                "[ ] Start automatically with Windows", "Stop the server", "-",
                                                "Check for updates", "Update to 1.0.34", "-", "Hide this icon"}));
  EXPECT_EQ(h.f.Tooltip(), "Luram Server — Den — ready");
}

TEST(TrayTest, AServerNameWithALineBreakStaysOnOneLine) {
  Harness h;
  TrayStatus s = Running();
  s.name = "Den\r\nUpstairs";
  h.Set(s);
  h.Start();
  // The carriage return and the line feed each become a space, hence the two between the words.
  EXPECT_EQ(h.Menu()[0], "Den  Upstairs — ready (off)");
  EXPECT_EQ(h.f.Tooltip(), "Luram Server — Den  Upstairs — ready");
}

TEST(TrayTest, FourRecordingsShowTheCountAndTheFirstThree) {
  Harness h;
  TrayStatus s = Running();
  s.recording = 4;
  s.autostart = true;
  // The fourth recording has no slot; it shows in the count alone.
  for (std::string id : {"a", "b", "c", "d"}) s.in_progress.push_back(Rec(id, "Show " + id));
  h.Set(s);
  h.Start();
  auto menu = h.Menu();
  ASSERT_GE(menu.size(), 5u);
  EXPECT_EQ(menu[0], "Den — recordings in progress: 4 (off)");
  EXPECT_EQ(menu[1], "● Show a (One) · 1:15 · 5 MB");
  EXPECT_EQ(menu[2], "● Show b (One) · 1:15 · 5 MB");
  EXPECT_EQ(menu[3], "● Show c (One) · 1:15 · 5 MB");
  EXPECT_EQ(menu[4], "Manage recordings…");
  EXPECT_NE(std::find(menu.begin(), menu.end(), "[x] Start automatically with Windows"), menu.end());

  // The stop item of the third slot stops "c"; a refusal is retried elevated
  // with the tray's own data folder and port before the id.
  h.stop_err = base::Errorf("unreachable");
  // Handle 1 is the status line and the slots take 2 and 3, 4 and 5, 6 and 7, so 7 is the stop
  // item of the third.
  h.f.ClickItem(7);
  // The ticker is one sleeper and the delayed refresh the second. StopSlot arms that refresh as
  // its last step, so the stop and the elevation have been recorded by now.
  ASSERT_TRUE(WaitFor([&] { return h.clock.Sleepers() >= 2; }));
  {
    std::scoped_lock l(h.mu);
    EXPECT_EQ(h.stopped, (std::vector<std::string>{"c"}));
    ASSERT_EQ(h.elevations.size(), 1u);
    EXPECT_EQ(h.elevations[0],
              (std::vector<std::string>{"stop-recording", "--data", "/srv/luram", "--port", "48000", "c"}));
  }
  // ...and the view refreshes 4 s later, before the next tick.
  int before = h.Polls();
  // Four seconds fall short of the ticker's five, so one more poll can only be the delayed
  // refresh.
  h.clock.Advance(kAfterAction);
  EXPECT_TRUE(WaitFor([&] { return h.Polls() == before + 1; }));
}

TEST(TrayTest, ElevatedStopTakesTheLocationOfTheHooks) {
  Harness h;
  // Run fills in the location from the hooks only when these arguments are empty.
  h.deps.location_args.clear();
  // The space shows that the folder stays a single argument.
  h.hooks.data_dir = "/var/lib/luram two";
  h.hooks.port = 48001;
  h.hooks.stop_recording = nullptr;
  // Without this hook the click goes straight to the elevated command.
  h.hooks.check_update = nullptr;
  TrayStatus s = Running();
  h.Set(s);
  h.Start();
  ASSERT_TRUE(h.f.Click("Check for updates"));
  ASSERT_TRUE(WaitFor([&] {
    std::scoped_lock l(h.mu);
    return h.elevations.size() == 1;
  }));
  std::scoped_lock l(h.mu);
  EXPECT_EQ(h.elevations[0], (std::vector<std::string>{"update", "--data", "/var/lib/luram two", "--port", "48001"}));
}

TEST(TrayTest, ThousandRecordingsFillThreeSlots) {
  Harness h;
  TrayStatus s = Running();
  s.recording = 1000;
  // With titles of 2,000 characters the lines have to be cut as well as the list.
  for (int i = 0; i < 1000; ++i) s.in_progress.push_back(Rec(std::to_string(i), std::string(2000, 'x')));
  h.Set(s);
  h.Start();
  int shown = 0;
  for (const auto& e : h.f.Entries()) {
    if (e.title.starts_with("●") && !e.hidden) {
      ++shown;
      EXPECT_EQ(e.title.find('\n'), std::string::npos);
      EXPECT_LT(e.title.size(), 200u);
    }
  }
  EXPECT_EQ(shown, 3);
}

TEST(TrayTest, UpdateItemFollowsTheUpdaterState) {
  struct Case {
    std::string state;
    bool can_apply;
    std::string want;  // "" for hidden
  };
  for (const Case& c : std::vector<Case>{{"downloading", true, "Installing 1.0.34… (off)"},
                                         {"installing", true, "Installing 1.0.34… (off)"},
                                         {"idle", true, "Update to 1.0.34"},
                                         {"idle", false, ""}}) {
    SCOPED_TRACE(c.state);
    Harness h;
    TrayStatus s = Running();
    s.update_available = "1.0.34";
    s.update_can_apply = c.can_apply;
    s.update_state = c.state;
    h.Set(s);
    h.Start();
    auto menu = h.Menu();
    ASSERT_GE(menu.size(), 3u);
    // With an offer showing, the menu ends in the update item, a separator and the hide item, so
    // the offer is third from the end. When it is hidden, "Check for updates" moves into that
    // place.
    EXPECT_EQ(menu[menu.size() - 3], c.want.empty() ? "Check for updates" : c.want);
  }
}

TEST(TrayTest, EveryTickRefreshesAndTheSixthEnsuresTheService) {
  Harness h;
  h.Start();
  for (int i = 0; i < 5; ++i) h.Tick();
  // This is the call made at the start; ticks one to five add none.
  EXPECT_EQ(h.ensures, 1);
  // The view changes on the next refresh only.
  h.Set(Running());
  EXPECT_EQ(h.Menu()[0], "Luram Server is stopped (off)");
  h.Tick();
  EXPECT_EQ(h.ensures, 2);
  // One poll at the start and one for each of the six ticks.
  EXPECT_EQ(h.Polls(), 7);
  EXPECT_EQ(h.Menu()[0], "Den — ready (off)");
}

// What an action elevates, and whether the view refreshes 4 s later.
TEST(TrayTest, ActionsElevateWithTheTraysLocation) {
  using Args = std::vector<std::string>;
  struct Case {
    std::string name;
    bool running;
    std::string click;
    bool elevation_fails;
    bool hook_fails;
    std::vector<std::string> want;  // empty: nothing elevated
    bool refresh_later;
  };
  const std::vector<std::string> loc = {"--data", "/srv/luram", "--port", "48000"};
  // Builds the expected arguments in the order that the tray uses: the command, the location, then
  // the command's own arguments.
  auto with = [&](std::string cmd, std::vector<std::string> rest) {
    std::vector<std::string> v{std::move(cmd)};
    v.insert(v.end(), loc.begin(), loc.end());
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  };
  // Autostart, start and stop refresh only after an elevation that worked, while both update items
  // refresh in any case. Only an error from the hook leads to an elevated update: in the refused
  // case the hook returns none, so nothing is elevated and the view just refreshes.
  const std::vector<Case> cases = {
      {"autostart on", true, "[ ] Start automatically with Windows", false, false, Args{"autostart", "on"}, true},
      {"declined autostart", true, "[ ] Start automatically with Windows", true, false, Args{"autostart", "on"}, false},
      {"stop", true, "Stop the server", false, false, Args{"stop"}, true},
      {"declined start", false, "Start the server", true, false, Args{"start"}, false},
      {"apply refused by the server", true, "Update to 1.0.34", false, false, {}, true},
      {"apply unreachable", true, "Update to 1.0.34", false, true, with("update", {"--apply"}), true},
      {"check unreachable, declined", true, "Check for updates", true, true, with("update", {}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    TrayStatus s = Running();
    s.running = c.running;
    s.update_available = "1.0.34";
    s.update_can_apply = true;
    h.Set(s);
    if (c.elevation_fails) h.elevate_err = base::Errorf("the user declined");
    if (c.hook_fails) h.apply_err = base::Errorf("connection refused");
    h.Start();
    // Menu adds the "[ ] " prefix and the entry's own title lacks it, so four characters come off
    // before the click.
    std::string title = c.click.starts_with("[ ] ") ? c.click.substr(4) : c.click;
    ASSERT_TRUE(h.f.Click(title));
    // "Manage recordings…" behind it tells when the action was handled.
    ASSERT_TRUE(h.f.Click("Manage recordings…"));
    ASSERT_TRUE(WaitFor([&] {
      std::scoped_lock l(h.mu);
      return h.web == 1;
    }));
    {
      std::scoped_lock l(h.mu);
      if (c.want.empty()) {
        EXPECT_TRUE(h.elevations.empty());
      } else {
        ASSERT_EQ(h.elevations.size(), 1u);
        EXPECT_EQ(h.elevations[0], c.want);
      }
    }
    if (c.refresh_later) {
      // The second sleeper is the delayed refresh. Advancing before it sleeps would leave it
      // waiting for a later time.
      ASSERT_TRUE(WaitFor([&] { return h.clock.Sleepers() >= 2; }));
      int before = h.Polls();
      h.clock.Advance(kAfterAction);
      EXPECT_TRUE(WaitFor([&] { return h.Polls() == before + 1; }));
    }
    h.cancel();
    h.runner.join();
    // With the runner joined no more sleeps can follow, so a 0 shows that the declined actions
    // armed no refresh.
    EXPECT_EQ(h.counting.AfterActionSleeps(), c.refresh_later ? 1 : 0);
  }
}

TEST(TrayTest, FolderOpensTheReportedFolderElseTheHook) {
  Harness h;
  TrayStatus s = Running();
  s.recordings_dir = "/mnt/tv";
  h.Set(s);
  h.Start();
  ASSERT_TRUE(h.f.Click("Open the recordings folder"));
  ASSERT_TRUE(WaitFor([&] {
    std::scoped_lock l(h.mu);
    return h.opened.size() == 1;
  }));
  EXPECT_EQ(h.opened[0], "/mnt/tv");

  h.Set(TrayStatus{});  // stopped: no status names a folder
  // Tick returns after the redraw, so the stopped status is in place before the next click.
  h.Tick();
  ASSERT_TRUE(h.f.Click("Open the recordings folder"));
  ASSERT_TRUE(WaitFor([&] {
    std::scoped_lock l(h.mu);
    return h.folder_hook == 1;
  }));
  // Still the one from the first click: the second went to the hook instead of open_path.
  EXPECT_EQ(h.opened.size(), 1u);
}

TEST(TrayTest, FolderWithoutHookOpensTheDefaultFolder) {
  Harness h;
  // The default status reports no folder either, so the default folder is the one choice left.
  h.hooks.open_folder = nullptr;
  h.Start();
  ASSERT_TRUE(h.f.Click("Open the recordings folder"));
  ASSERT_TRUE(WaitFor([&] {
    std::scoped_lock l(h.mu);
    return h.opened.size() == 1;
  }));
  EXPECT_EQ(h.opened[0], "/home/u/Recordings");
}

TEST(TrayTest, StaleBinaryHandsOverOnceAndEnds) {
  Harness h;
  TrayStatus s = Running();
  s.version = "1.0.34";
  h.Set(s);
  h.stale = true;
  // The first refresh already hands over and cancels, so there may be no sleeping ticker to wait
  // for.
  h.Start(false);
  EXPECT_TRUE(WaitFor([&] { return h.returned.load(); }));
  EXPECT_EQ(h.relaunches, 1);
  EXPECT_TRUE(h.f.Quitted());
}

TEST(TrayTest, HandOverIsNotTriedAgainAfterAFailureOrWhenNotDue) {
  struct Case {
    std::string name;
    std::string own, server;
    bool stale;
    bool fails;
    int want;
  };
  // In the first case a hand-over is due and the relaunch fails. Each of the others fails one
  // condition: the versions are equal, the tray's own version is "dev", or the binary is not
  // stale.
  for (const Case& c : std::vector<Case>{{"failed relaunch", "1.0.33", "1.0.34", true, true, 1},
                                         {"same version", "1.0.33", "1.0.33", true, false, 0},
                                         {"development build", "dev", "1.0.34", true, false, 0},
                                         {"installed binary", "1.0.33", "1.0.34", false, false, 0}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    TrayStatus s = Running();
    s.version = c.server;
    h.Set(s);
    h.deps.own_version = c.own;
    h.stale = c.stale;
    if (c.fails) h.relaunch_err = base::Errorf("not found");
    h.Start();
    // The start and the two ticks make three refreshes, so a relaunch tried each time would count
    // 3 instead of 1.
    h.Tick();
    h.Tick();
    EXPECT_EQ(h.relaunches, c.want);
    EXPECT_FALSE(h.returned);
  }
}

TEST(TrayTest, SecondInstanceReturnsAtOnce) {
  Harness h;
  h.deps.acquire_lock = [] { return std::unique_ptr<InstanceLock>(); };
  // Called on the test's own thread: if Run did not return at once, the test would hang here.
  tray::Run(h.ctx, h.hooks, h.deps);
  EXPECT_EQ(h.f.Loops(), 0);
  EXPECT_EQ(h.polls, 0);
}

TEST(TrayTest, HideAndContextEndBothEndTheTray) {
  for (bool hide : {true, false}) {
    SCOPED_TRACE(hide);
    Harness h;
    h.deps.acquire_lock = [] { return std::unique_ptr<InstanceLock>(std::make_unique<Lock>()); };
    h.Start();
    if (hide) {
      ASSERT_TRUE(h.f.Click("Hide this icon"));
    } else {
      h.cancel();
    }
    EXPECT_TRUE(WaitFor([&] { return h.returned.load(); }));
    EXPECT_TRUE(h.f.Quitted());
    if (hide) {
      // Hiding cancels the tray's child context and leaves the caller's running.
      EXPECT_FALSE(h.ctx.IsDone());
    }
  }
}

}  // namespace
}  // namespace luram::tray
