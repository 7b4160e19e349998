// Starting a recording: shared ingests per channel, the account's slots,
// release waits, fallback to another account and pre-emption of the app's
// own viewing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/events/hub.h"
#include "internal/events/hub_json.h"
#include "internal/recorder/recorder_impl.h"
#include "internal/recorder/recording_json.h"
#include "internal/recorder/writer.h"
#include "internal/store/store.h"

namespace luram::recorder {

int64_t HighestPartOnDisk(const std::string& dir) {
  std::error_code ec;
  int64_t best = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.size() < 12 || n.rfind("part-", 0) != 0 || !n.ends_with(".ts")) continue;
    std::string digits = n.substr(5, n.size() - 8);
    if (digits.empty() || digits.size() > 15 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    best = std::max<int64_t>(best, std::stoll(digits));
  }
  return best;
}

void Recorder::Impl::TryStart(const base::Context& ctx, const store::Recording& row) {
  // Nothing is recorded into the bare mount point of a disk that is away.
  if (DiskMissing()) {
    NoteBlocked(ctx, row.id, std::string(kIncidentDiskMissing), std::string(kDetailDiskMissing));
    return;
  }
  if (DiskFull()) {
    NoteBlocked(ctx, row.id, std::string(kIncidentDiskFull), "recordings volume full");
    return;
  }
  {
    std::scoped_lock lock(mu_);
    if (stopping_ || starting_.contains(row.id) || ending_.contains(row.id) || jobs_.contains(row.id)) return;
    starting_.insert(row.id);
  }
  std::string id = row.id;
  Go("rec-start", [this, id] {
    base::Error err = Start(stop_ctx_, id);
    if (err) Logf("start {}: {}", id, err.Message());
    std::scoped_lock lock(mu_);
    starting_.erase(id);
  });
}

void Recorder::Impl::NoteBlocked(const base::Context& ctx, const std::string& id, const std::string& kind,
                                 const std::string& detail) {
  {
    std::scoped_lock lock(mu_);
    retry_at_[id] = Mono() + cfg_.timings.blocked_retry;
  }
  const int64_t now = NowUnix();
  Mutate(ctx, id, [&](store::Recording& r) {
    for (auto& inc : r.incidents) {
      if (inc.kind == kind) return false;
    }
    r.incidents.push_back({now, kind, 0, detail});
    return true;
  });
}

int Recorder::Impl::UsedLocked(const std::string& account_id) const {
  std::set<std::string> used;
  for (auto& [key, h] : ingests_) {
    if (h->account_id == account_id) used.insert(key);
  }
  const base::Duration now = Mono();
  for (auto& [dev, l] : viewing_) {
    if (l.account_id == account_id && l.expires > now) used.insert("viewing:" + l.channel_key);
  }
  return static_cast<int>(used.size());
}

std::vector<Recorder::Impl::ViewLease> Recorder::Impl::ViewingOnLocked(const std::string& account_id) const {
  std::vector<ViewLease> out;
  const base::Duration now = Mono();
  for (auto& [dev, l] : viewing_) {  // the map keeps device order
    if (l.account_id == account_id && l.expires > now) out.push_back(l);
  }
  return out;
}

base::Duration Recorder::Impl::ReleaseWaitLocked(const std::string& account_id, const std::string& channel_key,
                                                 int used, int slots) {
  const base::Duration now = Mono();
  auto& list = releases_[account_id];
  std::erase_if(list, [&](const Release& r) { return now - r.at >= cfg_.timings.release_window; });
  int n = 0;
  std::optional<base::Duration> earliest;
  for (auto& r : list) {
    if (r.channel == channel_key) continue;
    n++;
    if (!earliest || r.at < *earliest) earliest = r.at;
  }
  if (n > 0 && used + n + 1 > slots) return (*earliest + cfg_.timings.release_window) - now;
  return base::Duration::zero();
}

namespace {

// A row still waiting for its job.
bool Startable(const store::Recording& row, int64_t now) {
  return (row.state == "scheduled" || row.state == "recording") && now < row.end_at;
}

}  // namespace

// One start of a recording. Every pass reads the row again: a wait may
// have seen it cancelled, deleted or moved to another account.
class StartAttempt {
 public:
  StartAttempt(Recorder::Impl& rec, const base::Context& ctx, const std::string& id) : rec_(rec), ctx_(ctx), id_(id) {}

