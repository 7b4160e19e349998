/*
 * Fills the store from guide downloads, one source after another. Run repeats Pass, which reads
 * the source list, picks the due ones and hands them to FetchOne; that stamps the attempt and lets
 * Download request, unpack and parse the guide into a programme writer. The source row carries the
 * outcome from one pass to the next: Download writes validators, error and back-off, and Due reads
 * the times. The mutex covers just the running flag and the callback, so no network or store work
 * happens under it.
 */
#include "internal/epg/fetcher.h"

#include <algorithm>
#include <array>
#include <optional>

#include "internal/base/text.h"
#include "internal/epg/payload.h"
#include "internal/epg/reader.h"
#include "internal/epg/xmltv.h"

namespace luram::epg {

namespace {

// Fractions are cut toward zero: 1500 ms gives 1.
int64_t Seconds(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Lets the payload readers pull from an HTTP response. It borrows the response, which must outlive
// it.
class BodyReader final : public Reader {
 public:
  explicit BodyReader(httpx::Response* r) : r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_->Read(buf, n); }

 private:
  httpx::Response* r_;
};

}  // namespace

base::Duration ParseRetryAfter(std::string_view value, base::Time now) {
  // A century either way is what a duration still holds with room to add.
  return httpx::ParseRetryAfter(value, now, std::chrono::hours(24 * 365 * 100));
}

httpx::ClientOptions GuideClientOptions() {
  httpx::ClientOptions o;
  o.max_redirects = 10;
  o.accept_compressed = false;
  return o;
}

Fetcher::Fetcher(Deps deps) : d_(std::move(deps)) {
  // Reads d_ and not deps, whose contents have just been moved away.
  client_ = d_.client ? d_.client : httpx::Client::New(GuideClientOptions());
}

base::Result<std::unique_ptr<Fetcher>> Fetcher::New(Deps deps) {
  if (!deps.store) return base::Fail(base::Errorf("guide fetcher: no store"));
  if (deps.tmp_dir.empty()) return base::Fail(base::Errorf("guide fetcher: no scratch folder"));
  if (!deps.clock) deps.clock = &base::SystemClock();
  RemoveStaleScratch(deps.tmp_dir);
  // The constructor is private, so make_unique could not reach it.
  return std::unique_ptr<Fetcher>(new Fetcher(std::move(deps)));
}

void Fetcher::SetOnUpdated(std::function<void()> fn) {
  std::scoped_lock lock(mu_);
  on_updated_ = std::move(fn);
}

void Fetcher::Kick() { kick_.Notify(); }

void Fetcher::Run(const base::Context& ctx) {
  // A tick of zero would keep the catch-up loop below from ever ending.
  const base::Duration tick = std::max<base::Duration>(d_.timing.tick, std::chrono::milliseconds(1));
  // Ticks follow the steady clock, so setting the wall clock does not disturb them; the age of a
  // source is judged by d_.clock instead.
  auto next_tick = std::chrono::steady_clock::now() + tick;
  for (;;) {
    Pass(ctx);
    // Like a ticker: a tick that fell due during the pass is served at once,
    // the ones it covered are not made up.
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (next_tick <= now) {
        while (next_tick <= now) next_tick += tick;
        break;
      }
      // A result of 0 is the index of kick_. After a time-out the loop comes round again and finds
      // the tick due.
      int r = base::WaitAny(ctx, next_tick - now, {&kick_});
      if (r == base::kWaitDone) return;
      if (r == 0) break;
    }
  }
}

bool Fetcher::Due(const store::EPGSource& src, int64_t now) const {
  // An attempt stamped in the future means the clock was set back: the
  // stored back-off and age mean nothing then, and waiting for them could
  // take as long as the clock was wrong.
  if (src.last_fetch > now) return true;
  if (now < src.next_allowed) return false;
  // Back-off and age must both have run out. With the defaults a failed source comes up again six
  // hours after its attempt, and a Retry-After of ten hours moves that to ten.
  return src.last_fetch == 0 || now - src.last_fetch >= Seconds(d_.timing.refetch_after);
}

