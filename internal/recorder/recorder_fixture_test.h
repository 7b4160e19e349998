// A recorder on a real store in a temporary folder, fed by fake ingests
// whose fan-out the test fills, with a manual clock for every time decision
// and the loop on a short real tick.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/thread.h"
#include "internal/events/hub.h"
#include "internal/ingest/engine.h"
#include "internal/recorder/recorder.h"
#include "internal/store/store.h"
#include "internal/testutil/event_log.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/ts_gen.h"

namespace luram::recorder {

class FakeIngest final : public ingest::Ingest {
 public:
  // Logs a dropped reader as the real engine does, and counts it.
  explicit FakeIngest(ingest::Channel ch, ingest::Options o, ingest::FanoutSettings s = {}, base::Time started = {})
      : channel(std::move(ch)), opts(std::move(o)), started_at(started) {
    s.on_drop = [this](bool lossless, int64_t lag) {
      drops++;
      if (opts.logf) opts.logf(ingest::DropDetail(lossless, lag));
    };
    fanout = ingest::Fanout::New(std::move(s));
  }
  base::Event& Done() override { return done_; }
  base::Error Err() override {
    std::scoped_lock l(mu_);
    return err_;
  }
  void NoteForeignStream() override { foreign++; }
  ingest::Stats Stats() override { return {"streaming", fanout->Head(), 1, 0, 0, started_at}; }
  void Stop() override { End({}); }
  std::unique_ptr<ingest::Subscription> Subscribe(const ingest::SubscribeOptions& o) override {
    return fanout->Subscribe(o);
  }
  // The engine ends by itself with err.
  void End(base::Error err) {
    {
      std::scoped_lock l(mu_);
      if (done_.IsClosed()) return;
      err_ = std::move(err);
    }
    fanout->Close();
    done_.Close();
  }
  void Incident(std::string kind, std::string detail, double seconds = 0) {
    if (opts.on_incident) opts.on_incident({std::chrono::system_clock::now(), kind, seconds, detail});
  }

  ingest::Channel channel;
  ingest::Options opts;
  base::Time started_at;
  std::shared_ptr<ingest::Fanout> fanout;
  std::atomic<int> foreign{0};
  std::atomic<int> drops{0};

 private:
  std::mutex mu_;
  base::Error err_;
  base::Event done_;
};

// Whether the row has an incident of the kind whose detail holds detail.
inline bool HasIncident(const store::Recording& r, const std::string& kind, const std::string& detail) {
  for (auto& i : r.incidents) {
    if (i.kind == kind && i.detail.find(detail) != std::string::npos) return true;
  }
  return false;
}

// n packets of a generated stream.
inline std::vector<uint8_t> Packets(int n) {
  testutil::TSGen gen;
  std::vector<uint8_t> out;
  while (static_cast<int>(out.size()) < n * 188) {
    auto f = gen.Frames(1);
    out.insert(out.end(), f.begin(), f.end());
  }
  out.resize(static_cast<size_t>(n) * 188);
  return out;
}

class RecorderTest : public ::testing::Test {
 protected:
  static constexpr int64_t kT0 = 1'700'000'000;

  RecorderTest() : clock_(base::FromUnix(kT0)) {}

  void SetUp() override {
    auto st = store::Store::Open(tmp_.Join("data"));
    ASSERT_TRUE(st) << st.error().Message();
    store_ = std::move(*st);
    hub_.Tap([this](const events::Event& ev) {
      log_.Add(ev.kind, std::string(ev.recording.text()) + " " + std::string(ev.data.text()));
    });
  }

  void TearDown() override {
    StopRun();
    rec_.reset();
    if (store_) (void)store_->Close();
  }

