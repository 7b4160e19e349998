#include "internal/ingest/engine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "internal/base/text.h"
#include "internal/base/thread.h"
#include "internal/ingest/incidents.h"
#include "internal/ingest/pace.h"
#include "internal/tsproc/frozen.h"
#include "internal/tsproc/splicer.h"

namespace luram::ingest {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::Time;

// Larger than a network read usually returns: a fast provider then costs
// few, large hand-offs to the readers, each one a wake-up of their tasks.
constexpr size_t kReadBuffer = 256 * 1024;
// Room for two receives of the HTTP client: a read then takes them straight
// from libcurl's buffer, and ends before a third that might not fit.
static_assert(kReadBuffer >= 2 * httpx::kReceiveSize);
// The fan-out lets go of about one buffer for each it takes: a few spares
// cover the readers' lag.
constexpr size_t kSpareBuffers = 4;
// A lossless reader this far behind, with the provider this far ahead of
// real time, holds reading back.
constexpr int64_t kAntiCumulLag = 24 << 20;
constexpr int64_t kMaxSkipBytes = 48 << 20;
constexpr int64_t kBurstMax = int64_t{120} * tsproc::kPCRHz;

// The lower-case host of a URL without its port.
std::string HostnameOf(const std::string& url) {
  std::string hp = HostOf(url);
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    return close == std::string::npos ? hp : hp.substr(1, close - 1);
  }
  size_t colon = hp.find(':');
  if (colon != std::string::npos && hp.find(':', colon + 1) == std::string::npos) return hp.substr(0, colon);
  return hp;
}

// The engine's log output: tagged with the channel and masked with the
// account's credentials.
class LogSink {
 public:
  LogSink(LogFunc out, std::string name, std::vector<std::string> secrets)
      : out_(std::move(out)), name_(std::move(name)), secrets_(std::move(secrets)) {}

  std::string Mask(std::string_view text) const { return MaskSecrets(text, secrets_); }
  void Log(std::string_view line) const {
    if (!out_) return;
    out_("ingest[" + name_ + "] " + Mask(line));
  }

 private:
  const LogFunc out_;
  const std::string name_;
  const std::vector<std::string> secrets_;
};

class Engine final : public Ingest, public SourceHost, public PolicyHost {
 public:
  Engine(const base::Context& parent, Account account, Channel channel, Options options);
  ~Engine() override;

  void Launch() {
    thread_ = base::Thread("ingest-run", [this] { Run(); });
  }

  // Ingest.
  base::Event& Done() override { return done_; }
  base::Error Err() override {
    std::scoped_lock lock(mu_);
    return err_;
  }
  void NoteForeignStream() override { policy_.NoteForeignStream(); }
  ingest::Stats Stats() override {
    std::scoped_lock lock(mu_);
    return stats_;
  }
  void Stop() override { cancel_(); }
  std::unique_ptr<Subscription> Subscribe(const SubscribeOptions& opts) override { return fanout_->Subscribe(opts); }

  // SourceHost.
  const Account& account() const override { return account_; }
  const Channel& channel() const override { return channel_; }
  const std::shared_ptr<GovImpl>& governor() const override { return gov_; }
  const std::shared_ptr<httpx::Client>& client() const override { return client_; }
  const std::string& account_key() const override { return key_; }
  const base::Clock& clock() const override { return *clock_; }
  const Timings& timings() const override { return opts_.timings; }
  const ProviderHTTPConfig& http_config() const override { return opts_.http; }
  const base::Context& context() const override { return ctx_; }
  void Logf(const std::string& line) override { sink_->Log(line); }
  void Incident(std::string_view kind, const std::string& detail, double seconds) override;

  // PolicyHost.
  void Log(const std::string& line) override { Logf(line); }
  void Terminate(const base::Error& err) override {
    std::scoped_lock lock(mu_);
    if (!err_) err_ = err;
  }
  void ClearFrozenVerdict() override { frozen_.ClearVerdict(); }
  std::string HostFor(const std::string& where) override { return source_->HostFor(where); }
  bool RotateMirror() override { return source_->RotateMirror(); }
  bool CanVerify() override { return source_->CanVerify(); }
  VerifyResult Verify(const base::Context& ctx) override { return source_->Verify(ctx); }
  int ActiveStreams() override { return gov_->ActiveStreams(key_); }
  Duration Penalize429(const std::string& host, GovProfile p, Duration retry_after) override {
    return gov_->Penalize429(host, p, retry_after);
  }
  Duration PenalizeBan(const std::string& host, GovProfile p) override { return gov_->PenalizeBan(host, p); }
  Duration NoteTransportFailure(const std::string& host, GovProfile p, bool dns) override {
    return gov_->NoteTransportFailure(host, p, dns);
  }
  Duration Remaining(const std::string& host) override { return gov_->Remaining(host); }