void Fetcher::Pass(const base::Context& ctx) {
  {
    std::scoped_lock lock(mu_);
    if (running_) return;
    running_ = true;
  }
  // Clears the flag and counts the pass on every way out below, a failed read of the source list
  // included. It runs after the callback, so a Pass called from within the callback returns at
  // once, while a Kick from there is kept for Run.
  struct Done {
    Fetcher* f;
    ~Done() {
      std::scoped_lock lock(f->mu_);
      f->running_ = false;
      f->passes_.fetch_add(1);
    }
  } done{this};

  auto sources = d_.store->EPGSources(ctx);
  if (!sources) return;
  const int64_t now = base::UnixSeconds(d_.clock->Now());
  bool stored = false;
  for (const store::EPGSource& src : *sources) {
    if (src.url.empty() || !Due(src, now)) continue;
    auto kept = FetchOne(ctx, src, *sources);
    if (!kept) {
      d_.log("source {}: {}", src.id, kept.error());
    } else if (*kept > 0) {
      stored = true;
    }
    if (ctx.IsDone()) return;
  }
  (void)d_.store->PruneProgrammes(ctx, now - Seconds(d_.timing.prune_past), now + Seconds(d_.timing.prune_ahead));
  if (!stored) return;
  std::function<void()> fn;
  {
    // The callback is copied under the lock and called without it, so it may itself call
    // SetOnUpdated.
    std::scoped_lock lock(mu_);
    fn = on_updated_;
  }
  if (fn) fn();
}

void Fetcher::SaveState(const base::Context& ctx, const store::EPGSource& src) {
  if (base::Error err = d_.store->SaveEPGFetchState(ctx, src)) {
    if (!ctx.IsDone()) d_.log("source {}: save fetch state: {}", src.id, err);
  }
}

// src is a copy: changes reach the store by an explicit save, and the list in Pass stays as it was
// read. Back-offs count from this moment, before the download.
base::Result<int64_t> Fetcher::FetchOne(const base::Context& ctx, store::EPGSource src,
                                        const std::vector<store::EPGSource>& all) {
  const int64_t now = base::UnixSeconds(d_.clock->Now());
  src.last_fetch = now;
  return Download(ctx, src, all, now);
}