  Config MakeConfig() {
    Config c;
    c.store = store_.get();
    c.hub = &hub_;
    c.data_dir = tmp_.Join("data");
    c.recordings_dir = [this] { return tmp_.Join("rec"); };
    c.on_change = [this] { changes_++; };
    c.clock = &clock_;
    c.timings.step = std::chrono::milliseconds(10);
    c.timings.flush = std::chrono::milliseconds(20);
    c.timings.disk = std::chrono::milliseconds(50);
    c.reserve = 0;
    c.stat = [this](std::string_view) -> base::Result<diskx::Usage> {
      std::scoped_lock l(disk_mu_);
      if (!disk_) return base::Fail(base::Errorf("no statistics"));
      return *disk_;
    };
    c.logf = [this](std::string_view line) { log_.Add("log", std::string(line)); };
    c.start_ingest = [this](const base::Context&, ingest::Account, ingest::Channel ch, ingest::Options o) {
      auto f = std::make_shared<FakeIngest>(ch, std::move(o), fanout_, clock_.Now());
      std::scoped_lock l(mu_);
      started_.push_back(f);
      return std::shared_ptr<ingest::Ingest>(f);
    };
    return c;
  }

  void Make(Config c) {
    auto r = Recorder::New(std::move(c));
    ASSERT_TRUE(r);
    rec_ = std::move(*r);
  }

  // A new store in its own folder and a recorder on it, for each case of a
  // table.
  void Fresh(const std::string& name) {
    StopRun();
    rec_.reset();
    if (store_) (void)store_->Close();
    auto st = store::Store::Open(tmp_.Join("case-" + name));
    ASSERT_TRUE(st);
    store_ = std::move(*st);
    accounts_.clear();
    Make(MakeConfig());
  }

  void StartRun() {
    ASSERT_FALSE(rec_->Boot(base::Context()));
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    run_ = base::Thread("rec-run", [this, ctx = ctx] { rec_->Run(ctx); });
  }
  void StopRun() {
    if (cancel_) cancel_();
    if (run_.Joinable()) run_.Join();
  }