 private:
  void Run();
  void Loop();
  SegmentResult ReadSegment(const base::CancelFunc& close_body, Body& body);
  // Whether it held reading back.
  bool AntiCumul(std::atomic<int64_t>& progress);
  // Whether the connection is closed for it.
  bool OnPace(const PaceVerdict& v, SegmentResult& r);
  base::Duration Mono() const { return opts_.monotonic(); }
  // The detector measures spans only: it is handed the monotonic clock.
  Time FrozenNow() const { return Time(Mono()); }
  void OnSplice(const tsproc::SpliceEvent& e);
  void SetState(std::string_view s) {
    std::scoped_lock lock(mu_);
    stats_.state = s;
  }

  const Account account_;
  const Channel channel_;
  Options opts_;
  const base::Clock* clock_;
  std::shared_ptr<LogSink> sink_;
  std::shared_ptr<GovImpl> gov_;  // set by the run task when private
  const std::string key_;
  const int slot_max_;
  std::shared_ptr<httpx::Client> client_;
  const Time started_at_;
  base::Duration mono_started_{};
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Event done_;
  std::shared_ptr<Fanout> fanout_;
  std::shared_ptr<BufferPool> buffers_ = BufferPool::New(kSpareBuffers, 2 * kReadBuffer);
  tsproc::Splicer splicer_;
  tsproc::FrozenDetector frozen_;
  Policy policy_;

  // Owned by the run task.
  std::unique_ptr<Source> source_;
  Duration pending_wall_gap_{};
  std::optional<Duration> last_close_;  // monotonic
  // A connection closed for its slowness: when the next one is slow too,
  // dialling again does not help, and it is read on with what it loses
  // told. Cleared once a connection keeps real time over a window.
  bool closed_for_slowness_ = false;
  // Content a connection closed for its slowness was reported to have lost,
  // and, while the next connection runs, what its splice has yet to
  // discount of it: the hole that splice measures holds the same seconds.
  double slow_loss_ = 0;
  double slow_discount_ = 0;

  std::mutex mu_;
  ingest::Stats stats_;
  base::Error err_;

  base::Thread thread_;
};

// The options with the monotonic clock set, before any part of the engine
// is handed it.
Options WithMonotonic(Options o) {
  if (!o.monotonic) {
    // The server hands over the system clock itself, which steps; only a
    // clock of a test's own doubles as the monotonic one.
    if (o.clock && o.clock != &base::SystemClock()) {
      o.monotonic = [c = o.clock] { return c->Now().time_since_epoch(); };
    } else {
      o.monotonic = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
    }
  }
  return o;
}

Account Normalised(Account a) {
  if (a.max_slots <= 0) a.max_slots = 1;
  if (a.stb_type.empty()) a.stb_type = "MAG250";
  return a;
}

tsproc::FrozenSettings FrozenFrom(const Timings& t) {
  tsproc::FrozenSettings f;
  f.judge_after = t.judge_after;
  f.judge_after_known = t.judge_after_known;
  f.memory = t.frozen_memory;
  return f;
}

