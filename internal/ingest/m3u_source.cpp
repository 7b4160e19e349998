#include "internal/ingest/m3u_source.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/base/thread.h"
#include "internal/ingest/hls.h"
#include "internal/ingest/http_body.h"
#include "internal/ingest/incidents.h"

namespace luram::ingest {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::Time;

constexpr size_t kPlaylistLimit = 2 << 20;
constexpr size_t kSegmentLimit = 64 << 20;
constexpr int kFetchRequests = 6;  // the first and up to five redirects
constexpr size_t kLiveEdge = 3;    // segments taken from the live end on a fresh start
constexpr int kMaxFailures = 4;
constexpr int kStallTargets = 3;
constexpr size_t kStarvationsToLower = 2;

Duration SecondsToDuration(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

// What the governor reports for this engine goes to the engine's log.
GovLog GovLogOf(SourceHost& h) {
  return [&h](std::string_view line) { h.Logf(std::string(line)); };
}

// The segment task's pipe to the engine. A write returns once the reader
// has taken all of it, so the engine's pace sets the pace of fetching; the
// writer's close tells the reader how the connection ended.
class Pipe {
 public:
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) {
    for (;;) {
      {
        std::scoped_lock lock(mu_);
        if (!pending_.empty()) {
          read_new_timeline_ = pending_new_timeline_;
          pending_new_timeline_ = false;
          read_announced_ = pending_announced_;
          pending_announced_ = false;
          size_t k = std::min(n, pending_.size());
          std::memcpy(buf, pending_.data(), k);
          pending_.remove_prefix(k);
          if (pending_.empty()) consumed_.Notify();
          return k;
        }
        if (write_closed_) {
          if (write_err_) return base::Fail(write_err_);
          return 0;
        }
      }
      if (base::WaitAny(ctx, base::kForever, {&readable_}) != 0) return base::Fail(ctx.Err());
    }
  }

  // data must stay valid until Write returns. new_timeline: data does not
  // follow what was written before (the reader splices it as after a
  // reconnection); announced: the playlist says so (the reader restamps it).
  base::Error Write(const base::Context& ctx, std::string_view data, bool new_timeline = false,
                    bool announced = false) {
    {
      std::scoped_lock lock(mu_);
      if (read_closed_) return base::Errorf("hls: body closed");
      pending_ = data;
      pending_new_timeline_ = new_timeline;
      pending_announced_ = announced;
      readable_.Notify();
    }
    for (;;) {
      int r = base::WaitAny(ctx, base::kForever, {&consumed_});
      std::scoped_lock lock(mu_);
      if (read_closed_) {
        pending_ = {};
        return base::Errorf("hls: body closed");
      }
      if (pending_.empty()) return {};
      if (r != 0) {
        pending_ = {};
        return ctx.Err();
      }
    }
  }

  void CloseWrite(base::Error err) {
    std::scoped_lock lock(mu_);
    write_closed_ = true;
    write_err_ = std::move(err);
    readable_.Notify();
  }

  void CloseRead() {
    std::scoped_lock lock(mu_);
    read_closed_ = true;
    consumed_.Notify();
  }

  // Whether the bytes of the last Read begin a new timeline.
  bool ReadNewTimeline() {
    std::scoped_lock lock(mu_);
    return read_new_timeline_;
  }
  bool ReadAnnounced() {
    std::scoped_lock lock(mu_);
    return read_announced_;
  }

  // How far behind real time the writer's pace may leave the reader: set
  // by the segment task from the playlist, read by the engine.
  void SetDeliveryStep(Duration d) { step_ns_.store(d.count(), std::memory_order_relaxed); }
  Duration DeliveryStep() const { return Duration(step_ns_.load(std::memory_order_relaxed)); }

 private:
  std::mutex mu_;
  std::string_view pending_;
  bool pending_new_timeline_ = false;
  bool read_new_timeline_ = false;
  bool pending_announced_ = false;
  bool read_announced_ = false;
  bool write_closed_ = false;
  bool read_closed_ = false;
  base::Error write_err_;
  base::Signal readable_, consumed_;
  std::atomic<int64_t> step_ns_{0};
};

class HLSBody final : public Body {
 public:
  HLSBody(std::shared_ptr<Pipe> pipe, base::Context ctx, base::CancelFunc cancel_task)
      : pipe_(std::move(pipe)), ctx_(std::move(ctx)), cancel_task_(std::move(cancel_task)) {}
  ~HLSBody() override { Close(); }

  base::Result<size_t> Read(char* buf, size_t n) override { return pipe_->Read(ctx_, buf, n); }
  bool NewTimeline() override { return pipe_->ReadNewTimeline(); }
  bool Discontinuity() override { return pipe_->ReadAnnounced(); }
  base::Duration DeliveryStep() override { return pipe_->DeliveryStep(); }
  void Close() override {
    cancel_task_();
    pipe_->CloseRead();
    if (task.Joinable()) task.Join();
  }

