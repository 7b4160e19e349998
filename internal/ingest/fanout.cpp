#include "internal/ingest/fanout.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/thread.h"

namespace luram::ingest {

Buffer::Buffer(std::vector<uint8_t> bytes) {
  len_ = bytes.size();
  owner_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

std::shared_ptr<BufferPool> BufferPool::New(size_t keep, size_t max_capacity) {
  return std::shared_ptr<BufferPool>(new BufferPool(keep, max_capacity));
}

std::unique_ptr<std::vector<uint8_t>> BufferPool::Reuse(size_t want) {
  std::scoped_lock lock(mu_);
  // The most recently handed back first: its pages are the warmest.
  for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
    const size_t cap = (*it)->capacity();
    if (cap >= want && cap / 2 <= want) {
      auto v = std::move(*it);
      free_.erase(std::next(it).base());
      return v;
    }
  }
  return nullptr;
}

std::unique_ptr<std::vector<uint8_t>> BufferPool::Take(size_t want) {
  if (auto v = Reuse(want)) {
    v->clear();
    return v;
  }
  auto v = std::make_unique<std::vector<uint8_t>>();
  v->reserve(want);
  return v;
}

std::unique_ptr<std::vector<uint8_t>> BufferPool::TakeSized(size_t n) {
  auto v = Reuse(n);
  if (!v) v = std::make_unique<std::vector<uint8_t>>();
  v->resize(n);
  return v;
}

void BufferPool::Give(std::unique_ptr<std::vector<uint8_t>> v) {
  if (v->capacity() > max_capacity_) return;
  std::scoped_lock lock(mu_);
  if (free_.size() < keep_) {
    free_.push_back(std::move(v));
    return;
  }
  // Full: the smallest spare makes room for a larger one. Small buffers
  // come cheaply from the allocator's heap; large ones are what a fast
  // stream would otherwise map and fault in afresh for every read, and the
  // odd small read must not push them out.
  auto smallest = std::min_element(free_.begin(), free_.end(),
                                   [](const auto& a, const auto& b) { return a->capacity() < b->capacity(); });
  if ((*smallest)->capacity() < v->capacity()) {
    free_.erase(smallest);
    free_.push_back(std::move(v));
  }
}

Buffer BufferPool::Wrap(std::unique_ptr<std::vector<uint8_t>> v) {
  const size_t len = v->size();
  return Wrap(std::move(v), len);
}

Buffer BufferPool::Wrap(std::unique_ptr<std::vector<uint8_t>> v, size_t len) {
  std::shared_ptr<const std::vector<uint8_t>> owner(
      v.release(), [pool = weak_from_this()](const std::vector<uint8_t>* p) {
        std::unique_ptr<std::vector<uint8_t>> back(const_cast<std::vector<uint8_t>*>(p));
        if (auto live = pool.lock()) live->Give(std::move(back));
      });
  return Buffer(std::move(owner), 0, len);
}

std::string DropDetail(bool lossless, int64_t lag) {
  return fmt::format("{} dropped: {} MB behind", lossless ? "recording writer" : "relay viewer", lag >> 20);
}

// Everything but the queue, the done context and the pump is guarded by the
// fan-out's mutex.
class Fanout::Sub final : public Subscription {
 public:
  Sub(std::shared_ptr<Fanout> f, bool lossless, int64_t max_lag)
      : f_(std::move(f)), lossless_(lossless), max_lag_(max_lag) {
    std::tie(done_, cancel_) = base::WithCancel(base::Context::Background());
  }
  ~Sub() override {
    Close();
    pump_.Join();
  }

  base::Queue<Buffer>& C() override { return c_; }

  // Under the fan-out's mutex: a chunk of len stream bytes leaves for the
  // queue.
  void HandedLocked(int64_t len) {
    handed_.push_back(len);
    handed_bytes_ += len;
    // More than the queue and the pump's hand can hold has been taken.
    while (handed_.size() > kSubscriptionQueue + 2) {
      handed_bytes_ -= handed_.front();
      handed_.pop_front();
    }
  }
  // Under the fan-out's mutex: the bytes handed out that the reader has not
  // taken. The queue's size says how many chunks it still holds; a pump's
  // hand-off that has just ended counts one chunk high until its next turn.
  int64_t UntakenLocked() {
    const size_t untaken = c_.Size() + (in_hand_ ? 1 : 0);
    while (handed_.size() > untaken) {
      handed_bytes_ -= handed_.front();
      handed_.pop_front();
    }
    return handed_bytes_;
  }
  void Close() override {
    std::call_once(once_, [this] {
      f_->Stop(this);
      cancel_();
    });
  }
  bool Dropped() override {
    std::scoped_lock lock(f_->mu_);
    return dropped_;
  }
  int64_t DroppedBehind() override {
    std::scoped_lock lock(f_->mu_);
    return dropped_behind_;
  }
  int64_t Start() override {
    std::scoped_lock lock(f_->mu_);
    return start_;
  }
  int64_t Next() override {
    std::scoped_lock lock(f_->mu_);
    return cursor_;
  }