  base::Error Run() {
    for (int pass = 0; pass < 16; pass++) {
      auto row = rec_.cfg_.store->Recording(ctx_, id_);
      if (!row) return row.error();
      if (!Startable(*row, rec_.NowUnix())) return {};
      store::Channel ch;
      store::Account acc;
      if (base::Error err = ReadTarget(&ch, &acc, *row)) return err;
      std::vector<Recorder::Impl::ViewLease> leases;
      base::Error slot_err;
      const Slot slot = force_ ? Slot::kFree : FindSlot(&leases, &slot_err, ch, acc);
      if (slot == Slot::kEnd) return slot_err;
      if (slot == Slot::kWaited) continue;
      if (slot == Slot::kFree) {
        auto [begun, begin_err] = rec_.Begin(ctx_, *row, ch, acc, force_);
        if (begun == Recorder::Impl::Begun::kAgain) continue;
        if (begun == Recorder::Impl::Begun::kStarted && preempted_) NotePreempted();
        return begin_err;
      }
      if (preempted_) {
        // The viewing did not let go in time: the recording comes first.
        force_ = true;
        continue;
      }
      if (!fallback_tried_) {
        fallback_tried_ = true;
        if (rec_.StartFallback(ctx_, *row, ch)) continue;
      }
      if (leases.empty()) {
        rec_.ToConflict(ctx_, id_);
        return base::Errorf("account {} saturated by recordings", acc.id);
      }
      rec_.PublishPreempt(*row, ch, acc, leases);
      if (!AwaitViewingRelease(acc)) return ctx_.Err();
      preempted_ = true;
    }
    return base::Errorf("the recording kept moving while it started");
  }

 private:
  // The row's channel and account. Only a missing channel or account fails
  // the recording; another store error is tried again at the next step.
  base::Error ReadTarget(store::Channel* ch, store::Account* acc, const store::Recording& row) {
    auto channel = rec_.cfg_.store->Channel(ctx_, row.channel_key);
    if (!channel) {
      if (base::Is(channel.error(), store::ErrNotFound())) {
        rec_.FailNow(ctx_, id_, "refused", "channel no longer in the index");
      }
      return channel.error();
    }
    auto account = rec_.cfg_.store->Account(ctx_, channel->account_id);
    if (!account) {
      if (base::Is(account.error(), store::ErrNotFound())) {
        rec_.FailNow(ctx_, id_, "refused", "account no longer configured");
      }
      return account.error();
    }
    // Credentials sealed under another secret.key read as empty: the
    // provider would only be asked with nothing, and the source's own
    // complaint about missing fields would hide what the user can mend.
    // Mirrors that did not open alone leave the account usable.
    if (account->sealed_lost && account->creds == store::Credentials{}) {
      rec_.FailNow(ctx_, id_, "refused", std::string(kDetailCredentialsUnreadable));
      return base::Errorf("account {}: {}", account->id, kDetailCredentialsUnreadable);
    }
    *ch = std::move(*channel);
    *acc = std::move(*account);
    return {};
  }