  base::Thread task;

 private:
  std::shared_ptr<Pipe> pipe_;
  base::Context ctx_;
  base::CancelFunc cancel_task_;
};

class M3USource final : public Source {
 public:
  M3USource(SourceHost& host, std::string url, bool hls)
      : h_(host),
        url_(std::move(url)),
        hls_(hls),
        host_(HostOf(url_)),
        ua_(h_.account().user_agent.empty() ? std::string(kDefaultUserAgent) : h_.account().user_agent) {}

  base::Result<Opened> Open(const base::Context& ctx) override { return hls_ ? OpenHLS(ctx) : OpenPlain(ctx); }
  void Close() override {}
  std::string HostFor(const std::string& where) override {
    if ((where == "cdn" || where == "segment") && !cdn_host_.empty()) return cdn_host_;
    return host_;
  }

 private:
  struct Fetched {
    std::string body;
    std::string final_url;
  };

  base::Result<Opened> OpenPlain(const base::Context& ctx);
  base::Result<Opened> OpenHLS(const base::Context& ctx);
  base::Result<Fetched> Fetch(const base::Context& ctx, const std::string& url, const std::string& place, size_t limit,
                              bool paced);
  base::Result<MediaPlaylist> FetchMedia(const base::Context& ctx, const std::string& url);
  void RunSegments(const base::Context& ctx, Pipe& pipe, std::string media_url, MediaPlaylist pl);
  // A sign that the bandwidth falls short; lowers the variant after
  // repeated ones.
  void Starved(const std::string& reason);
  // After a quiet while at a lowered variant, the next higher one.
  void MaybeRaise();

  SourceHost& h_;
  const std::string url_;
  const bool hls_;
  const std::string host_;
  const std::string ua_;
  std::string cdn_host_;