Engine::Engine(const base::Context& parent, Account account, Channel channel, Options options)
    : account_(Normalised(std::move(account))),
      channel_(std::move(channel)),
      opts_(WithMonotonic(std::move(options))),
      clock_(opts_.clock ? opts_.clock : &base::SystemClock()),
      sink_(std::make_shared<LogSink>(opts_.logf, channel_.name,
                                      std::vector<std::string>{account_.password, account_.username, account_.mac})),
      gov_(opts_.governor.impl()),
      key_(AccountKey(account_)),
      slot_max_(SlotMax(account_)),
      client_(NewHTTPClient(account_.force_ipv4, opts_.http)),
      started_at_(clock_->Now()),
      splicer_(tsproc::SplicerSettings{.on_splice = [this](const tsproc::SpliceEvent& e) { OnSplice(e); },
                                       .max_skip_bytes = kMaxSkipBytes,
                                       .burst_max = kBurstMax}),
      frozen_(FrozenFrom(opts_.timings)),
      policy_(PolicyConfig{.kind = account_.kind,
                           .max_slots = account_.max_slots,
                           .monotonic = opts_.monotonic,
                           .timings = opts_.timings,
                           .rand = opts_.rand},
              this) {
  mono_started_ = Mono();
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  fanout_ =
      Fanout::New(FanoutSettings{.retain = kDefaultRetain,
                                 .lossless_limit = kDefaultLosslessLimit,
                                 // A reader that fell behind lost a stretch of its own, not of the
                                 // stream: its owner tells that loss (a part writer on its recording);
                                 // an incident here would mark every recording of the channel.
                                 .on_drop = [this](bool lossless, int64_t lag) { Logf(DropDetail(lossless, lag)); }});
  stats_.state = kStateConnecting;
  stats_.started_at = started_at_;
}

Engine::~Engine() {
  cancel_();
  thread_.Join();
}

void Engine::Incident(std::string_view kind, const std::string& detail, double seconds) {
  std::string masked = sink_->Mask(detail);
  Logf(fmt::format("incident {} {:.1f}s {}", kind, seconds, masked));
  if (seconds > 0) {
    std::scoped_lock lock(mu_);
    stats_.longest_gap_sec = std::max(stats_.longest_gap_sec, seconds);
  }
  if (opts_.on_incident) {
    opts_.on_incident(ingest::Incident{clock_->Now(), std::string(kind), seconds, std::move(masked)});
  }
}

void Engine::OnSplice(const tsproc::SpliceEvent& e) {
  // New content on a clock that stays under the old one's highest is no
  // frozen source. Content found among what was written (an aligned join)
  // is a repeat, whatever its clock, and is judged as one.
  if (e.kind == tsproc::SpliceKind::kNewTimeline) frozen_.NewTimeline();
  double gap = e.gap_seconds;
  if (e.in_stream) {
    // A step of the clock inside a connection is no hole by itself: bytes
    // that kept arriving at real-time pace are a clock that changed, and
    // time that did not arrive is the pace's to tell, by the monotonic
    // clock.
    if (e.kind == tsproc::SpliceKind::kFresh && gap > 0) {
      Logf(fmt::format("clock stepped {:.2f}s forward in stream", gap));
    }
    gap = 0;
  } else {
    if (gap < 0) {
      gap = base::SecondsOf(pending_wall_gap_);
    } else {
      gap -= std::min(gap, slow_discount_);
    }
    slow_discount_ = 0;
    pending_wall_gap_ = Duration::zero();
  }
  if (e.kind != tsproc::SpliceKind::kFresh || (e.in_stream && e.dropped_bytes > 0)) {
    Logf(fmt::format("splice {}{} gap={:.2f}s dropped={}", tsproc::String(e.kind), e.in_stream ? " in stream" : "", gap,
                     e.dropped_bytes));
  }
  if (gap > 1) {
    Incident(
        kIncidentGap,
        fmt::format("content hole {} ({})", e.in_stream ? "in the stream" : "at reconnection", tsproc::String(e.kind)),
        gap);
  }
}

bool Engine::OnPace(const PaceVerdict& v, SegmentResult& r) {
  if (!v.slow) {
    Incident(kIncidentGap, fmt::format("content hole in the stream ({:.1f}s did not arrive)", v.lost_seconds),
             v.lost_seconds);
    return false;
  }
  std::string what = fmt::format("stream {} ({:.2f}x its rate over {:.1f}s, {:.1f}s did not arrive)",
                                 kPhraseSlowerThanRealTime, v.rate, base::SecondsOf(v.over), v.lost_seconds);
  if (closed_for_slowness_) {
    // A fresh connection is as slow: another would be too.
    Incident(kIncidentGap, what + " on a fresh connection too, reading on", v.lost_seconds);
    return false;
  }
  Incident(kIncidentGap, what + ", reconnecting", v.lost_seconds);
  closed_for_slowness_ = true;
  slow_loss_ = v.lost_seconds;
  r.read_err = base::Error::New(what);
  return true;
}

void Engine::Run() {
  // A private governor reads its state file: here, not on Start's caller.
  if (!gov_) gov_ = GovernorOrPrivate(Governor(), opts_.data_dir);
  gov_->StreamStarted(key_);
  Loop();
  if (source_) source_->Close();
  gov_->StreamEnded(key_);
  fanout_->Close();
  SetState(kStateStopped);
  done_.Close();
}

