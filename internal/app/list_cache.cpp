#include "internal/app/list_cache.h"

#include <algorithm>
#include <vector>

#include "internal/store/records.h"

namespace luram::app {

ListCache::ListCache(size_t max_entries, size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

std::string ListCache::Key(const store::RecordingFilter& f) {
  // Each text is framed by its length, so no choice of characters in a
  // query can make two filters spell the same key; the states are a set.
  std::vector<std::string_view> states(f.states.begin(), f.states.end());
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  std::string key;
  auto text = [&key](std::string_view s) {
    key += std::to_string(s.size());
    key += ':';
    key += s;
  };
  auto number = [&key](int64_t n) {
    key += std::to_string(n);
    key += ';';
  };
  text(f.profile_id);
  number(f.updated_since > 0 ? f.updated_since : 0);
  number(f.ended_since > 0 ? f.ended_since : 0);
  text(f.account_id);
  text(f.rule_id);
  text(f.series_key);
  number(f.limit > 0 ? f.limit : 0);
  number(static_cast<int64_t>(states.size()));
  for (auto s : states) text(s);
  return key;
}

std::shared_ptr<const std::string> ListCache::Find(std::string_view key, uint64_t generation) {
  std::scoped_lock lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    if (it->generation != generation) return nullptr;
    entries_.splice(entries_.begin(), entries_, it);
    return it->body;
  }
  return nullptr;
}

void ListCache::Keep(std::string key, uint64_t generation, std::shared_ptr<const std::string> body) {
  if (!body || body->size() > max_bytes_ || max_entries_ == 0) return;
  std::scoped_lock lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    // A slower read that began before a newer one finished is not kept
    // over it.
    if (it->generation > generation) return;
    bytes_ -= it->body->size();
    entries_.erase(it);
    break;
  }
  bytes_ += body->size();
  entries_.push_front({std::move(key), generation, std::move(body)});
  while (entries_.size() > max_entries_ || bytes_ > max_bytes_) {
    bytes_ -= entries_.back().body->size();
    entries_.pop_back();
  }
}

}  // namespace luram::app
