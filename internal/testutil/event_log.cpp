/*
 * Keeps entries under a mutex and signals waiters once the lock is released. WaitFor holds no lock
 * while it runs its predicate, so the predicate may call Has, Of or All, which take the mutex
 * themselves.
 */
#include "internal/testutil/event_log.h"

#include "internal/base/context.h"

namespace luram::testutil {

void EventLog::Add(std::string kind, std::string text, double seconds) {
  {
    std::scoped_lock lock(mu_);
    entries_.push_back({std::move(kind), std::move(text), seconds});
  }
  changed_.Notify();
}

std::vector<Entry> EventLog::All() const {
  std::scoped_lock lock(mu_);
  return entries_;
}

std::vector<Entry> EventLog::Of(std::string_view kind) const {
  std::scoped_lock lock(mu_);
  std::vector<Entry> out;
  for (const Entry& e : entries_) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

bool EventLog::Has(std::string_view kind, std::string_view part) const {
  std::scoped_lock lock(mu_);
  for (const Entry& e : entries_) {
    if (e.kind == kind && e.text.find(part) != std::string::npos) return true;
  }
  return false;
}

bool EventLog::WaitFor(const std::function<bool()>& pred, base::Duration timeout) {
  auto deadline = base::SteadyDeadline(timeout);
  for (;;) {
    if (pred()) return true;
    base::Duration left = base::SteadyRemaining(deadline);
    // Tests once more at the deadline, so a condition that came true during the last wait still
    // counts.
    if (left <= base::Duration::zero()) return pred();
    // The 20 ms cap lets the loop notice state that changed without a notification.
    changed_.Wait(base::Context(), std::min<base::Duration>(left, std::chrono::milliseconds(20)));
  }
}

bool EventLog::WaitFor(std::string_view kind, std::string_view part, base::Duration timeout) {
  return WaitFor([&] { return Has(kind, part); }, timeout);
}

std::string EventLog::Dump() const {
  std::string out;
  for (const Entry& e : All()) out += e.kind + ": " + e.text + "\n";
  return out;
}

}  // namespace luram::testutil