  // HLS state: the run task's between connections, the segment task's
  // while one runs.
  std::vector<HLSVariant> variants_;
  size_t var_idx_ = 0;
  int64_t last_seq_ = -1;
  std::deque<Time> starvations_;
  // Since when the variant in use has not starved (its choice counts as the
  // start), how long a lowered one waits before it is raised, and when the
  // running variant came from a raise.
  Time quiet_since_{};
  Duration raise_wait_{};
  std::optional<Time> raised_at_;
};

base::Result<Opened> M3USource::OpenPlain(const base::Context& ctx) {
  auto got = OpenHTTPStream(ctx, OpenerDeps{h_.governor(), h_.client(), GovLogOf(h_)}, url_, {{"User-Agent", ua_}},
                            "portal", GovProfile::kM3U, &cdn_host_);
  if (!got) return base::Fail(got.error());
  return Opened{NewHTTPBody(std::move(got->body)), std::move(got->via)};
}

base::Result<M3USource::Fetched> M3USource::Fetch(const base::Context& ctx, const std::string& url,
                                                  const std::string& place, size_t limit, bool paced) {
  auto first_host = httpx::HostPort(url);
  if (!first_host) return base::Fail(first_host.error());
  GovImpl& gov = *h_.governor();
  std::string current = url;
  for (int i = 0; i < kFetchRequests; i++) {
    Permit permit;
    if (paced && i == 0) {
      auto p = gov.Acquire(ctx, *first_host, GovProfile::kM3U, GovClass::kPlayback);
      if (!p) return base::Fail(p.error());
      permit = std::move(*p);
    }
    auto got = DoGET(ctx, *h_.client(), current, {{"User-Agent", ua_}});
    permit.Release();
    if (!got) return base::Fail(NoAnswer(ctx, place, got.error()));
    httpx::Response& resp = *got->response;
    int status = resp.status();
    if (IsRedirect(status)) {
      std::string location = resp.headers().Get("Location");
      resp.Close();
      auto next = ResolveLocation(current, location);
      if (!next) return base::Fail(StatusErrOf(502, place, next.error()));
      current = *next;
      continue;
    }
    if (status != 200) return base::Fail(StatusErr(place, resp, h_.clock().Now()));
    auto body = resp.ReadAll(limit);
    resp.Close();
    if (!body) return base::Fail(NoAnswer(ctx, place, body.error()));
    if (paced) gov.NoteSuccess(*first_host);
    return Fetched{std::move(*body), std::move(current)};
  }
  return base::Fail(StatusErrOf(508, place));
}

// A media playlist, or the 502 that makes the engine treat a useless one as
// a server error.
base::Result<MediaPlaylist> MediaFrom(const std::string& body, const std::string& final_url) {
  if (!ParseMaster(body, final_url).empty()) {
    return base::Fail(StatusErrOf(502, "portal", base::Errorf("nested master playlist")));
  }
  MediaPlaylist m = ParseMedia(body, final_url);
  if (m.segs.empty() && !m.end_list)
    return base::Fail(StatusErrOf(502, "portal", base::Errorf("empty media playlist")));
  return m;
}

base::Result<MediaPlaylist> M3USource::FetchMedia(const base::Context& ctx, const std::string& url) {
  auto f = Fetch(ctx, url, "portal", kPlaylistLimit, true);
  if (!f) return base::Fail(f.error());
  return MediaFrom(f->body, f->final_url);
}

base::Result<Opened> M3USource::OpenHLS(const base::Context& ctx) {
  GovImpl& gov = *h_.governor();
  if (base::Error err = gov.WaitStreamOpen(ctx, host_, GovLogOf(h_))) return base::Fail(err);

  std::string media_url;
  base::Result<MediaPlaylist> pl = [&]() -> base::Result<MediaPlaylist> {
    if (!variants_.empty()) {
      media_url = variants_[var_idx_].url;
      return FetchMedia(ctx, media_url);
    }
    auto master = Fetch(ctx, url_, "portal", kPlaylistLimit, true);
    if (!master) return base::Fail(master.error());
    auto found = ParseMaster(master->body, master->final_url);
    if (found.empty()) {
      // The channel URL is the media playlist itself: what was just read is it.
      media_url = url_;
      return MediaFrom(master->body, master->final_url);
    }
    variants_ = std::move(found);
    var_idx_ = 0;
    h_.Logf(fmt::format("hls master: {} variant(s), recording {} b/s", variants_.size(), variants_[0].bw));
    media_url = variants_[0].url;
    return FetchMedia(ctx, media_url);
  }();
  if (!pl) return base::Fail(pl.error());
  gov.RecordStreamOpen(host_);

  auto pipe = std::make_shared<Pipe>();
  auto [task_ctx, cancel_task] = base::WithCancel(ctx);
  auto body = std::make_unique<HLSBody>(pipe, ctx, cancel_task);
  std::string via = "hls " + HostOf(media_url);
  body->task = base::Thread("ingest-hls", [this, pipe, task_ctx = task_ctx, media_url, pl = std::move(*pl)]() mutable {
    RunSegments(task_ctx, *pipe, std::move(media_url), std::move(pl));
  });
  return Opened{std::move(body), std::move(via)};
}

// A playlist whose newest segment lies this far below the last one
// delivered is not a stale copy of the window we read but a packager that
// numbers from the start again.
bool RestartedBelow(const MediaPlaylist& pl, int64_t last_seq) {
  int64_t window = static_cast<int64_t>(std::max(pl.segs.size(), kLiveEdge));
  return pl.segs.back().seq < last_seq - window;
}

void M3USource::RunSegments(const base::Context& ctx, Pipe& pipe, std::string media_url, MediaPlaylist pl) {
  const Timings& t = h_.timings();
  const base::Clock& clock = h_.clock();
  int failures = 0;
  Time progress = clock.Now();
  // Bytes went out in this connection, and the next segment does not follow
  // the last one written: the engine's splicer must join it as after a
  // reconnection (replay dropped, hole measured). Before the first byte the
  // engine's own reconnection covers it.
  bool wrote = false;
  bool new_timeline = false;
  bool variant_changed = false;
  for (;;) {
    {
      // A segment appears once per target, is seen up to half a target
      // later at the next reload, and takes its download: the engine gets
      // content in steps of up to twice the target.
      Duration target = pl.target > 0 ? SecondsToDuration(pl.target) : t.hls_default_target;
      pipe.SetDeliveryStep(2 * target);
    }
    if (last_seq_ != -1 && !pl.segs.empty()) {
      const int64_t front = pl.segs.front().seq;
      if (RestartedBelow(pl, last_seq_)) {
        h_.Logf(fmt::format("hls: media sequence restarted at {} after {}", front, last_seq_));
        last_seq_ = -1;
        new_timeline = wrote;
      } else if (front > last_seq_ + 1) {
        h_.Logf(fmt::format("hls: {} segment(s) left the playlist before we fetched them", front - last_seq_ - 1));
        // A new variant that lacks the next segment starts again near its
        // live end, like a fresh start.
        if (variant_changed) last_seq_ = -1;
        new_timeline = wrote;
      }
    }
    variant_changed = false;
    size_t first = 0;
    if (last_seq_ == -1) first = pl.segs.size() > kLiveEdge ? pl.segs.size() - kLiveEdge : 0;
    bool handed = false;
    for (size_t i = first; i < pl.segs.size(); i++) {
      const HLSSegment& seg = pl.segs[i];
      if (seg.seq <= last_seq_) continue;
      if (ctx.IsDone()) {
        pipe.CloseWrite(ctx.Err());
        return;
      }
      Time began = clock.Now();
      auto got = Fetch(ctx, seg.url, "segment", kSegmentLimit, false);
      // Starvation is the provider's pace alone: the write below waits for
      // the engine, whose pauses are its own.
      Duration took = clock.Now() - began;
      if (ctx.IsDone()) {
        pipe.CloseWrite(ctx.Err());
        return;
      }
      if (!got || got->body.empty()) {
        h_.Logf(fmt::format("hls segment {} failed ({})", seg.seq, got ? "empty segment" : got.error().Message()));
        if (++failures >= kMaxFailures) {
          pipe.CloseWrite(base::Errorf("hls: {} consecutive segments failed", kMaxFailures));
          return;
        }
        continue;
      }
      // Before the first byte of a connection the engine's own reconnection
      // covers an announced break too.
      if (pipe.Write(ctx, got->body, new_timeline, seg.discontinuity && wrote)) {
        pipe.CloseWrite(ctx.Err());
        return;
      }
      new_timeline = false;
      wrote = true;
      last_seq_ = seg.seq;
      handed = true;
      if (seg.dur > 0 && took > SecondsToDuration(seg.dur)) Starved("segment download slower than real time");
      progress = clock.Now();
      failures = 0;
    }
    if (pl.end_list) {
      pipe.CloseWrite({});
      return;
    }
    Duration target = pl.target > 0 ? SecondsToDuration(pl.target) : t.hls_default_target;
    if (!handed && clock.Now() - progress > kStallTargets * target) {
      // The provider's stall, not our bandwidth: a lower variant would
      // stall alike, so it is only logged.
      h_.Logf("hls starvation: playlist stalled");
      progress = clock.Now();
    }
    if (!clock.Sleep(ctx, std::max(t.hls_min_reload, target / 2))) {
      pipe.CloseWrite(ctx.Err());
      return;
    }
    MaybeRaise();
    std::string reload = variants_.empty() ? media_url : variants_[var_idx_].url;
    auto next = FetchMedia(ctx, reload);
    if (!next) {
      if (ctx.IsDone()) {
        pipe.CloseWrite(ctx.Err());
        return;
      }
      if (++failures >= kMaxFailures || IsRefusal(next.error())) {
        pipe.CloseWrite(next.error());
        return;
      }
      continue;
    }
    if (reload != media_url) {
      // The variant was lowered or raised: it goes on after the last
      // segment delivered, as variants share their numbering.
      variant_changed = true;
      media_url = reload;
    }
    pl = std::move(*next);
  }
}

void M3USource::Starved(const std::string& reason) {
  Time now = h_.clock().Now();
  while (!starvations_.empty() && now - starvations_.front() > h_.timings().hls_starvation_window) {
    starvations_.pop_front();
  }
  starvations_.push_back(now);
  h_.Logf("hls starvation: " + reason);
  quiet_since_ = now;
  if (starvations_.size() >= kStarvationsToLower && var_idx_ + 1 < variants_.size()) {
    // A raise that starved again waits longer before the next one.
    const Duration base = h_.timings().hls_raise_after;
    const bool failed_raise = raised_at_ && now - *raised_at_ < std::max(raise_wait_, base);
    raise_wait_ = failed_raise ? std::min(2 * std::max(raise_wait_, base), 6 * base) : base;
    raised_at_.reset();
    var_idx_++;
    starvations_.clear();
    h_.Incident(kIncidentGap,
                fmt::format("HLS variant lowered to {} b/s after repeated starvation", variants_[var_idx_].bw), 0);
  }
}

void M3USource::MaybeRaise() {
  if (var_idx_ == 0 || variants_.empty()) return;
  const Time now = h_.clock().Now();
  const Duration quiet = now - quiet_since_;
  if (quiet < std::max(raise_wait_, h_.timings().hls_raise_after)) return;
  var_idx_--;
  raised_at_ = now;
  quiet_since_ = now;
  starvations_.clear();
  h_.Logf(fmt::format("hls variant raised to {} b/s after {} without starvation", variants_[var_idx_].bw,
                      base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(quiet))));
}

}  // namespace

base::Result<std::unique_ptr<Source>> NewM3USource(SourceHost& host) {
  std::string url(host.channel().stream_ref);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!url.empty() && space(url.front())) url.erase(url.begin());
  while (!url.empty() && space(url.back())) url.pop_back();
  std::string scheme = httpx::SchemeOf(url);
  if ((scheme != "http" && scheme != "https") || !httpx::HostPort(url)) {
    return base::Fail(NewTerminalError(ErrInvalidConfig(), "M3U channel needs an absolute http(s) URL"));
  }
  bool hls = IsHLSPath(url);
  return std::make_unique<M3USource>(host, std::move(url), hls);
}

}  // namespace luram::ingest
