#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string_view>
#include <vector>

#include "internal/sched/sched.h"

namespace luram::sched {

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? kMax : kMin;
}

int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? kMax : kMin;
}

// The recorder waits this long after another channel's stream stops before
// it opens a new one, so a slot released at t is usable only from t + this.
constexpr int64_t kReleaseGap = 10;

// What the sweep needs of an entry, without copying its texts.
struct Slice {
  std::string_view id;
  std::string_view channel;
  int64_t start;
  int64_t end;
};

Slice SliceOf(const Item& it) { return {it.id, it.channel_key, it.start, it.end}; }

size_t Capacity(int slots) { return slots < 1 ? 1 : static_cast<size_t>(slots); }

std::vector<Group> Sweep(std::span<const Slice> items, size_t capacity) {
  struct Event {
    int64_t t;
    int delta;
    const Slice* item;
  };
  std::vector<Event> events;
  events.reserve(items.size() * 2);
  for (const auto& it : items) {
    if (it.start >= it.end) continue;
    events.push_back({it.start, +1, &it});
    events.push_back({it.end, -1, &it});
  }
  // Ends before starts at the same instant: back-to-back entries never
  // overlap.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.t != b.t ? a.t < b.t : a.delta < b.delta; });

  // Channel -> id -> number of its entries in use. Counting (rather than a
  // set of ids) keeps a channel in use while a second entry with a repeated
  // id is still running.
  std::map<std::string_view, std::map<std::string_view, int>> active;
  std::vector<Group> groups;
  bool open = false;
  int64_t from = 0;
  IDSet ids;
  for (size_t i = 0; i < events.size();) {
    int64_t t = events[i].t;
    for (; i < events.size() && events[i].t == t; ++i) {
      const auto& e = events[i];
      if (e.delta > 0) {
        ++active[e.item->channel][e.item->id];
        continue;
      }
      auto ch = active.find(e.item->channel);
      auto id = ch->second.find(e.item->id);
      if (--id->second == 0) ch->second.erase(id);
      if (ch->second.empty()) active.erase(ch);
    }
    if (active.size() > capacity) {
      if (!open) {
        open = true;
        from = t;
      }
      for (const auto& [channel, in_use] : active) {
        for (const auto& [id, n] : in_use) {
          if (!ids.contains(id)) ids.emplace(id);
        }
      }
    } else if (open) {
      groups.push_back({from, t, std::vector<std::string>(ids.begin(), ids.end())});
      ids.clear();
      open = false;
    }
  }
  return groups;
}

std::vector<Slice> SlicesOf(std::span<const Item> items) {
  std::vector<Slice> out;
  out.reserve(items.size());
  for (const auto& it : items) out.push_back(SliceOf(it));
  return out;
}

}  // namespace

Span Window(int64_t prog_start, int64_t prog_stop, int64_t pad_before, int64_t pad_after) {
  return {SatSub(prog_start, pad_before), SatAdd(prog_stop, pad_after)};
}

std::vector<Group> Conflicts(std::span<const Item> items, int slots) {
  auto slices = SlicesOf(items);
  return Sweep(slices, Capacity(slots));
}

IDSet Allocate(std::span<const Item> items, int slots) {
  size_t capacity = Capacity(slots);
  std::vector<const Item*> order;
  order.reserve(items.size());
  for (const auto& it : items) order.push_back(&it);
  std::stable_sort(order.begin(), order.end(), [](const Item* a, const Item* b) {
    if (a->running != b->running) return a->running;
    if (a->priority != b->priority) return a->priority > b->priority;
    if (a->created_at != b->created_at) return a->created_at < b->created_at;
    if (a->start != b->start) return a->start < b->start;
    return a->id < b->id;
  });

  IDSet admitted;
  std::vector<const Item*> placed;
  std::vector<Span> shared;  // where a placed entry already holds the channel
  std::vector<Span> pieces;  // the rest of the entry's interval
  std::vector<Slice> trial;
  for (const Item* it : order) {
    bool fits = it->running || it->start >= it->end;
    if (!fits) {
      // An entry adds nothing where its channel is already in use: it joins
      // that stream and costs no slot. Only the instants where it opens its
      // channel are tested, each piece on its own with the placed entries
      // clipped to it, so load elsewhere cannot refuse it.
      shared.clear();
      for (const Item* p : placed) {
        if (p->channel_key == it->channel_key && p->start < it->end && it->start < p->end) {
          shared.push_back({std::max(p->start, it->start), std::min(p->end, it->end)});
        }
      }
      std::sort(shared.begin(), shared.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
      pieces.clear();
      int64_t from = it->start;
      for (const Span& s : shared) {
        if (s.start > from) pieces.push_back({from, s.start});
        from = std::max(from, s.end);
      }
      if (from < it->end) pieces.push_back({from, it->end});
      fits = true;
      for (const Span& piece : pieces) {
        trial.clear();
        for (const Item* p : placed) {
          if (p->start < piece.end && piece.start < p->end) {
            trial.push_back({p->id, p->channel_key, std::max(p->start, piece.start), std::min(p->end, piece.end)});
          }
        }
        trial.push_back({it->id, it->channel_key, piece.start, piece.end});
        if (!Sweep(trial, capacity).empty()) {
          fits = false;
          break;
        }
      }
    }
    if (fits) {
      admitted.emplace(it->id);
      placed.push_back(it);
    }
  }
  return admitted;
}

std::vector<std::string> ReleaseGapWarnings(std::span<const Item> items, int slots) {
  size_t capacity = Capacity(slots);
  IDSet warned;
  std::vector<Slice> others;
  std::vector<Slice> at_start;
  for (const auto& x : items) {
    others.clear();
    bool candidate = false;
    for (const auto& o : items) {
      if (o.id == x.id) continue;
      Slice s = SliceOf(o);
      // 0 <= x.start - o.end < gap, without overflowing on extreme times.
      __int128 since_end = static_cast<__int128>(x.start) - o.end;
      if (o.channel_key != x.channel_key && since_end >= 0 && since_end < kReleaseGap) {
        s.end = SatAdd(s.end, kReleaseGap);
        candidate = true;
      }
      others.push_back(s);
    }
    if (!candidate) continue;
    others.push_back(SliceOf(x));
    at_start.clear();
    int64_t tick_end = SatAdd(x.start, 1);
    for (const auto& s : others) {
      if (s.start <= x.start && x.start < s.end) {
        at_start.push_back({s.id, s.channel, x.start, tick_end});
      }
    }
    if (!Sweep(at_start, capacity).empty()) warned.insert(x.id);
  }
  return {warned.begin(), warned.end()};
}

}  // namespace luram::sched
