// Live views: relays of a running recording's ingest, the per-account live
// status (slots, used slots and who holds them) and the running job's
// pending incidents.
#include <algorithm>
#include <set>

#include "internal/platform/platform.h"
#include "internal/recorder/recorder_impl.h"
#include "internal/store/store.h"

namespace luram::recorder {

namespace {

// A relay may lag this far behind the live edge before the fan-out drops it:
// a viewer that stalls must not pin the ingest's memory.
constexpr int64_t kRelayMaxLag = int64_t{16} << 20;

}  // namespace

// The check for a running ingest, the subscription and the entry in h->relays share one hold of
// mu_, so LiveStatus, which walks relays under the same lock, sees a relay complete or not at all.
// An unknown id and a job without an ingest get the same error.
base::Result<Recorder::Relay> Recorder::Impl::OpenRelay(const std::string& id) {
  auto relay = std::make_shared<LiveRelay>();
  std::weak_ptr<Handle> weak;
  {
    std::scoped_lock lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end() || !it->second->h || !it->second->h->ing) {
      return base::Fail(base::Errorf("recording not in progress"));
    }
    const auto& h = it->second->h;
    relay->id = store::NewID();
    relay->recording_id = id;
    relay->channel_key = h->key;
    relay->sub = h->ing->Subscribe(
        ingest::SubscribeOptions{.lossless = false, .from_live = true, .max_lag_bytes = kRelayMaxLag});
    h->relays[relay->id] = relay;
    weak = h;
  }
  std::weak_ptr<LiveRelay> weak_relay = relay;
  Relay out;
  out.sub = relay->sub;
  // The closure holds weak pointers, so a caller that keeps the Relay keeps neither the ingest's
  // handle nor the relay alive. Once the relay is gone, a second call returns at the first check.
  out.close = [this, weak, weak_relay] {
    auto r = weak_relay.lock();
    if (!r) return;
    r->Close();
    if (auto h = weak.lock()) {
      std::scoped_lock lock(mu_);
      h->relays.erase(r->id);
    }
  };
  return out;
}

// Takes no lock itself: the caller must hold mu_, under which OpenRelay and close change this map.
// The entries stay in the map after closing.
void Recorder::Impl::CloseRelaysLocked(const std::shared_ptr<Handle>& h) {
  for (auto& [id, r] : h->relays) r->Close();
}

std::vector<store::Incident> Recorder::Impl::PendingIncidents(const std::string& id) {
  std::shared_ptr<Job> job;
  {
    std::scoped_lock lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return {};
    // The shared pointer keeps the job alive once mu_ is released, so the two locks are never held
    // together here.
    job = it->second;
  }
  std::scoped_lock lock(job->mu);
  return job->incidents;
}

// Store reads stay outside mu_: accounts before it, names and end times after it, on the copies in
// held. If the accounts cannot be read, the answer lists none.
recorder::LiveStatus Recorder::Impl::LiveStatus(const base::Context& ctx) {
  std::vector<store::Account> accounts;
  if (auto a = cfg_.store->Accounts(ctx)) accounts = std::move(*a);
  struct Held {
    std::string account_id;
    Lease lease;
  };
  std::vector<Held> held;
  std::map<std::string, int64_t> used;
  recorder::LiveStatus out;
  const base::Time now = Now();
  const base::Duration mono = Mono();
  {
    std::scoped_lock lock(mu_);
    for (const auto& [rec_id, job] : jobs_) {
      if (!job->h) continue;
      held.push_back({job->h->account_id, Lease{"recording:" + rec_id, job->h->key, "", rec_id, 0}});
    }
    // Relays are gathered per ingest, not per job: two recordings of one channel can share a
    // handle, and walking jobs_ would list its relays twice.
    for (const auto& [key, h] : ingests_) {
      for (const auto& [relay_id, r] : h->relays) {
        held.push_back({h->account_id, Lease{"relay:" + relay_id, h->key, "", r->recording_id, 0}});
      }
    }
    for (const auto& a : accounts) used[a.id] = UsedLocked(a.id);
    for (const auto& [dev, l] : viewing_) {
      if (l.expires <= mono) continue;
      // Expiry is kept on the monotonic clock, clients need wall time: with 1 s left, ends_at is
      // now + 1.
      held.push_back(
          {l.account_id, Lease{"viewing:" + dev, l.channel_key, "", "", base::UnixSeconds(now + (l.expires - mono))}});
    }
    out.disk_full = disk_full_;
  }
  std::set<std::string> keys;
  for (const auto& h : held) keys.insert(h.lease.channel_key);
  std::vector<std::string> key_list(keys.begin(), keys.end());
  std::map<std::string, std::string> names;
  if (auto n = cfg_.store->ChannelNames(ctx, key_list)) names = std::move(*n);
  out.on_battery = platform::OnBattery ? platform::OnBattery() : false;
  for (auto& h : held) {
    if (auto it = names.find(h.lease.channel_key); it != names.end()) h.lease.channel_name = it->second;
    if (h.lease.holder.starts_with("recording:")) {
      if (auto row = cfg_.store->Recording(ctx, h.lease.recording_id)) h.lease.ends_at = row->end_at;
    }
  }
  for (const auto& a : accounts) {
    AccountLive live;
    live.account_id = a.id;
    live.account_name = a.name;
    live.max_slots = a.EffectiveSlots();
    // Not the number of leases: one recording on k1 and two devices viewing k2 are three leases
    // but two used slots.
    live.used_slots = used[a.id];
    for (const auto& h : held) {
      if (h.account_id == a.id) live.leases.push_back(h.lease);
    }
    std::sort(live.leases.begin(), live.leases.end(),
              [](const Lease& x, const Lease& y) { return x.holder < y.holder; });
    out.accounts.push_back(std::move(live));
  }
  return out;
}

}  // namespace luram::recorder
