/*
 * Finds out how many slots an account offers by probing it, and stores the answer. Loop runs
 * passes on a timer and KickedLoop runs them on demand; both go through ProbeAccounts, which may
 * therefore run twice at once. The store's probe stamp keeps such passes from repeating each
 * other's work.
 */
#include "internal/app/slot_prober.h"

#include <algorithm>
#include <exception>

#include "internal/recorder/recorder.h"
#include "internal/store/store.h"

namespace luram::app {

base::Result<std::unique_ptr<SlotProber>> SlotProber::New(SlotProberDeps deps) {
  if (!deps.store) return base::Fail(base::Errorf("slot prober: no store"));
  if (!deps.rec) return base::Fail(base::Errorf("slot prober: no recorder"));
  return std::unique_ptr<SlotProber>(new SlotProber(std::move(deps)));
}

SlotProber::SlotProber(SlotProberDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = &base::SystemClock();
}

// The first pass runs at once, and the loop ends when Sleep returns false.
void SlotProber::Loop(const base::Context& ctx) {
  do {
    ProbeAccounts(ctx);
  } while (deps_.clock->Sleep(ctx, deps_.options.every));
}

void SlotProber::KickedLoop(const base::Context& ctx) {
  while (kick_.Wait(ctx)) ProbeAccounts(ctx);
}

// Turns exceptions into an error with 0 slots, so one failing probe does not end the pass or its
// loop.
ingest::SlotProbe SlotProber::SafeProbe(const base::Context& ctx, const ingest::Account& account) {
  try {
    if (deps_.options.probe) return deps_.options.probe(ctx, deps_.governor, account);
    return ingest::ProbeSlots(ctx, deps_.governor, account);
  } catch (const std::exception& e) {
    return {0, base::Errorf("probe unavailable: {}", e.what())};
  } catch (...) {
    return {0, base::Errorf("probe unavailable: unknown exception")};
  }
}

void SlotProber::ProbeAccounts(const base::Context& ctx) {
  auto accounts = deps_.store->Accounts(ctx);
  if (!accounts) return;
  for (const auto& a : *accounts) {
    if (ctx.IsDone()) return;
    // An override of 1 or more already fixes the slot count, so no probe is needed.
    if (a.kind != "xtream" || a.max_slots_override >= 1) continue;
    base::Time now = deps_.clock->Now();
    if (a.probed_at != 0 && now - base::FromUnix(a.probed_at) < deps_.options.reprobe_after) continue;
    // An account in use is skipped without a stamp, so the next pass can try it again.
    if (deps_.rec->AccountActive(a.id)) continue;
    // The stamp comes first, so that a pass running beside this one skips
    // the account, and a failing probe is not retried before 12 h.
    (void)deps_.store->MarkProbeAttempt(ctx, a.id, base::UnixSeconds(now));
    ingest::Account ia = recorder::ToIngestAccount(a);
    // Clamped before narrowing, as a 64-bit count may not fit an int.
    ia.max_slots = static_cast<int>(std::min<int64_t>(a.EffectiveSlots(), INT32_MAX));
    auto [pctx, cancel] = base::WithTimeout(ctx, deps_.options.timeout);
    ingest::SlotProbe r = SafeProbe(pctx, ia);
    cancel();
    if (r.err || r.slots < 1) {
      deps_.log("probe slots {}: {}", a.id, r.err ? r.err.Message() : std::string("<nil>"));
      continue;
    }
    // Stamps the time again, as the probe may have taken a while.
    if (auto err = deps_.store->SetProbedSlots(ctx, a.id, r.slots, base::UnixSeconds(deps_.clock->Now())); err) {
      continue;
    }
    // Reallocation is needed just when the count differs from the one read at the start of the
    // pass.
    if (r.slots != a.max_slots) {
      deps_.log("account {}: max_connections={}", a.id, r.slots);
      deps_.rec->Reallocate(ctx);
    }
  }
}

}  // namespace luram::app
