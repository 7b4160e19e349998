// When the updater may install: never while a recording, an ingest or the
// recordings mover runs, nor when a recording starts within 10 minutes;
// and when the next recording starts, which the administrator status
// shows beside it.
//
// Thread-safety: Attach is called once, before the updater runs; every
// other call may come from any task at once; it reads the
// recorder, the mover and the store, which lock for themselves, and takes
// no lock of its own.
#pragma once

#include <cstdint>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/update/updater.h"

namespace luram::store {
class Store;
}
namespace luram::recorder {
class Recorder;
}
namespace luram::mover {
class Mover;
}

namespace luram::app {

class UpdateGate final : public update::Host {
 public:
  // The updater is made before the recorder and the mover: Attach hands
  // them in; until then an update is blocked.
  UpdateGate(store::Store* st, const base::Clock* clock) : st_(st), clock_(clock) {}
  void Attach(recorder::Recorder* rec, mover::Mover* mv) {
    rec_ = rec;
    mv_ = mv;
  }

  bool UpdateBlocked(const base::Context& ctx);
  // The start of the next scheduled recording that has not ended, in Unix
  // seconds; 0 when none or the list fails.
  int64_t NextRecordingAt(const base::Context& ctx);

  // update::Host: asked without the updater's locks.
  bool UpdateBlocked() override { return UpdateBlocked(base::Context()); }

 private:
  store::Store* st_;
  recorder::Recorder* rec_ = nullptr;
  mover::Mover* mv_ = nullptr;
  const base::Clock* clock_;
};

}  // namespace luram::app