base::Result<int64_t> Fetcher::Download(const base::Context& ctx, store::EPGSource& src,
                                        const std::vector<store::EPGSource>& all, int64_t now) {
  const Timing& t = d_.timing;
  // Records a failure in the source row and passes err on. Validators, last_ok and the programme
  // count are left alone, so they still describe the last complete download.
  auto fail = [&](std::string last_error, int64_t next_allowed, base::Error err) -> base::Result<int64_t> {
    src.last_error = std::move(last_error);
    src.next_allowed = next_allowed;
    SaveState(ctx, src);
    return base::Fail(std::move(err));
  };

  httpx::Request req;
  req.url = src.url;
  req.headers.Set("User-Agent", std::string(kUserAgent));
  req.headers.Set("Accept-Encoding", "gzip");
  if (!src.etag.empty()) req.headers.Set("If-None-Match", src.etag);
  if (!src.last_modified.empty()) req.headers.Set("If-Modified-Since", src.last_modified);

  // The time-out covers the body too: the response keeps this context.
  auto [req_ctx, cancel] = base::WithTimeout(ctx, t.request_timeout);
  struct CancelAtEnd {
    base::CancelFunc f;
    ~CancelAtEnd() { f(); }
  } cancel_at_end{cancel};

  auto resp = client_->Do(req_ctx, req);
  if (!resp) {
    const auto* te = base::As<httpx::TransportError>(resp.error());
    if (te && te->kind == httpx::FailureKind::kBadURL) {
      return fail("bad url", now + Seconds(t.bad_url_backoff), base::Errorf("bad url"));
    }
    // The transport error's text never holds the URL, which is a secret.
    return fail("network error", now + Seconds(t.failure_backoff), base::Wrap(resp.error(), "network"));
  }
  httpx::Response& r = **resp;
  const int status = r.status();
  if (status == 304) {
    src.last_error.clear();
    src.last_ok = now;
    if (base::Error err = d_.store->SaveEPGFetchState(ctx, src)) return base::Fail(err);
    return int64_t{0};
  }
  if (status == 429 || status == 503) {
    base::Duration wait = ParseRetryAfter(r.headers().Get("Retry-After"), base::FromUnix(now));
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
    // not permit. With the defaults 120 s becomes 1 h and a year becomes 7 days.
    wait = std::clamp<base::Duration>(wait, t.failure_backoff, std::max(t.failure_backoff, t.max_retry_after));
    wait = std::chrono::duration_cast<std::chrono::seconds>(wait);
    return fail(fmt::format("HTTP {}", status), now + Seconds(wait),
                base::Errorf("HTTP {}, retry after {}", status, base::FormatDuration(wait)));
  }
  if (status != 200) {
    return fail(fmt::format("HTTP {}", status), now + Seconds(t.failure_backoff), base::Errorf("HTTP {}", status));
  }

  BodyReader body(&r);
  // Counts bytes as received; the second limit below counts them after unpacking, so a small
  // archive that expands hugely is bounded too.
  LimitReader limited_body(&body, d_.limits.body);
  auto payload = OpenPayload(&limited_body, d_.tmp_dir);
  if (!payload) return fail("unreadable payload", now + Seconds(t.failure_backoff), payload.error());

  auto in_use = d_.store->EPGIDSet(ctx);
  // Store errors skip fail: the source is not at fault, its row keeps the old last_fetch, and the
  // next pass finds it due again.
  if (!in_use) return base::Fail(in_use.error());
  std::vector<std::string> higher, lower;
  for (const store::EPGSource& o : all) {
    if (o.id == src.id) continue;
    // The lower priority number goes first, and equal numbers are settled by the smaller id.
    bool precedes = o.priority < src.priority || (o.priority == src.priority && o.id < src.id);
    (precedes ? higher : lower).push_back(o.id);
  }
  auto blocked = d_.store->EPGIDsOfSources(ctx, higher);
  if (!blocked) return base::Fail(blocked.error());
  store::ProgrammeWriter writer = d_.store->BeginProgrammes(ctx, src.id, std::move(*blocked));

  LimitReader decoded(&(*payload)->reader(), d_.limits.decoded);
  ContextReader guarded(ctx, &decoded);
  ParseFilter filter;
  const store::StringSet& ids = *in_use;
  filter.keep = [&ids](std::string_view id) { return ids.contains(std::string(id)); };
  filter.from = now - Seconds(t.keep_past);
  filter.to = now + Seconds(t.keep_ahead);
  auto parsed = Parse(guarded, filter, [&writer](store::Programme&& p) { return writer.Add(std::move(p)); });
  if (!parsed) {
    // A stop is no fault of the source: nothing is recorded, and the rows
    // already written wait for the next complete download.
    if (base::Error err = ctx.Err()) return base::Fail(err);
    // A request time-out during the body ends here too, because the check above asks the caller's
    // ctx and not req_ctx.
    return fail("parse error", now + Seconds(t.failure_backoff), base::Wrap(parsed.error(), "parse"));
  }

  // Reached after a complete parse, so a guide cut short does not replace the previous programmes.
  // Sources in lower give up their rows for channels this one now supplies.
  auto total = writer.Finish(lower);
  if (!total) return base::Fail(total.error());
  // The validators must wait until the rows are in. Saved before a parse that then failed, they
  // would draw a 304 next time and the guide would stay missing.
  src.etag = r.headers().Get("ETag");
  src.last_modified = r.headers().Get("Last-Modified");
  src.last_ok = now;
  src.last_error.clear();
  src.programmes = *total;
  src.next_allowed = 0;
  if (base::Error err = d_.store->SaveEPGFetchState(ctx, src)) return base::Fail(err);
  d_.log("source {}: {} programmes kept", src.id, *total);
  return *total;
}

}  // namespace luram::epg
