// What the updater's tests share: a feed on loopback, a data folder, virtual
// time, a host whose busy flag the test sets, and the log lines.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/testutil/tempdir.h"
#include "internal/update/appliers.h"
#include "internal/update/fake_feed_test.h"
#include "internal/update/updater.h"

namespace luram::update {

// Polls cond for up to a few real seconds: the install runs on its own task.
template <typename F>
bool Eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

class FakeHost final : public Host {
 public:
  bool UpdateBlocked() override {
    ++calls;
    return busy.load();
  }
  std::atomic<bool> busy{false};
  std::atomic<int> calls{0};
};

class LogSink {
 public:
  std::function<void(std::string_view)> Func() {
    return [this](std::string_view line) {
      std::scoped_lock lock(mu_);
      lines_.emplace_back(line);
    };
  }
  int Count(std::string_view needle) const {
    std::scoped_lock lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::vector<std::string> Lines() const {
    std::scoped_lock lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// An applier that counts its calls and hands over as the request applier does.
class CountingApplier final : public Applier {
 public:
  explicit CountingApplier(std::atomic<int>* calls, bool can = true) : calls_(calls), can_(can) {}
  base::Error Apply(const base::Context& ctx, Updater& u, const Release& r) override {
    ++*calls_;
    return inner_.Apply(ctx, u, r);
  }
  bool CanApply() const override { return can_; }
  std::pair<std::string, std::vector<std::string>> How() const override { return {}; }
  std::string Kind() const override { return "counting"; }

 private:
  std::atomic<int>* calls_;
  bool can_;
  RequestApplier inner_{"linux"};
};

// Holds feed requests until Open: a feed that is slow to answer.
class Gate {
 public:
  void Open() { open_.Close(); }
  // The override reply for paths that end with suffix; with first_only,
  // later requests for them pass at once.
  FakeFeed::Override Hold(std::string suffix, bool first_only = false) {
    return [this, suffix, first_only](const testutil::SeenRequest& r) -> std::optional<testutil::Reply> {
      if (r.target.ends_with(suffix) && !(first_only && held.load() > 0)) {
        ++held;
        open_.Wait(base::Context(), std::chrono::seconds(10));
      }
      return std::nullopt;
    };
  }
  std::atomic<int> held{0};

 private:
  base::Event open_;
};

struct Rig {
  FakeFeed feed;
  testutil::TempDir dir;
  base::ManualClock clock{base::FromUnix(1'700'000'000)};
  FakeHost host;
  LogSink log;
  std::atomic<int> applied{0};
  std::vector<base::Duration> random_asked;

  std::string DataDir() const { return dir.Join("data"); }
  std::string StatePath() const { return DataDir() + "/update.json"; }

  Config MakeConfig(std::string current = "1.0.33", std::unique_ptr<Applier> applier = nullptr) {
    Config c;
    c.current = current;
    c.data_dir = DataDir();
    c.platform = "linux";
    c.applier = applier ? std::move(applier) : std::make_unique<CountingApplier>(&applied);
    c.client = feed.MakeClient(current);
    c.host = &host;
    c.auto_update = true;
    c.logf = log.Func();
    c.clock = &clock;
    c.random = [this](base::Duration n) {
      random_asked.push_back(n);
      return n / 2;
    };
    return c;
  }
  std::unique_ptr<Updater> New(std::string current = "1.0.33", std::unique_ptr<Applier> applier = nullptr) {
    return Updater::New(MakeConfig(std::move(current), std::move(applier)));
  }
  void WriteState(const std::string& json) {
    std::filesystem::create_directories(DataDir());
    testutil::WriteFile(StatePath(), json);
  }
  nlohmann::ordered_json State() const {
    return nlohmann::ordered_json::parse(testutil::ReadFile(StatePath()), nullptr, false);
  }
  int64_t Now() const { return base::UnixSeconds(clock.Now()); }
};

// Runs the updater's loop on a task until the end of the scope.
class Loop {
 public:
  explicit Loop(Updater& u, base::ManualClock& clock) : clock_(clock) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
    thread_ = base::Thread("test-update-loop", [this, &u] { u.Run(ctx_); });
  }
  ~Loop() {
    cancel_();
    thread_.Join();
  }
  // Waits until the loop sleeps on the clock, then moves the clock on.
  void Advance(base::Duration d) {
    EXPECT_TRUE(Eventually([&] { return clock_.Sleepers() > 0; }));
    clock_.Advance(d);
  }
  // Waits until the loop sleeps again: what the last advance woke is done.
  void Settle() {
    EXPECT_TRUE(Eventually([&] { return clock_.Sleepers() > 0; }));
  }

 private:
  base::ManualClock& clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Thread thread_;
};

}  // namespace luram::update
