// Encoded answers of the recording list, kept while the store has not
// changed: a library of years costs millions of instructions to read and
// encode, and the app and the page ask for the same list again and again
// between writes.
//
// Thread-safety: every method may be called from any task; the lock is held
// only to look up or store a body, never while one is read or sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace luram::store {
struct RecordingFilter;
}  // namespace luram::store

namespace luram::app {

class ListCache {
 public:
  static constexpr size_t kEntries = 8;
  static constexpr size_t kBytes = 32u << 20;

  explicit ListCache(size_t max_entries = kEntries, size_t max_bytes = kBytes);

  // The key of a filter: equal exactly for filters that select the same
  // rows in the same order.
  static std::string Key(const store::RecordingFilter& f);

  // The body kept for key at this store generation; nullptr when none is.
  std::shared_ptr<const std::string> Find(std::string_view key, uint64_t generation);
  // Keeps body for key, read from rows at least as new as generation; older
  // bodies of the key go, and the least recently used ones while the limits
  // are passed. A body larger than the byte limit alone is not kept.
  void Keep(std::string key, uint64_t generation, std::shared_ptr<const std::string> body);

 private:
  struct Entry {
    std::string key;
    uint64_t generation;
    std::shared_ptr<const std::string> body;
  };
  const size_t max_entries_;
  const size_t max_bytes_;
  std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first; guarded by mu_
  size_t bytes_ = 0;          // guarded by mu_
};

}  // namespace luram::app
