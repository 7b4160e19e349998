/*
 * Checks that sleep inhibitions are counted and turned into execution-state calls from a single
 * thread. FakePower records the flags and the calling thread of each call. Those calls arrive from
 * a thread other than the test's, so a test asks for Calls(n), which waits for n of them, and then
 * compares the whole sequence. Inhibitions are taken and released in order, from many tasks, after
 * the bindings have ended and around unbinding.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/thread.h"
#include "internal/i18n/i18n.h"
#include "internal/platform/fake_env_test.h"
#include "internal/platform/windows.h"

namespace luram::platform::win {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kAwake = kEsContinuous | kEsSystemRequired | kEsAwaymodeRequired;
constexpr uint32_t kAwakeNoAwayMode = kEsContinuous | kEsSystemRequired;
// The continuous flag alone clears the earlier requirements, so the system may sleep again.
constexpr uint32_t kMaySleep = kEsContinuous;

// Records every execution-state call and the thread that made it.
class FakePower : public Power, public SystemInfo, public Processes {
 public:
  bool away_mode_fails = false;

  bool SetThreadExecutionState(uint32_t flags) override {
    std::scoped_lock lock(mu_);
    calls_.push_back(flags);
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
    // A refused call has been recorded by now, so a fallback shows up as two calls.
    return !(away_mode_fails && (flags & kEsAwaymodeRequired));
  }
  std::optional<PowerStatus> GetSystemPowerStatus() override { return std::nullopt; }

  // The calls so far, once there are at least n (or after a second).
  std::vector<uint32_t> Calls(size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after a second and returns what there is, so a missing call fails a comparison
    // instead of hanging the test. With n at 0 it returns at once.
    cv_.wait_for(lock, 1s, [&] { return calls_.size() >= n; });
    return calls_;
  }
  std::vector<std::thread::id> Threads() {
    std::scoped_lock lock(mu_);
    return threads_;
  }

  std::optional<std::string> KnownFolderProgramData() override { return std::nullopt; }
  std::optional<std::string> KnownFolderProgramFiles() override { return std::nullopt; }
  std::optional<std::string> ComputerNameDnsHostname(size_t) override { return std::nullopt; }
  std::optional<std::string> OsHostName() override { return std::nullopt; }
  std::optional<std::string> UserDefaultLocaleName(size_t) override { return std::nullopt; }
  bool StartedByServiceManager() override { return false; }
  std::optional<Handle> OpenProcess(uint32_t, bool, uint32_t) override { return std::nullopt; }
  void WaitForSingleObject(Handle, uint32_t) override {}
  void CloseHandle(Handle) override {}

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint32_t> calls_;
  std::vector<std::thread::id> threads_;
};

// The temporary FakeEnv may go, since its function shares the variables. The bindings keep
// pointers to p, so p has to outlive them.
System SystemOf(FakePower& p) { return System{FakeEnv().Func(), &p, &p, &p}; }

// The count runs 1, 2, 1, 0, 1, 0 over the calls that matter. Each change sends one state, and
// only a count of 0 lets the system sleep.
TEST(InhibitSleepTest, CountsInhibitionsAndReleasesOnce) {
  FakePower power;
  Bindings b(SystemOf(power));
  ReleaseFunc first = b.InhibitSleep("recording");
  ReleaseFunc second = b.InhibitSleep("recording");
  EXPECT_EQ(power.Calls(2), (std::vector<uint32_t>{kAwake, kAwake})) << "each new inhibition re-asserts the state";
  first();
  first();  // counted once
  EXPECT_EQ(power.Calls(3), (std::vector<uint32_t>{kAwake, kAwake, kAwake})) << "one of two released: still awake";
  second();
  ReleaseFunc third = b.InhibitSleep("live");
  third();
  // Had the repeated release counted, the count would have reached 0 before
  // `second` and the sequence would hold an extra "may sleep".
  EXPECT_EQ(power.Calls(6), (std::vector<uint32_t>{kAwake, kAwake, kAwake, kMaySleep, kAwake, kMaySleep}));
}

TEST(InhibitSleepTest, FallsBackWithoutAwayMode) {
  FakePower power;
  power.away_mode_fails = true;
  Bindings b(SystemOf(power));
  ReleaseFunc r = b.InhibitSleep("recording");
  EXPECT_EQ(power.Calls(2), (std::vector<uint32_t>{kAwake, kAwakeNoAwayMode}));
  r();
  EXPECT_EQ(power.Calls(3).back(), kMaySleep);
}

TEST(InhibitSleepTest, ManyTasksOneThreadAndSleepAllowedAtTheEnd) {
  constexpr int kTasks = 8, kEach = 40;
  FakePower power;
  {
    Bindings b(SystemOf(power));
    {
      // Declared first so that it is destroyed last: the recorder tasks hand work to it until
      // their own group has ended.
      base::TaskGroup releasers;
      base::TaskGroup tasks;
      for (int t = 0; t < kTasks; ++t) {
        tasks.Go("recorder", [&] {
          for (int i = 0; i < kEach; ++i) {
            ReleaseFunc r = b.InhibitSleep("recording");
            if (i % 2)
              r();  // the others release from a second thread below
            else
              releasers.Go("releaser", [r] {
                r();
                r();
              });
          }
        });
      }
    }
    // 8 tasks of 40 rounds make 320 inhibitions and 320 releases, so 640 calls. The doubled
    // release must add none.
    auto calls = power.Calls(2 * kTasks * kEach);
    ASSERT_EQ(calls.size(), static_cast<size_t>(2 * kTasks * kEach));
    EXPECT_EQ(calls.back(), kMaySleep);
    ReleaseFunc held = b.InhibitSleep("recording");
    EXPECT_EQ(power.Calls(calls.size() + 1).back(), kAwake);
    // b ends with an inhibition still held.
  }
  // Two more than before: one for the inhibition still held, and one from the end of the bindings.
  auto calls = power.Calls(2 * kTasks * kEach + 2);
  EXPECT_EQ(calls.back(), kMaySleep) << "sleep allowed again when the bindings end";
  auto threads = power.Threads();
  // Windows keeps a continuous execution state per thread, so a release sent from another thread
  // would not undo the inhibition.
  for (auto id : threads) EXPECT_EQ(id, threads.front()) << "one thread owns the state";
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(InhibitSleepTest, ReleaseAfterTheBindingsEndedIsHarmless) {
  FakePower power;
  ReleaseFunc r;
  {
    Bindings b(SystemOf(power));
    r = b.InhibitSleep("recording");
    // Waits for the first call, so that it is on record before the bindings end.
    power.Calls(1);
  }
  r();
  r();
  EXPECT_EQ(power.Calls(0), (std::vector<uint32_t>{kAwake, kMaySleep}));
}

// At shutdown the hooks let go of the bindings and the inhibition thread is
// joined there and then, while the system interfaces still exist: nothing is
// left for static destruction to tear down.
TEST(InhibitSleepTest, UnbindEndsTheThreadAndRestoresThePortableHooks) {
  FakePower power;
  auto b = std::make_shared<Bindings>(SystemOf(power));
  // Watches the bindings without keeping them alive, so that a hook still holding them shows up at
  // the end.
  std::weak_ptr<Bindings> weak = b;
  BindWindows(b);
  ReleaseFunc r = InhibitSleep("recording");
  power.Calls(1);
  // The test still owns b, so the thread has to end because of this call and not through the
  // destructor.
  UnbindWindows(*b);
  EXPECT_EQ(power.Calls(2), (std::vector<uint32_t>{kAwake, kMaySleep})) << "sleep allowed again at once";
  EXPECT_EQ(DefaultDataDir(), "./data");
  EXPECT_EQ(i18n::LocaleName(), "");
  b.reset();
  EXPECT_TRUE(weak.expired()) << "a hook still holds the bindings";
  r();
  // The late release finds nothing to undo, so the count stays at two.
  EXPECT_EQ(power.Calls(0).size(), 2u);
}

}  // namespace
}  // namespace luram::platform::win
