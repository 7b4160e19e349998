/*
 * Eight publishers and six subscriptions use one hub at once, and what the subscriptions received
 * is then compared with the delivery order a tap recorded. Three fast readers report progress
 * under mu, and publishers wait for that count before a new round. The idle, slow and
 * self-cancelling subscriptions do not hold publishers back, so they may lose events. Publishers
 * finish first, then cancelling ends the readers, and only then are the recorded vectors compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/thread.h"
#include "internal/events/hub.h"

namespace luram::events {
namespace {

using namespace std::chrono_literals;

// Publishers take turns in rounds small enough that the readers that keep up
// can never fall 64 behind, so any drop they showed would be a fault of the
// hub, not of scheduling.
constexpr int kPublishers = 8;
constexpr int kPerRound = 4;
constexpr int kRounds = 40;
// 8 publishers times 4 events times 40 rounds is 1280 events: 32 to a round, 160 to a publisher.
constexpr int kTotal = kPublishers * kPerRound * kRounds;
constexpr int kFastReaders = 3;

std::string Tag(int publisher, int seq) { return std::to_string(publisher) + ":" + std::to_string(seq); }
std::pair<int, int> Untag(const std::string& tag) {
  size_t colon = tag.find(':');
  return {std::stoi(tag.substr(0, colon)), std::stoi(tag.substr(colon + 1))};
}

// Every sequence must be the same delivery order with some events missing.
bool IsSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  // The search resumes just after the last match, which is exact because tags are unique. With
  // whole a, b, c, the part a, c passes and c, a fails.
  auto it = whole.begin();
  for (const std::string& x : part) {
    it = std::find(it, whole.end(), x);
    if (it == whole.end()) return false;
    ++it;
  }
  return true;
}

TEST(HubConcurrentTest, OrderKeptDropsOnlyForTheFullAndNothingAfterCancel) {
  Hub hub;
  base::Context bg;

  std::vector<std::string> tapped;  // written only under the hub's lock
  // Kept apart from tapped because a reader needs the number while publishing goes on, when
  // reading the vector would be a data race.
  std::atomic<int> tap_count{0};
  hub.Tap([&](const Event& ev) {
    tapped.push_back(ev.device_id);
    tap_count.fetch_add(1);
  });

  std::mutex mu;
  std::condition_variable cv;
  int consumed[kFastReaders] = {};
  auto min_consumed = [&] { return *std::min_element(consumed, consumed + kFastReaders); };

  std::vector<Subscription> fast;
  for (int i = 0; i < kFastReaders; ++i) fast.push_back(hub.Subscribe());
  Subscription idle = hub.Subscribe();
  Subscription sluggish = hub.Subscribe();
  Subscription cancelled = hub.Subscribe();

  std::vector<std::string> fast_seen[kFastReaders], sluggish_seen, cancelled_seen;
  int cancelled_at = -1;
  {
    base::TaskGroup readers;
    for (int r = 0; r < kFastReaders; ++r) {
      readers.Go("fast", [&, r] {
        while (auto ev = fast[r].Next(bg)) {
          fast_seen[r].push_back(ev->device_id);
          std::scoped_lock lock(mu);
          ++consumed[r];
          cv.notify_all();
        }
      });
    }
    readers.Go("sluggish", [&] {
      while (auto ev = sluggish.Next(bg)) {
        sluggish_seen.push_back(ev->device_id);
        base::SleepFor(bg, 200us);
      }
    });
    readers.Go("cancelled", [&] {
      while (auto ev = cancelled.Next(bg)) {
        cancelled_seen.push_back(ev->device_id);
        if (cancelled_seen.size() == kTotal / 3) {
          cancelled.Cancel();
          // Read after Cancel has returned. Events published in between only lengthen the prefix
          // checked below, so they cannot fail the test by mistake.
          cancelled_at = tap_count.load();
        }
      }
    });
    {
      base::TaskGroup publishers;
      for (int p = 0; p < kPublishers; ++p) {
        publishers.Go("publisher", [&, p] {
          for (int round = 0; round < kRounds; ++round) {
            {
              std::unique_lock lock(mu);
              // Round 0 passes at once and round 3 waits until each fast reader has taken 96
              // events. No publisher gets a round ahead, so a fast reader has at most 32 events
              // unread.
              cv.wait(lock, [&] { return min_consumed() >= round * kPublishers * kPerRound; });
            }
            for (int i = 0; i < kPerRound; ++i) {
              Event ev;
              ev.kind = "status";
              ev.device_id = Tag(p, round * kPerRound + i);
              hub.Publish(std::move(ev));
            }
          }
        });
      }
    }
    // The readers wait on a context nobody cancels, so this is what ends their loops, once the
    // queued events are read.
    for (auto& s : fast) s.Cancel();
    sluggish.Cancel();
    idle.Cancel();
    // A starved "cancelled" reader may never reach its count: it is
    // cancelled here too, so that the test fails below instead of waiting
    // for the readers forever.
    cancelled.Cancel();
  }

  ASSERT_EQ(tapped.size(), static_cast<size_t>(kTotal));
  int last_seq[kPublishers];
  std::fill(last_seq, last_seq + kPublishers, -1);
  for (const std::string& tag : tapped) {
    auto [p, seq] = Untag(tag);
    EXPECT_EQ(seq, last_seq[p] + 1) << "each publisher's events in its own order";
    last_seq[p] = seq;
  }
  for (int r = 0; r < kFastReaders; ++r) {
    EXPECT_EQ(fast_seen[r], tapped) << "a reader that keeps up gets every event, in order";
  }
  std::vector<std::string> idle_seen;
  while (auto ev = idle.TryNext()) idle_seen.push_back(ev->device_id);
  EXPECT_EQ(idle_seen, std::vector<std::string>(tapped.begin(), tapped.begin() + kSubscriberQueue))
      << "the reader that never reads keeps the first 64";
  EXPECT_TRUE(IsSubsequence(sluggish_seen, tapped));
  EXPECT_TRUE(IsSubsequence(cancelled_seen, tapped));
  ASSERT_GE(cancelled_at, 0);
  auto delivered_before_cancel = std::vector<std::string>(tapped.begin(), tapped.begin() + cancelled_at);
  EXPECT_TRUE(IsSubsequence(cancelled_seen, delivered_before_cancel))
      << "no event published after cancel returned reached the cancelled reader";
  // Cancelled after 426 events, the reader can still drain at most a full queue of 64, far short
  // of 1280.
  EXPECT_LT(cancelled_seen.size(), static_cast<size_t>(kTotal));
}

}  // namespace
}  // namespace luram::events