void Engine::Loop() {
  auto built = NewSource(*this);
  if (!built) {
    Incident(kIncidentAuthFailed, built.error().Message(), 0);
    Terminate(built.error());
    return;
  }
  source_ = std::move(*built);

  Duration delay{};
  bool first = true;
  for (;;) {
    if (delay > Duration::zero()) {
      if (delay >= opts_.timings.backoff_state_from) SetState(kStateBackoff);
      if (!clock_->Sleep(ctx_, delay)) return;
    }
    if (ctx_.IsDone()) return;
    SetState(kStateConnecting);
    if (!gov_->TakeSlot(key_, slot_max_)) {
      policy_.IncidentOnce("busy", opts_.timings.repeat.busy, kIncidentRefused, std::string(kDetailAccountBusy));
      delay = opts_.timings.busy_retry;
      continue;
    }
    Duration attempt = Mono();
    policy_.NoteAttempt();

    // One context per connection: ending it closes the body, whoever does.
    auto [conn_ctx, close_body] = base::WithCancel(ctx_);
    auto opened = source_->Open(conn_ctx);
    if (ctx_.IsDone()) {
      if (opened) opened->body->Close();
      gov_->ReleaseSlot(key_);
      return;
    }
    if (!opened) {
      gov_->ReleaseSlot(key_);
      Decision d = policy_.OnOpenError(ctx_, opened.error());
      if (d.end) return;
      delay = d.delay;
      continue;
    }

    policy_.OnOpenSuccess(attempt);
    int64_t n;
    {
      std::scoped_lock lock(mu_);
      n = ++stats_.connections;
      if (!first) stats_.reconnects++;
    }
    Logf(fmt::format("upstream open #{} via {}", n, opened->via));
    if (!first) {
      splicer_.Reconnected();
      if (last_close_) pending_wall_gap_ = Mono() - *last_close_;
    }
    SegmentResult r = ReadSegment(close_body, *opened->body);
    gov_->ReleaseSlot(key_);
    Decision d = policy_.OnSegmentEnd(ctx_, r);
    first = false;
    if (d.end) return;
    delay = d.delay;
  }
}