  // kFree: the channel's ingest runs, or the account has a free slot.
  // kWaited: the provider was given time to release the previous slot.
  // kTaken: every slot is used, *leases the app viewings among them.
  // kEnd: the start ends with *err.
  enum class Slot { kFree, kWaited, kTaken, kEnd };
  Slot FindSlot(std::vector<Recorder::Impl::ViewLease>* leases, base::Error* err, const store::Channel& ch,
                const store::Account& acc) {
    std::unique_lock lock(rec_.mu_);
    if (rec_.stopping_) {
      *err = base::Errorf("recorder stopping");
      return Slot::kEnd;
    }
    const int slots = static_cast<int>(acc.EffectiveSlots());
    const int used = rec_.UsedLocked(acc.id);
    if (rec_.ingests_.contains(ch.stable_key)) return Slot::kFree;
    if (used >= slots) {
      *leases = rec_.ViewingOnLocked(acc.id);
      return Slot::kTaken;
    }
    const base::Duration wait = rec_.ReleaseWaitLocked(acc.id, ch.stable_key, used, slots);
    if (wait <= base::Duration::zero() || release_waits_ >= 3) return Slot::kFree;
    lock.unlock();
    release_waits_++;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait + std::chrono::milliseconds(500));
    rec_.Logf("{}: waiting {} for the provider to release the previous slot", id_, base::FormatDuration(secs));
    if (!rec_.clock_.Sleep(ctx_, wait)) {
      *err = ctx_.Err();
      return Slot::kEnd;
    }
    return Slot::kWaited;
  }

  // Waits for a viewing on the account to let its slot go, within the
  // pre-emption window, then for the provider to settle; false when ctx_
  // ended the wait.
  bool AwaitViewingRelease(const store::Account& acc) {
    const Timings& t = rec_.cfg_.timings;
    const base::Duration until = rec_.Mono() + t.preempt_window;
    while (rec_.Mono() < until) {
      if (!rec_.clock_.Sleep(ctx_, t.preempt_poll)) return false;
      bool free;
      {
        std::scoped_lock lock(rec_.mu_);
        free = rec_.UsedLocked(acc.id) < static_cast<int>(acc.EffectiveSlots());
      }
      if (free) return rec_.clock_.Sleep(ctx_, t.preempt_settle);
    }
    return true;
  }

  void NotePreempted() {
    const int64_t now = rec_.NowUnix();
    const char* detail = force_ ? "app viewing not released in time" : "app live viewing was stopped";
    rec_.Mutate(ctx_, id_, [&](store::Recording& r) {
      r.incidents.push_back({now, std::string(kIncidentPreemptedViewing), 0, detail});
      return true;
    });
  }

  Recorder::Impl& rec_;
  const base::Context& ctx_;
  const std::string& id_;
  bool fallback_tried_ = false;
  bool preempted_ = false;
  bool force_ = false;
  int release_waits_ = 0;
};

base::Error Recorder::Impl::Start(const base::Context& ctx, const std::string& id) {
  return StartAttempt(*this, ctx, id).Run();
}

namespace {

// A folder that refuses writing says so, not that the disk is full.
std::string CreateFailure(std::string_view what, int err_no) {
  if (IsReadOnlyErrno(err_no)) return "recordings folder not writable: " + base::ErrnoText(err_no);
  return std::string(what);
}

}  // namespace

