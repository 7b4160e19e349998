// The recorder with the real ingest engine through a provider's bad minute:
// a run of 503 answers, and a connection that loops the same seconds. Both
// channels are recorded at once, in real time, so that the engine's own
// ladders and the frozen-stream detector decide as they do at home.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "internal/recorder/recorder.h"
#include "internal/recorder/recording_json.h"
#include "internal/recorder/running_recorder_test.h"
#include "internal/store/store.h"
#include "internal/testutil/fake_provider.h"
#include "internal/testutil/ffmpeg.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/ts_check.h"

namespace luram::recorder {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A clip of the channel: a small picture at a constant rate, so that its
// bytes per second are known and it can be sent at the pace of live TV.
Bytes ChannelClip(const testutil::TempDir& dir, const std::string& name, double seconds, double ts_offset) {
  testutil::ClipOptions o;
  o.seconds = seconds;
  o.size = "64x36";
  o.muxrate = "400k";
  o.ts_offset = ts_offset;
  return testutil::MakeClip(dir.Join(name), o);
}

// Sends b at the pace of `seconds` of content per that many seconds of wall
// time; false once the client has gone.
bool SendPaced(const testutil::BodyWriter& write, const Bytes& b, double seconds) {
  const auto tick = 50ms;
  const size_t per_tick = std::max<size_t>(188, static_cast<size_t>(b.size() / seconds * 0.05) / 188 * 188);
  for (size_t i = 0; i < b.size(); i += per_tick) {
    const size_t n = std::min(per_tick, b.size() - i);
    if (!write(std::string_view(reinterpret_cast<const char*>(b.data()) + i, n))) return false;
    std::this_thread::sleep_for(tick);
  }
  return true;
}

testutil::Reply Streamed(std::function<void(const testutil::BodyWriter&)> body) {
  testutil::Reply r;
  r.headers.push_back({"Content-Type", "video/mp2t"});
  r.stream = std::move(body);
  return r;
}

// The packets of a clip that carry payload alone come out of the engine as
// the provider sent them, but for the continuity counter, which the engine
// may renumber: the first of them (after `skip`) that rec holds, and where.
struct Found {
  size_t at;       // in rec
  size_t in_clip;  // in the clip
};
std::optional<Found> FirstPayloadPacket(const Bytes& rec, const Bytes& clip, size_t skip) {
  constexpr size_t kRun = 4;
  auto plain = [&](const Bytes& b, size_t at) { return ((b[at + 3] >> 4) & 3) == 1 && !(b[at + 1] & 0x40); };
  for (size_t c = skip; c + kRun * 188 <= clip.size(); c += 188) {
    if (!plain(clip, c)) continue;
    for (size_t at = 0; at + kRun * 188 <= rec.size(); at += 188) {
      bool same = true;
      for (size_t i = 0; i < kRun * 188 && same; i++) {
        const uint8_t mask = i % 188 == 3 ? 0xF0 : 0xFF;
        same = (rec[at + i] & mask) == (clip[c + i] & mask);
      }
      if (same) return Found{at, c};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The program clock reference of the packet at `at`, or -1.
int64_t PCRAt(const Bytes& b, size_t at) {
  const uint8_t* p = b.data() + at;
  if (!((p[3] >> 4) & 2) || p[4] < 7 || !(p[5] & 0x10)) return -1;
  const int64_t base = (int64_t{p[6]} << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7);
  return base * 300 + (((p[10] & 1) << 8) | p[11]);
}

// Where the provider's last pass over the loop starts, before `before`: the
// last place where its clock went back.
size_t LastLoopStart(const Bytes& rec, size_t before) {
  size_t start = 0;
  int64_t last = -1;
  for (size_t at = 0; at + 188 <= before; at += 188) {
    const int64_t pcr = PCRAt(rec, at);
    if (pcr < 0) continue;
    if (last >= 0 && pcr <= last) start = at;
    last = pcr;
  }
  return start;
}

Bytes ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

class ProviderFaultE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = ChannelClip(tmp_, "before.ts", 8, 0);
    after_ = ChannelClip(tmp_, "after.ts", 40, 40);
    frozen_head_ = ChannelClip(tmp_, "head.ts", 5, 0);
    loop_ = ChannelClip(tmp_, "loop.ts", 3, 5);
    frozen_after_ = ChannelClip(tmp_, "thaw.ts", 40, 60);
    ASSERT_FALSE(before_.empty() || after_.empty() || frozen_head_.empty() || loop_.empty() || frozen_after_.empty());

    // Eight good seconds, then 503 for 25 s, then the channel as it goes on.
    refusing_.Handle("/live.ts", [this](const testutil::SeenRequest&) -> testutil::Reply {
      std::unique_lock lock(mu_);
      if (!served_before_) {
        served_before_ = true;
        lock.unlock();
        return Streamed([this](const testutil::BodyWriter& w) {
          SendPaced(w, before_, 8);
          std::scoped_lock l(mu_);
          refuse_until_ = Clock::now() + 25s;
        });
      }
      if (!refuse_until_ || Clock::now() < *refuse_until_) {
        refusals_++;
        return testutil::TextReply(503, "Service Unavailable", "busy");
      }
      return Streamed([this](const testutil::BodyWriter& w) { SendPaced(w, after_, 40); });
    });
    // Five good seconds, then the same three seconds again and again, with
    // their own timestamps, on a connection that stays open; a new
    // connection gets the channel as it goes on.
    frozen_.Handle("/live.ts", [this](const testutil::SeenRequest&) -> testutil::Reply {
      std::scoped_lock lock(mu_);
      if (frozen_connections_++ == 0) {
        return Streamed([this](const testutil::BodyWriter& w) {
          if (!SendPaced(w, frozen_head_, 5)) return;
          while (SendPaced(w, loop_, 3)) {
          }
        });
      }
      return Streamed([this](const testutil::BodyWriter& w) { SendPaced(w, frozen_after_, 40); });
    });
  }

  std::string Add(store::Store& st, const std::string& account, const std::string& url, int64_t end) {
    store::Channel c;
    c.stable_key = "ch-" + account;
    c.account_id = account;
    c.name = "Channel " + account;
    c.stream_ref = url;
    EXPECT_FALSE(st.UpsertChannel(base::Context(), c));
    store::Recording r;
    r.profile_id = "p";
    r.channel_key = c.stable_key;
    r.account_id = account;
    r.title = "Final";
    r.start_at = base::UnixSeconds(std::chrono::system_clock::now()) - 1;
    r.end_at = end;
    r.state = "scheduled";
    EXPECT_FALSE(st.InsertRecording(base::Context(), r));
    return r.id;
  }

  testutil::TempDir tmp_;
  Bytes before_, after_, frozen_head_, loop_, frozen_after_;
  std::mutex mu_;
  bool served_before_ = false;
  std::optional<Clock::time_point> refuse_until_;
  int refusals_ = 0;
  int frozen_connections_ = 0;
  testutil::FakeProvider refusing_, frozen_;
};

TEST_F(ProviderFaultE2E, RecordingsRideOutRefusalsAndAFrozenLoopIntoTheSamePart) {
  auto st = store::Store::Open(tmp_.Join("data"));
  ASSERT_TRUE(st);
  store::Store& store = **st;
  std::vector<store::Account> accounts;
  for (const char* id : {"refusing", "frozen"}) {
    store::Account a;
    a.id = id;
    a.kind = "m3u";
    a.name = id;
    a.max_slots = 1;
    accounts.push_back(a);
  }
  ASSERT_FALSE(store.ReplaceAccounts(base::Context(), accounts, "test"));
  // Long enough for the engine's ladders to bring each channel back with
  // several seconds still to record.
  const int64_t end = base::UnixSeconds(std::chrono::system_clock::now()) + 68;
  const std::string refused = Add(store, "refusing", refusing_.URL("/live.ts"), end);
  const std::string looped = Add(store, "frozen", frozen_.URL("/live.ts"), end);

  Config c;
  c.store = &store;
  c.data_dir = tmp_.Join("data");
  c.recordings_dir = [this] { return tmp_.Join("rec"); };
  c.timings.step = 100ms;
  c.timings.flush = 200ms;
  c.reserve = 0;
  std::mutex log_mu;
  std::vector<std::string> log;
  c.logf = [&](std::string_view line) {
    std::scoped_lock l(log_mu);
    log.emplace_back(line);
  };
  auto dump = [&] {
    std::scoped_lock l(log_mu);
    std::string s;
    for (auto& line : log) s += line + "\n";
    return s;
  };
  RunningRecorder rec(std::move(c));
  ASSERT_TRUE(rec);

  auto row = [&](const std::string& id) {
    auto r = store.Recording(base::Context(), id);
    return r ? *r : store::Recording{};
  };
  auto final_state = [](const store::Recording& r) { return r.state != "scheduled" && r.state != "recording"; };
  // Through both faults neither recording stops: each is still recording
  // while its provider refuses or loops.
  bool seen_refusals_running = false, seen_frozen_running = false;
  const auto give_up = Clock::now() + 110s;
  while (Clock::now() < give_up && !(final_state(row(refused)) && final_state(row(looped)))) {
    {
      std::scoped_lock l(mu_);
      if (refusals_ >= 2 && rec->IsRunning(refused)) seen_refusals_running = true;
      if (frozen_connections_ >= 2 && rec->IsRunning(looped)) seen_frozen_running = true;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(seen_refusals_running) << dump();
  EXPECT_TRUE(seen_frozen_running) << dump();

  struct Want {
    std::string id, kind, detail;
    int status;
  } wants[] = {
      {refused, "refused", "provider refused the connection (HTTP 503, slot in use?)", 503},
      {looped, "frozen_source", "source frozen at the provider (same content looping)", 0},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.kind);
    store::Recording r = row(w.id);
    ASSERT_EQ(r.state, "partial") << dump();
    bool marked = false;
    for (auto& inc : r.incidents) marked |= inc.kind == w.kind && inc.detail.starts_with(w.detail);
    EXPECT_TRUE(marked) << dump();
    auto failure = FailureOf(r);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason, "provider_error");
    EXPECT_EQ(failure->status, w.status);
    // One part: the job never stopped, the content after the fault follows
    // the content before it in the same file.
    auto segs = store.Segments(base::Context(), w.id);
    ASSERT_TRUE(segs);
    ASSERT_EQ(segs->size(), 1u) << dump();
    EXPECT_EQ((*segs)[0].bytes, r.bytes);
  }

  const Bytes refused_part = ReadAll(store.Segments(base::Context(), refused)->at(0).file_rel);
  // The whole of what came before, and at least ten seconds of what came
  // after the refusals.
  EXPECT_GT(refused_part.size(), before_.size() + after_.size() / 4) << dump();
  testutil::TSReport rep = testutil::CheckTS(refused_part);
  EXPECT_TRUE(rep.Sound()) << rep.Summary();

  const Bytes looped_part = ReadAll(store.Segments(base::Context(), looped)->at(0).file_rel);
  // From the provider's last pass over the loop on: the join to the thawed
  // channel keeps the counters and the clock going. The join lies before
  // the first of the thawed channel's plain packets, by at most as many
  // packets as that one has before it in its clip.
  auto thaw = FirstPayloadPacket(looped_part, frozen_after_, 0);
  ASSERT_TRUE(thaw) << "the channel after the freeze is recorded";
  ASSERT_GT(looped_part.size() - thaw->at, frozen_after_.size() / 4) << "the channel after the freeze is recorded";
  const size_t from = LastLoopStart(looped_part, thaw->at > thaw->in_clip ? thaw->at - thaw->in_clip : 0);
  ASSERT_GT(from, frozen_head_.size()) << "the loop came more than once";
  rep = testutil::CheckTS(std::span<const uint8_t>(looped_part).subspan(from));
  EXPECT_TRUE(rep.Sound()) << rep.Summary();
  EXPECT_FALSE(rec->IsRunning(refused));
  EXPECT_FALSE(rec->IsRunning(looped));
}

}  // namespace
}  // namespace luram::recorder
