// The account slot probe: asks each Xtream account without a slot count of
// its own how many connections its provider allows, at most once per
// re-probe period, stores the answer and lets the recorder reallocate when
// it changed. One pass runs at start and every probe period; an account
// push kicks one more pass without waiting.
//
// Thread-safety: ProbeAccounts may run on several tasks at once (the probe
// stamp comes first, so that two passes do not probe one account); Kick may
// be called from any task; Loop and KickedLoop are each run by one task.
#pragma once

#include <functional>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/ingest/engine.h"
#include "internal/logx/logx.h"

namespace luram::store {
class Store;
}
namespace luram::recorder {
class Recorder;
}

namespace luram::app {

// The probe's waits, and the probe itself (tests replace it).
struct ProbeOptions {
  base::Duration every = std::chrono::minutes(30);
  base::Duration timeout = std::chrono::seconds(20);
  base::Duration reprobe_after = std::chrono::hours(12);
  // Empty: ingest::ProbeSlots at each call.
  std::function<ingest::SlotProbe(const base::Context&, const ingest::Governor&, const ingest::Account&)> probe;
};

struct SlotProberDeps {
  store::Store* store = nullptr;
  recorder::Recorder* rec = nullptr;
  ingest::Governor governor;
  const base::Clock* clock = &base::SystemClock();
  ProbeOptions options;
  logx::Logger log = logx::Tagged("server");
};

class SlotProber {
 public:
  // Fails when the store or the recorder is missing.
  static base::Result<std::unique_ptr<SlotProber>> New(SlotProberDeps deps);
  SlotProber(const SlotProber&) = delete;
  SlotProber& operator=(const SlotProber&) = delete;

  // One pass over the accounts.
  void ProbeAccounts(const base::Context& ctx);

  // Asks KickedLoop for one more pass; kicks during a pass collapse into
  // one further pass.
  void Kick() { kick_.Notify(); }

  // A pass now and one every probe period, until ctx ends.
  void Loop(const base::Context& ctx);
  // A pass for each kick, until ctx ends.
  void KickedLoop(const base::Context& ctx);

 private:
  explicit SlotProber(SlotProberDeps deps);
  // The probe; an exception thrown inside it becomes its error.
  ingest::SlotProbe SafeProbe(const base::Context& ctx, const ingest::Account& account);

  SlotProberDeps deps_;
  base::Signal kick_;
};

}  // namespace luram::app
