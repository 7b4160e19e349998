// The list cache's bounds: what it keeps, for which generation, and what it
// lets go.
#include "internal/app/list_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/records.h"

namespace luram::app {
namespace {

// Exactly n bytes long, so the sizes below count directly against the byte limit.
std::shared_ptr<const std::string> Body(size_t n, char c = 'x') { return std::make_shared<const std::string>(n, c); }

TEST(ListCacheTest, KeptForItsGenerationOnlyAndWithinItsBounds) {
  ListCache cache(/*max_entries=*/2, /*max_bytes=*/100);
  cache.Keep("a", 5, Body(10, 'a'));
  ASSERT_TRUE(cache.Find("a", 5));
  EXPECT_EQ(*cache.Find("a", 5), std::string(10, 'a'));
  // Find wants the same generation, not just one that is recent enough, and a miss leaves the
  // entry in place.
  EXPECT_FALSE(cache.Find("a", 6)) << "a write since";
  EXPECT_FALSE(cache.Find("b", 5));

  // Generation 7 replaces the body of 5; the Keep for 6 then finds 7 stored and returns without
  // changing anything.
  cache.Keep("a", 7, Body(10, 'n'));
  cache.Keep("a", 6, Body(10, 'o'));
  ASSERT_TRUE(cache.Find("a", 7)) << "a slower, older read does not replace a newer one";
  EXPECT_EQ(*cache.Find("a", 7), std::string(10, 'n'));

  // At 101 bytes against a limit of 100 this is turned away before any entry is touched, so "a"
  // stays.
  cache.Keep("big", 7, Body(101));
  EXPECT_FALSE(cache.Find("big", 7)) << "larger than the byte limit alone";

  cache.Keep("b", 7, Body(10));
  // The lookup itself moves "a" to the front; "c" then makes three entries, and "b" at the back is
  // dropped.
  cache.Find("a", 7);  // a is now the more recently used
  cache.Keep("c", 7, Body(10));
  EXPECT_TRUE(cache.Find("a", 7));
  EXPECT_FALSE(cache.Find("b", 7)) << "the least recently used goes past the entry limit";
  EXPECT_TRUE(cache.Find("c", 7));

  // The total reaches 10 + 10 + 95 = 115 bytes. Dropping "a" leaves 105, still over 100, so "c"
  // goes too and 95 remain.
  cache.Keep("d", 7, Body(95));
  EXPECT_TRUE(cache.Find("d", 7));
  EXPECT_FALSE(cache.Find("a", 7)) << "others go past the byte limit";
  EXPECT_FALSE(cache.Find("c", 7));
}

TEST(ListCacheTest, KeysAreEqualExactlyForFiltersOfTheSameRows) {
  auto key = [](std::vector<std::string> states, std::string profile, int64_t since) {
    store::RecordingFilter f;
    f.states = std::move(states);
    f.profile_id = std::move(profile);
    f.updated_since = since;
    return ListCache::Key(f);
  };
  // Key sorts the states and removes repeats, so order and duplicates do not count.
  EXPECT_EQ(key({"done", "failed"}, "", 0), key({"failed", "done", "done"}, "", 0));
  EXPECT_EQ(key({}, "", 0), key({}, "", -5)) << "no since either way";
  EXPECT_NE(key({"done"}, "", 0), key({}, "", 0));
  // The count and lengths tell them apart: one state framed as "3:a,b" against two framed as "1:a"
  // and "1:b".
  EXPECT_NE(key({"a,b"}, "", 0), key({"a", "b"}, "", 0));
  // A profile that imitates the framing is itself framed, as "3:1:x".
  EXPECT_NE(key({}, "1:x", 0), key({"x"}, "", 0));
  EXPECT_NE(key({}, "", 1), key({}, "", 0));
}

// Readers and fillers at once, as concurrent requests are: a body found is
// always the one kept for that key and generation.
TEST(ListCacheTest, ConcurrentFindsGetTheBodyOfTheirGeneration) {
  // Three places for the five keys used below, so entries are also evicted while the tasks run.
  ListCache cache(/*max_entries=*/3, /*max_bytes=*/1 << 20);
  auto body = [](int key, uint64_t gen) { return std::to_string(key) + "@" + std::to_string(gen); };
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      for (uint64_t gen = 0; gen < 300; ++gen) {
        int key = static_cast<int>((gen + static_cast<uint64_t>(t)) % 5);
        if (auto kept = cache.Find(std::to_string(key), gen)) {
          EXPECT_EQ(*kept, body(key, gen));
        } else {
          cache.Keep(std::to_string(key), gen, std::make_shared<const std::string>(body(key, gen)));
        }
      }
    });
  }
  // The tasks use cache and body by reference, so they must finish before either goes out of
  // scope.
  for (auto& t : tasks) t.join();
}

}  // namespace
}  // namespace luram::app