  void AddAccount(const std::string& id, int slots, const std::string& name = "") {
    store::Account a;
    a.id = id;
    a.kind = "m3u";
    a.name = name.empty() ? id : name;
    a.max_slots = slots;
    accounts_.push_back(a);
    ASSERT_FALSE(store_->ReplaceAccounts(base::Context(), accounts_, "test"));
  }
  void AddChannel(const std::string& key, const std::string& account, const std::string& name,
                  const std::string& epg = "") {
    store::Channel c;
    c.stable_key = key;
    c.account_id = account;
    c.name = name;
    c.stream_ref = "http://127.0.0.1:1/" + key;
    c.epg_id = epg;
    ASSERT_FALSE(store_->UpsertChannel(base::Context(), c));
  }
  std::string AddRecording(const std::string& channel, const std::string& account, int64_t start, int64_t end,
                           const std::string& state = "scheduled", const std::string& title = "Show") {
    store::Recording r;
    r.profile_id = "p";
    r.channel_key = channel;
    r.account_id = account;
    r.title = title;
    r.start_at = start;
    r.end_at = end;
    r.state = state;
    EXPECT_FALSE(store_->InsertRecording(base::Context(), r));
    return r.id;
  }
  // A recording of "e1" that follows the guide, not stored yet.
  store::Recording Followed(const std::string& channel, const std::string& title, int64_t prog_start,
                            int64_t prog_stop) {
    store::Recording r;
    r.profile_id = "p";
    r.channel_key = channel;
    r.account_id = "a";
    r.epg_id = "e1";
    r.title = title;
    r.prog_start = prog_start;
    r.prog_stop = prog_stop;
    r.start_at = prog_start - r.pad_before_s;
    r.end_at = prog_stop + r.pad_after_s;
    r.state = "scheduled";
    return r;
  }
  store::Recording Row(const std::string& id) {
    auto r = store_->Recording(base::Context(), id);
    EXPECT_TRUE(r);
    return r ? *r : store::Recording{};
  }
  bool WaitState(const std::string& id, const std::string& state) {
    return log_.WaitFor([&] { return Row(id).state == state; }, std::chrono::seconds(10));
  }
  bool WaitRunning(const std::string& id) {
    return log_.WaitFor([&] { return rec_->IsRunning(id) && Row(id).state == "recording"; }, std::chrono::seconds(10));
  }
  std::shared_ptr<FakeIngest> Ingest(size_t i) {
    std::scoped_lock l(mu_);
    return i < started_.size() ? started_[i] : nullptr;
  }
  size_t Starts() {
    std::scoped_lock l(mu_);
    return started_.size();
  }
  void SetDisk(uint64_t total, uint64_t free) {
    std::scoped_lock l(disk_mu_);
    disk_ = diskx::Usage{total, free};
  }
  // Advances the manual clock in steps while pred does not hold.
  bool AdvanceUntil(const std::function<bool()>& pred, base::Duration step, int max_steps) {
    for (int i = 0; i < max_steps; i++) {
      if (pred()) return true;
      if (clock_.Sleepers() > 0) clock_.Advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }
  // A recording of k1 on account a from just before now to end, running,
  // its part writes passing through write, with a few packets written
  // (their number in *packets).
  std::string RunRecording(std::function<ssize_t(int, const void*, size_t)> write, int64_t end, int* packets) {
    AddAccount("a", 1);
    AddChannel("k1", "a", "One");
    std::string id = AddRecording("k1", "a", kT0 - 1, end);
    Config cfg = MakeConfig();
    cfg.write_file = std::move(write);
    Make(std::move(cfg));
    StartRun();
    if (WaitRunning(id)) *packets = Feed(0, Packets(3), id);
    return id;
  }
  // Appends data, then one packet more every 30 ms until the recording's
  // open part shows every byte of the fan-out and its row has grown (the
  // writer flushes only when a chunk arrives, and a packet still on its way
  // to the writer when a test stops the recording is rightly not written);
  // the number of packets appended.
  int Feed(size_t ingest, const std::vector<uint8_t>& data, const std::string& id);
  // Appends a packet every 20 ms until pred holds (the writer looks at its
  // file and flushes only when a chunk arrives).
  bool FeedUntil(size_t ingest, const std::function<bool()>& pred) {
    for (int n = 0; n < 400; n++) {
      if (pred()) return true;
      if (auto ing = Ingest(ingest)) ing->fanout->Append(Packets(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }
  // How many threads of this process bear the name.
  static int TasksNamed(const std::string& name) {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string task;
        std::getline(comm, task);
        if (task == name) n++;
      }
      ::closedir(d);
    }
    return n;
  }
  // Waits until no thread of this process bears the name: the recorder's
  // task of that kind has returned.
  bool WaitTasksGone(const std::string& name) {
    return log_.WaitFor([&] { return TasksNamed(name) == 0; });
  }
  int64_t FileSize(const std::string& path) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(n);
  }

  testutil::TempDir tmp_;
  base::ManualClock clock_;
  std::unique_ptr<store::Store> store_;
  events::Hub hub_;
  testutil::EventLog log_;
  std::atomic<int> changes_{0};
  std::unique_ptr<Recorder> rec_;
  base::Thread run_;
  base::CancelFunc cancel_;
  std::vector<store::Account> accounts_;
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeIngest>> started_;
  std::mutex disk_mu_;
  std::optional<diskx::Usage> disk_;
  ingest::FanoutSettings fanout_;  // of every fake ingest made after it is set
};

inline int RecorderTest::Feed(size_t i, const std::vector<uint8_t>& data, const std::string& id) {
  const int64_t before = Row(id).bytes;
  const std::shared_ptr<ingest::Fanout> fanout = Ingest(i)->fanout;
  fanout->Append(data);
  int packets = static_cast<int>(data.size() / 188);
  // The writer subscribed at the fan-out's first byte.
  auto written = [&] {
    auto segs = store_->Segments(base::Context(), id);
    return segs && !segs->empty() && segs->back().bytes == fanout->Head() && Row(id).bytes > before;
  };
  for (int n = 0; n < 300; n++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (written()) break;
    fanout->Append(std::vector<uint8_t>(data.end() - 188, data.end()));
    packets++;
  }
  return packets;
}

}  // namespace luram::recorder