  std::shared_ptr<Fanout> f_;
  base::Queue<Buffer> c_{kSubscriptionQueue};
  const bool lossless_;
  const int64_t max_lag_;
  int64_t start_ = 0;
  int64_t cursor_ = 0;
  // The sizes of the chunks handed to the queue (or to the pump's hand-off)
  // that the reader may not have taken yet, oldest first, and their sum:
  // those bytes are still the reader's to write, and still held for it.
  std::deque<int64_t> handed_;
  int64_t handed_bytes_ = 0;
  bool in_hand_ = false;  // the pump holds one of them, waiting for room
  std::vector<uint8_t> prefix_;
  bool dropped_ = false;
  int64_t dropped_behind_ = 0;
  bool stopped_ = false;
  bool idle_ = false;  // the pump waits for the next chunk
  base::Context done_;
  base::CancelFunc cancel_;
  std::once_flag once_;
  base::Thread pump_;
};

std::shared_ptr<Fanout> Fanout::New(FanoutSettings settings) {
  return std::shared_ptr<Fanout>(new Fanout(std::move(settings)));
}

Fanout::~Fanout() = default;

void Fanout::Append(Buffer b) {
  if (b.empty()) return;
  std::vector<std::pair<bool, int64_t>> drops;
  bool wake_pumps = false;
  {
    std::scoped_lock lock(mu_);
    if (closed_) return;
    const uint8_t* d = b.data();
    for (size_t i = 0; i + tsproc::kPacketSize <= b.size(); i += tsproc::kPacketSize) {
      const uint8_t* p = d + i;
      tsproc::PSITracker::Kind k = psi_.Observe(p);
      if (k.pat || k.pmt) {
        marks_.push_back({head_ + static_cast<int64_t>(i), k.pat,
                          std::make_shared<const std::vector<uint8_t>>(p, p + tsproc::kPacketSize)});
      }
      if (tsproc::RandomAccess(p)) {
        rai_.push_back(head_ + static_cast<int64_t>(i));
        if (rai_.size() > kMaxMarks) rai_.pop_front();
      }
    }
    const int64_t len = static_cast<int64_t>(b.size());
    const int64_t at = head_;
    chunks_.push_back({head_, b});
    head_ += len;
    for (auto it = subs_.begin(); it != subs_.end();) {
      Sub* s = *it;
      // A pump that waits with everything before this chunk handed out
      // would only move it to the reader's queue: it is queued here, and the
      // pump stays asleep. One wake-up per chunk, the reader's, instead of
      // two.
      if (s->idle_ && s->cursor_ == at && s->c_.TryPush(b)) {
        s->HandedLocked(len);
        s->cursor_ = head_;
        ++it;
        continue;
      }
      wake_pumps = true;
      int64_t lag = head_ - s->cursor_;
      if (lag > (s->lossless_ ? settings_.lossless_limit : s->max_lag_)) {
        s->dropped_ = true;
        s->dropped_behind_ = lag;
        drops.emplace_back(s->lossless_, lag);
        it = subs_.erase(it);
      } else {
        ++it;
      }
    }
    TrimLocked();
    if (wake_pumps) cond_.notify_all();
  }
  if (settings_.on_drop) {
    for (auto [lossless, lag] : drops) settings_.on_drop(lossless, lag);
  }
}

void Fanout::TrimLocked() {
  int64_t keep = head_ - settings_.retain;
  for (Sub* s : subs_) keep = std::min(keep, s->cursor_);
  while (!chunks_.empty() && chunks_.front().off + static_cast<int64_t>(chunks_.front().b.size()) <= keep) {
    chunks_.pop_front();
  }
  base_ = chunks_.empty() ? head_ : chunks_.front().off;
  PruneMarksLocked();
}

// The newest marks always stay. An older mark stays while it may still be
// the PAT or PMT in force at a retained offset, that is until a newer mark of
// its kind lies before the oldest retained byte: a reader that joins at the
// oldest byte must get the tables that precede it, however many marks the
// retained window holds.
void Fanout::PruneMarksLocked() {
  if (marks_.size() <= kMaxMarks) return;
  // Only marks before the oldest retained byte can be superseded there; they
  // lead the list and are few, as each append prunes them.
  size_t below = 0;
  int64_t floor_pat = -1, floor_pmt = -1;
  for (; below < marks_.size() && marks_[below].off < base_; ++below) {
    (marks_[below].pat ? floor_pat : floor_pmt) = marks_[below].off;
  }
  const size_t newest = marks_.size() - kMaxMarks;
  std::vector<PSIMark> kept;
  for (size_t i = 0; i < below; ++i) {
    PSIMark& m = marks_[i];
    if (i >= newest || m.off == (m.pat ? floor_pat : floor_pmt)) kept.push_back(std::move(m));
  }
  marks_.erase(marks_.begin(), marks_.begin() + static_cast<long>(below));
  marks_.insert(marks_.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
}

std::vector<uint8_t> Fanout::PrefixLocked(int64_t start) const {
  const PSIMark* pat = nullptr;
  const PSIMark* pmt = nullptr;
  for (auto it = marks_.rbegin(); it != marks_.rend() && !(pat && pmt); ++it) {
    if (it->off >= start) continue;
    if (it->pat && !pat) pat = &*it;
    if (!it->pat && !pmt) pmt = &*it;
  }
  std::vector<uint8_t> prefix;
  if (pat) prefix.insert(prefix.end(), pat->pkt->begin(), pat->pkt->end());
  if (pmt) prefix.insert(prefix.end(), pmt->pkt->begin(), pmt->pkt->end());
  return prefix;
}

Buffer Fanout::SliceLocked(int64_t cursor) const {
  for (auto it = chunks_.rbegin(); it != chunks_.rend(); ++it) {
    if (it->off > cursor) continue;
    if (cursor < it->off + static_cast<int64_t>(it->b.size())) {
      return it->b.Suffix(static_cast<size_t>(cursor - it->off));
    }
    break;
  }
  return {};
}

std::unique_ptr<Subscription> Fanout::Subscribe(const SubscribeOptions& opts) {
  auto s = std::make_unique<Sub>(shared_from_this(), opts.lossless,
                                 opts.max_lag_bytes > 0 ? opts.max_lag_bytes : kDefaultMaxLag);
  {
    std::scoped_lock lock(mu_);
    int64_t start = base_;
    if (opts.from_live) {
      start = !rai_.empty() && rai_.back() >= base_ ? rai_.back() : head_;
    } else if (opts.from_offset >= 0) {
      start = std::clamp(opts.from_offset, base_, head_);
    }
    s->start_ = start;
    s->cursor_ = start;
    s->prefix_ = PrefixLocked(start);
    // Made after the end: it hands out what is retained and ends.
    if (!closed_) subs_.insert(s.get());
  }
  Sub* raw = s.get();
  s->pump_ = base::Thread("fanout-pump", [this, raw] { Pump(raw); });
  return s;
}

void Fanout::Pump(Sub* s) {
  if (!s->prefix_.empty()) {
    Buffer prefix(std::move(s->prefix_));
    s->prefix_.clear();
    {
      // The tables come before the stream and take none of its offsets.
      std::scoped_lock lock(mu_);
      s->HandedLocked(0);
      s->in_hand_ = true;
    }
    if (!s->c_.Push(s->done_, std::move(prefix))) {
      s->c_.Close();
      return;
    }
  }
  for (;;) {
    Buffer b;
    {
      std::unique_lock lock(mu_);
      s->in_hand_ = false;
      s->idle_ = true;
      cond_.wait(lock, [&] { return s->stopped_ || s->dropped_ || closed_ || s->cursor_ < head_; });
      s->idle_ = false;
      if (s->stopped_ || s->dropped_ || (closed_ && s->cursor_ >= head_)) break;
      if (s->cursor_ < base_) s->cursor_ = base_;
      b = SliceLocked(s->cursor_);
      if (b.empty()) continue;
      const auto len = static_cast<int64_t>(b.size());
      s->cursor_ += len;
      s->HandedLocked(len);
      // With room, the chunk is queued under the lock and nothing is in
      // the pump's hand.
      if (s->c_.TryPush(b)) continue;
      s->in_hand_ = true;
    }
    if (!s->c_.Push(s->done_, std::move(b))) break;
  }
  // Buffers already queued stay readable until drained.
  s->c_.Close();
}

void Fanout::Stop(Sub* s) {
  std::scoped_lock lock(mu_);
  s->stopped_ = true;
  subs_.erase(s);
  cond_.notify_all();
}

int64_t Fanout::MaxLosslessLag() {
  std::scoped_lock lock(mu_);
  int64_t lag = 0;
  for (Sub* s : subs_) {
    if (s->lossless_) lag = std::max(lag, head_ - s->cursor_ + s->UntakenLocked());
  }
  return lag;
}

void Fanout::Close() {
  std::scoped_lock lock(mu_);
  closed_ = true;
  cond_.notify_all();
}

int64_t Fanout::Base() {
  std::scoped_lock lock(mu_);
  return base_;
}

int64_t Fanout::Head() {
  std::scoped_lock lock(mu_);
  return head_;
}

}  // namespace luram::ingest