base::Result<NewPart> Recorder::Impl::PreparePart(const store::Recording& row, std::string* failure, int* err_no) {
  NewPart p;
  base::Context bg;
  int64_t seq = 0;
  if (auto segs = cfg_.store->Segments(bg, row.id)) {
    for (auto& s : *segs) {
      seq = std::max(seq, s.seq);
      p.base_bytes += s.bytes;
    }
  }
  std::tie(p.dir, p.name) = RecDir(row);
  std::error_code ec;
  p.made_dir = !std::filesystem::exists(p.dir, ec);
  if (base::Error err = base::MakeFolders(p.dir, 0755)) {
    auto sys = base::As<base::SysError>(err);
    *err_no = sys ? sys->errnum : 0;
    *failure = CreateFailure("cannot create folder", *err_no);
    return base::Fail(base::Wrap(err, "create folder {}", p.dir));
  }
  // A part that exists already is never written over: the next number is
  // above both the rows and the files, and the file is made exclusively.
  seq = std::max(seq, HighestPartOnDisk(p.dir)) + 1;
  for (int tries = 0; tries < 1000; tries++, seq++) {
    p.path = fmt::format("{}/part-{:04d}.ts", p.dir, seq);
    p.fd = ::open(p.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (p.fd >= 0 || errno != EEXIST) break;
  }
  if (p.fd < 0) {
    *err_no = errno;
    *failure = CreateFailure("cannot create file", *err_no);
    if (p.made_dir) ::rmdir(p.dir.c_str());
    return base::Fail(base::Errorf("create {}: {}", p.path, base::ErrnoText(*err_no)));
  }
  ::fchmod(p.fd, 0644);
  p.seq = seq;
  return p;
}

void Recorder::Impl::DiscardPart(NewPart& p) {
  if (p.fd >= 0) ::close(p.fd);
  p.fd = -1;
  ::unlink(p.path.c_str());
  if (p.made_dir) ::rmdir(p.dir.c_str());  // only when nothing else is in it
}

std::pair<Recorder::Impl::Begun, base::Error> Recorder::Impl::Begin(const base::Context& ctx,
                                                                    const store::Recording& row,
                                                                    const store::Channel& ch, const store::Account& acc,
                                                                    bool force) {
  std::string failure;
  int err_no = 0;
  auto part = PreparePart(row, &failure, &err_no);
  if (!part) {
    FailNow(ctx, row.id, std::string(DiskStopKind(err_no)), failure);
    return {Begun::kGone, part.error()};
  }
  std::shared_ptr<Job> job;
  base::Error launch_err, err;
  Begun out = Begun::kStarted;
  {
    std::scoped_lock rec_lock(rec_mu_);
    auto fresh = cfg_.store->Recording(ctx, row.id);
    if (!fresh) {
      out = Begun::kGone;
      err = fresh.error();
    } else if (!Startable(*fresh, NowUnix())) {
      out = Begun::kGone;
    } else if (fresh->channel_key != ch.stable_key) {
      out = Begun::kAgain;
    } else {
      std::scoped_lock lock(mu_);
      std::shared_ptr<Handle> h;
      if (auto it = ingests_.find(ch.stable_key); it != ingests_.end()) h = it->second;
      if (stopping_) {
        out = Begun::kGone;
        err = base::Errorf("recorder stopping");
      } else if (!h && !force && UsedLocked(acc.id) >= static_cast<int>(acc.EffectiveSlots())) {
        out = Begun::kAgain;  // another start took the slot meanwhile
      } else if (!h && !(h = LaunchLocked(ch, acc, &launch_err))) {
        out = Begun::kGone;
        err = launch_err;
      } else {
        job = AttachLocked(row.id, fresh->rule_id, h, *part);
      }
    }
    // Still under the recordings lock: a delete of the row waits for its
    // segment to be there.
    if (job) err = cfg_.store->InsertSegment(ctx, job->seg);
    if (job && err) {
      std::scoped_lock lock(mu_);
      DetachLocked(job);
    }
  }
  if (!job || err) {
    if (job) {
      job->sub->Close();
      part->fd = std::exchange(job->fd, -1);
      job->done.Close();  // a stop that took it meanwhile returns
    }
    DiscardPart(*part);
    if (launch_err) FailNow(ctx, row.id, std::string(kIncidentEngineUnavailable), launch_err.Message());
    return {job ? Begun::kGone : out, err};
  }
  MarkRecording(job, row.start_at, part->name);
  Go("rec-write", [this, job] { Writer(*this, job).Run(); });
  Logf("recording {} → segment {} ({})", row.id, job->seg.seq, job->h->name);
  return {Begun::kStarted, {}};
}

std::shared_ptr<Job> Recorder::Impl::AttachLocked(const std::string& id, const std::string& rule_id,
                                                  const std::shared_ptr<Handle>& h, NewPart& part) {
  auto job = std::make_shared<Job>();
  job->rec_id = id;
  job->rule_id = rule_id;
  job->h = h;
  job->seg = store::Segment{id, part.seq, part.path, 0, NowUnix(), 0, false};
  job->fd = std::exchange(part.fd, -1);
  job->buf.reserve(kWriteBuffer);
  job->base_bytes = part.base_bytes;
  job->mono_start = Mono();
  job->sub = h->ing->Subscribe(ingest::SubscribeOptions{.lossless = true, .from_live = false, .max_lag_bytes = 0});
  h->jobs[id] = job;
  jobs_[id] = job;
  retry_at_.erase(id);
  UpdateSleepLocked();
  return job;
}

void Recorder::Impl::DetachLocked(const std::shared_ptr<Job>& job) {
  if (auto it = jobs_.find(job->rec_id); it != jobs_.end() && it->second == job) jobs_.erase(it);
  job->h->jobs.erase(job->rec_id);
  DetachIfIdleLocked(job->h);
  UpdateSleepLocked();
}

void Recorder::Impl::MarkRecording(const std::shared_ptr<Job>& job, int64_t start_at, const std::string& folder) {
  const int64_t now = job->seg.started_at;
  bool first = false;
  auto m = Mutate(base::Context::Background(), job->rec_id, [&](store::Recording& r) {
    // A quick stop or failure may have settled the row first.
    if (IsFinal(r.state)) return false;
    r.state = "recording";
    r.file_rel = folder;
    job->duration_base = r.started_at > 0 ? static_cast<double>(now - r.started_at) : 0;
    if (r.started_at == 0) {
      first = true;
      r.started_at = now;
      if (now - start_at > cfg_.timings.late_start_s) {
        r.incidents.push_back({now, "gap", static_cast<double>(now - start_at), "started late"});
      }
    }
    return true;
  });
  if (first && m.row) PublishRec(events::kRecordingStarted, m.row, &job->h->name);
  Changed();
}

std::optional<std::pair<store::Channel, store::Account>> Recorder::Impl::StartFallback(const base::Context& ctx,
                                                                                       const store::Recording& row,
                                                                                       const store::Channel& channel) {
  auto all = cfg_.store->Accounts(ctx);
  if (!all) return std::nullopt;
  std::map<std::string, store::Account> accounts;
  for (auto& a : *all) accounts[a.id] = a;
  for (const auto& cand : FallbackChannels(ctx, *cfg_.store, channel, accounts)) {
    const store::Account& to = accounts.at(cand.account_id);
    bool ok;
    {
      std::scoped_lock lock(mu_);
      ok = ingests_.contains(cand.stable_key) || UsedLocked(to.id) < static_cast<int>(to.EffectiveSlots());
    }
    if (!ok) continue;
    const store::Account* from = accounts.contains(row.account_id) ? &accounts.at(row.account_id) : nullptr;
    const int64_t now = NowUnix();
    auto m = Mutate(ctx, row.id, [&](store::Recording& r) {
      ApplyMove(r, from, &to, now, cand);
      return true;
    });
    if (!m.row || m.err) continue;
    Logf("account fallback at start: {} → account {} ({})", row.id, to.id, cand.stable_key);
    Changed();
    return std::make_pair(cand, to);
  }
  return std::nullopt;
}

void Recorder::Impl::PublishPreempt(const store::Recording& row, const store::Channel& channel,
                                    const store::Account& account, const std::vector<ViewLease>& leases) {
  if (cfg_.hub) {
    for (const auto& l : leases) {
      std::string stopped_name;
      if (auto c = cfg_.store->Channel(base::Context::Background(), l.channel_key)) stopped_name = c->name;
      nlohmann::ordered_json data = {
          {"accountId", account.id},
          {"accountName", account.name},
          {"channelKey", channel.stable_key},
          {"channelName", channel.name},
          {"deviceId", l.device_id},
          {"recordingId", row.id},
          {"stoppedChannelName", stopped_name},
          {"waitSeconds", std::chrono::duration_cast<std::chrono::seconds>(cfg_.timings.preempt_window).count()}};
      events::Event ev;
      ev.kind = std::string(events::kPreempt);
      ev.recording = events::RawJSON(EncodeJSON(ToJSON(row, channel.name)));
      ev.data = events::RawJSON(data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      ev.device_id = l.device_id;
      ev.stopped_channel_key = l.channel_key;
      ev.stopped_channel_name = stopped_name;
      cfg_.hub->Publish(std::move(ev));
    }
  }
  Logf("preempt: recording {} needs the slot held by {} app viewing(s)", row.id, leases.size());
}

std::shared_ptr<ingest::Ingest> Recorder::Impl::SafeStart(const base::Context& ctx, ingest::Account account,
                                                          ingest::Channel channel, ingest::Options options,
                                                          base::Error* err) {
  static const base::Error kUnavailable = base::Errorf("recording engine unavailable");
  try {
    auto ing = cfg_.start_ingest(ctx, std::move(account), std::move(channel), std::move(options));
    if (!ing) *err = kUnavailable;
    return ing;
  } catch (const std::exception& e) {
    *err = base::WrapMsg(kUnavailable, fmt::format("{}: {}", kUnavailable.Message(), e.what()));
  } catch (...) {
    *err = base::WrapMsg(kUnavailable, kUnavailable.Message() + ": unknown exception");
  }
  return nullptr;
}

std::shared_ptr<Handle> Recorder::Impl::LaunchLocked(const store::Channel& channel, const store::Account& account,
                                                     base::Error* err) {
  auto h = std::make_shared<Handle>();
  h->key = channel.stable_key;
  h->account_id = account.id;
  h->name = channel.name;
  h->started = Now();
  ingest::Options opts;
  opts.governor = cfg_.governor;
  opts.data_dir = cfg_.data_dir;
  std::string prefix = "ingest " + channel.name + ": ";
  opts.logf = [this, prefix](std::string_view line) { Log(prefix + std::string(line)); };
  std::weak_ptr<Handle> weak = h;
  opts.on_incident = [this, weak](const ingest::Incident& inc) { OnIncident(weak, inc); };
  // The ingest outlives the start task and the server's stop signal: only
  // the recorder stops it.
  h->ing = SafeStart(base::Context::Background(), ToIngestAccount(account),
                     ingest::Channel{channel.stable_key, channel.name, channel.stream_ref}, std::move(opts), err);
  if (*err) return nullptr;
  ingests_[h->key] = h;
  Go("rec-watch", [this, h] {
    h->ing->Done().Wait(base::Context::Background());
    OnIngestDone(h);
  });
  return h;
}

void Recorder::Impl::OnIncident(const std::weak_ptr<Handle>& weak, const ingest::Incident& in) {
  auto h = weak.lock();
  if (!h) return;
  store::Incident inc{base::UnixSeconds(in.at), in.kind, std::trunc(in.seconds * 10 + 0.5) / 10, in.detail};
  // An incident marks the recording; it never ends it. The engine rides out
  // refusals, pauses and frozen sources and dials again by itself, and the
  // programme goes on airing meanwhile: stopping here would throw away what
  // the next connection brings. Only the ingest's own end, a stop or the
  // window's end finish a job.
  const bool failure = IsProviderFailure(inc);
  // Refused before a byte came: nothing of the programme is lost yet if
  // the recording moves now, so the refusal is kept back until it is known
  // whether it may.
  // The ingest may report before its launch has stored it in the handle.
  std::shared_ptr<ingest::Ingest> ing;
  if (ClassifyIncident(inc).reason == kReasonConnectionLimit) {
    std::scoped_lock lock(mu_);
    ing = h->ing;
  }
  const bool refused_start = ing && ing->Stats().bytes_out == 0;
  std::vector<std::string> ids;
  bool fall_back = false;
  {
    std::scoped_lock lock(mu_);
    if (refused_start && !stopping_ && !h->jobs.empty() && !h->falling_back) {
      h->falling_back = fall_back = true;
    }
    for (auto& [id, job] : h->jobs) {
      if (!fall_back) job->AddIncident(inc);
      if (failure) ids.push_back(id);
    }
  }
  if (fall_back) {
    Go("rec-refused", [this, h, inc] { FallBackFromRefusal(h, inc); });
    return;
  }
  for (auto& id : ids) Logf("recording {}: provider failure ({}), recording on", id, inc.detail);
}

void Recorder::Impl::FallBackFromRefusal(const std::shared_ptr<Handle>& h, const store::Incident& inc) {
  std::vector<std::shared_ptr<Job>> jobs;
  {
    std::scoped_lock lock(mu_);
    for (auto& [id, job] : h->jobs) jobs.push_back(job);
  }
  const base::Context& ctx = stop_ctx_;
  for (const auto& job : jobs) {
    const std::string& id = job->rec_id;
    bool moved = false;
    auto row = cfg_.store->Recording(ctx, id);
    auto channel = row ? cfg_.store->Channel(ctx, row->channel_key) : base::Fail(row.error());
    bool still_here;
    {
      std::scoped_lock lock(mu_);
      auto it = jobs_.find(id);
      still_here = it != jobs_.end() && it->second == job && !stopping_;
    }
    // The provider let a later attempt in meanwhile: the recording stays
    // where its bytes come from.
    if (h->ing->Stats().bytes_out > 0) still_here = false;
    if (still_here && channel && channel->stable_key == h->key && StartFallback(ctx, *row, *channel)) {
      // The job leaves without settling the row, which the next step
      // starts on the account it now names.
      moved = StopJob(id, "moved");
      Kick();
    }
    if (!moved) {
      job->AddIncident(inc);
      Logf("recording {}: provider refused the start ({}), waiting for its next attempt", id, inc.detail);
    }
  }
  std::scoped_lock lock(mu_);
  h->falling_back = false;
}

void Recorder::Impl::DetachIfIdleLocked(const std::shared_ptr<Handle>& h) {
  if (!h->jobs.empty()) return;
  if (auto it = ingests_.find(h->key); it != ingests_.end() && it->second == h) {
    ingests_.erase(it);
    releases_[h->account_id].push_back({h->key, Mono()});
  }
  CloseRelaysLocked(h);
  if (h->ing) {
    auto ing = h->ing;
    Go("rec-idle", [ing] { ing->Stop(); });
  }
}

void Recorder::Impl::OnIngestDone(const std::shared_ptr<Handle>& h) {
  std::scoped_lock lock(mu_);
  if (auto it = ingests_.find(h->key); it != ingests_.end() && it->second == h) {
    ingests_.erase(it);
    releases_[h->account_id].push_back({h->key, Mono()});
  }
  CloseRelaysLocked(h);
}

}  // namespace luram::recorder
