// A scope guard for tests: runs its function when the scope ends, on every
// path, also when an ASSERT returns early. Tests use it to stop and join
// their helper tasks, so that a failing test fails instead of hanging in a
// thread's destructor.
//
// Thread-safety: owned by the one task whose scope it guards.
#pragma once

#include <functional>
#include <utility>

namespace luram::testutil {

class Cleanup {
 public:
  explicit Cleanup(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Cleanup() { Run(); }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  // Runs the function now instead of at the end of the scope; once only.
  void Run() {
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }

 private:
  std::function<void()> fn_;
};

}  // namespace luram::testutil
