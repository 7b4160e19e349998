// A record of what code under test reported (incidents, log lines), written
// by its tasks and waited on by the test: each entry wakes the waiters,
// which test their condition again.
//
// Thread-safety: every method may be called from any task.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/sync.h"

namespace luram::testutil {

struct Entry {
  std::string kind;
  std::string text;
  double seconds = 0;
};

class EventLog {
 public:
  void Add(std::string kind, std::string text, double seconds = 0);
  // Wakes the waiters without an entry (a state they test changed).
  void Poke() { changed_.Notify(); }

  std::vector<Entry> All() const;
  std::vector<Entry> Of(std::string_view kind) const;
  // Whether an entry of kind has a text containing part.
  bool Has(std::string_view kind, std::string_view part) const;

  // Waits until pred holds, testing it at every entry and every 20 ms;
  // false when the timeout passed first.
  bool WaitFor(const std::function<bool()>& pred, base::Duration timeout = std::chrono::seconds(10));
  bool WaitFor(std::string_view kind, std::string_view part, base::Duration timeout = std::chrono::seconds(10));

  // All entries, one per line, for failure messages.
  std::string Dump() const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  base::Signal changed_;
};

}  // namespace luram::testutil