SegmentResult Engine::ReadSegment(const base::CancelFunc& close_body, Body& body) {
  const Timings& t = opts_.timings;
  const Duration start = Mono();
  double content_at_start = splicer_.ContentSeconds();
  const double arrived_at_start = splicer_.ArrivedSeconds();
  frozen_.Connected(FrozenNow());
  SetState(kStateStreaming);

  // The stall closer: a body silent for the stall time is closed. The
  // cancellation closer is the connection context itself, a child of the
  // engine's.
  std::atomic<int64_t> progress{start.count()};  // monotonic nanoseconds
  std::atomic<bool> stalled{false};
  auto [watch_ctx, stop_watch] = base::WithCancel(ctx_);
  base::Thread watchdog("ingest-stall", [&, watch_ctx = watch_ctx] {
    for (;;) {
      Duration deadline = Duration(progress.load()) + t.stall;
      Duration now = Mono();
      if (now >= deadline) {
        stalled.store(true);
        close_body();
        return;
      }
      if (!clock_->Sleep(watch_ctx, deadline - now)) return;
    }
  });

  SegmentResult r;
  bool stable = false;
  Pace pace(PaceSettings{.window = t.realtime_window, .slow_rate = t.realtime_slow_rate, .hole = t.realtime_hole});
  slow_discount_ = std::exchange(slow_loss_, 0);
  // Reads land in pooled storage and are spliced where they lie: each byte
  // is copied once, by the HTTP client, on its way in.
  constexpr size_t kRoom = tsproc::kPacketSize + kReadBuffer;
  std::unique_ptr<std::vector<uint8_t>> in = buffers_->TakeSized(kRoom);
  for (;;) {
    std::span<const uint8_t> held = splicer_.Held();
    size_t carry = held.size();
    if (carry > 0) std::memcpy(in->data(), held.data(), carry);
    auto got = body.Read(reinterpret_cast<char*>(in->data() + carry), kReadBuffer);
    if (!got) {
      if (!ctx_.IsDone() && !stalled.load()) r.read_err = got.error();
      break;
    }
    if (*got == 0) break;
    const Duration now = Mono();
    progress.store(now.count());
    r.bytes_in += static_cast<int64_t>(*got);
    const bool announced = body.Discontinuity();
    if (announced || body.NewTimeline()) {
      if (announced) {
        splicer_.Discontinuity();
      } else {
        splicer_.Reconnected();
      }
      // The cut packet belonged to the timeline that ended.
      std::memmove(in->data(), in->data() + carry, *got);
      carry = 0;
    }
    frozen_.Feed(std::span(in->data() + carry, *got), Time(now));
    std::span<const uint8_t> out = splicer_.FeedInPlace(std::span(in->data(), carry + *got));
    if (!out.empty()) {
      const auto n = static_cast<int64_t>(out.size());
      r.bytes_out += n;
      {
        std::scoped_lock lock(mu_);
        stats_.bytes_out += n;
      }
      // A fast upstream's read is often one receive of the HTTP client, just
      // under half the room: it goes to the log where it lies, since a copy
      // of that size would map fresh pages (and fault them in) every time.
      if (out.data() == in->data() && out.size() >= kRoom / 4) {
        fanout_->Append(buffers_->Wrap(std::move(in), out.size()));
        in = buffers_->TakeSized(kRoom);
      } else {
        // A small read, or one spliced apart: a right-sized copy, so that a
        // slow stream's buffers never pin read-sized storage in the log.
        std::unique_ptr<std::vector<uint8_t>> copy = buffers_->Take(out.size());
        copy->assign(out.begin(), out.end());
        fanout_->Append(buffers_->Wrap(std::move(copy)));
      }
    }
    if (!stable && now - start >= t.stable_after) {
      stable = true;
      policy_.OnStable();
    }
    if (frozen_.Frozen(Time(now))) {
      r.frozen = true;
      break;
    }
    // Only content that moves the timeline on is measured: a replay being
    // dropped and a stream without a clock are not the provider's pace.
    const double content = splicer_.ArrivedSeconds();
    if (splicer_.Splicing() || content == arrived_at_start) {
      pace.Reset();
    } else if (auto v = pace.Observe(now, content, body.DeliveryStep())) {
      if (OnPace(*v, r)) break;
    }
    if (pace.KeptRealTime()) closed_for_slowness_ = false;
    // A pause of ours is no slowness of the provider's.
    if (AntiCumul(progress)) pace.Reset();
  }

  stop_watch();
  watchdog.Join();
  close_body();
  body.Close();
  const Duration end = Mono();
  if (!r.frozen && r.bytes_in > 0 && !ctx_.IsDone() && frozen_.Frozen(Time(end))) r.frozen = true;
  frozen_.Disconnected(Time(end));
  last_close_ = end;
  r.duration = end - start;
  r.content_seconds = splicer_.ContentSeconds() - content_at_start;
  r.stable = stable;
  slow_discount_ = 0;
  return r;
}

bool Engine::AntiCumul(std::atomic<int64_t>& progress) {
  const Timings& t = opts_.timings;
  for (bool paused = false;; paused = true) {
    if (ctx_.IsDone() || fanout_->MaxLosslessLag() <= kAntiCumulLag) return paused;
    const Duration now = Mono();
    double wall = base::SecondsOf(now - mono_started_);
    if (splicer_.ContentSeconds() - wall <= base::SecondsOf(t.anti_cumul_lead)) return paused;
    progress.store(now.count());
    clock_->Sleep(ctx_, t.anti_cumul_pause);
  }
}

}  // namespace

StartFunc Start = &StartIngest;

std::shared_ptr<Ingest> StartIngest(const base::Context& ctx, Account account, Channel channel, Options options) {
  auto e = std::make_shared<Engine>(ctx, std::move(account), std::move(channel), std::move(options));
  e->Launch();
  return e;
}

std::string AccountKey(const Account& a) {
  if (a.kind == "m3u") return "m3u|" + (a.id.empty() ? HostnameOf(a.base) : a.id);
  if (a.kind == "stalker") return "stalker|" + HostOf(a.portal) + "|" + base::Upper(a.mac);
  return "xtream|" + HostnameOf(a.base) + "|" + a.username;
}

int SlotMax(const Account& a) {
  if (a.kind == "stalker") return 1;
  return std::max(a.max_slots, 1);
}

}  // namespace luram::ingest
