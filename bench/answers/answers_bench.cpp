// The readers of outside answers (player_api, a Stalker portal, the
// sports-events service) on the worst answers their byte caps let in:
// brackets nested far deeper than any answer, lists of empty values, texts
// of bytes that are not UTF-8. Reports the most heap the reading took on top
// of the answer itself (peak_MiB, counted by this binary's allocator), and,
// for comparison, what the whole document would have taken (dom_peak_MiB).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/ingest/stalker.h"
#include "internal/ingest/xtream.h"
#include "internal/sports/event.h"

namespace {

// Usable bytes, as malloc reports them, that Allocate has added less those Free has taken off.
// PeakOf works with differences, so its level at the start does not matter.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

// fetch_add returns the old total, so delta is added again to get the total after this change.
// When the exchange fails, it loads the current g_peak into peak, so the loop ends as soon as
// another thread has stored a peak at least as high.
void Note(int64_t delta) {
  int64_t now = g_live.fetch_add(delta) + delta;
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void* Allocate(size_t n) {
  // malloc(0) may return null, so one byte is asked for instead; a null then means that memory ran
  // out.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // The usable size can be larger than n. Free asks for the same figure, so a block's two entries
  // cancel out.
  Note(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}

void Free(void* p) {
  if (!p) return;
  // The size has to be read before the block is freed; afterwards the pointer may not be used.
  Note(-static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

// Replacing the global operators counts what the readers and the JSON library take through new
// without any change to them. Memory taken directly from malloc is not counted.
void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }

namespace {

using namespace luram;

// The bodies below are built up to these sizes. They are literals of this bench, so a cap changed
// in a reader has to be changed here too.
constexpr size_t kPlayerAPICap = 1 << 20;
constexpr size_t kPortalCap = 8 << 20;
constexpr size_t kSportsCap = 4 << 20;

// The most heap fn took beyond what was live when it started, in MiB.
double PeakOf(const std::function<void()>& fn) {
  const int64_t before = g_live.load();
  // Drops the peaks of earlier runs. Calls must not nest or overlap, because they share g_peak and
  // the later one would reset the earlier one's.
  g_peak.store(before);
  fn();
  return static_cast<double>(g_peak.load() - before) / (1 << 20);
}

// Adds items while the tail still fits under cap. The tail carries a last item without a comma,
// which keeps the list valid: "[", "{},", "{}]" and a cap of 10 give "[{},{},{}]", exactly 10
// bytes.
std::string Repeat(std::string_view head, std::string_view item, std::string_view tail, size_t cap) {
  std::string out(head);
  while (out.size() + item.size() + tail.size() <= cap) out += item;
  out += tail;
  return out;
}

// Half of the room goes to opening and half to closing brackets. head and tail together must not
// exceed cap, or the unsigned subtraction wraps. For deep_js, 8,388,608 - 7 bytes make 4,194,300
// levels, and the odd byte is left unused.
std::string Deep(std::string_view head, std::string_view tail, size_t cap) {
  size_t n = (cap - head.size() - tail.size()) / 2;
  return std::string(head) + std::string(n, '[') + std::string(n, ']') + std::string(tail);
}

// The byte 0xff occurs nowhere in valid UTF-8. head has to end inside an open JSON string and tail
// has to close it, so that only the text is wrong and not the structure.
std::string BadText(std::string_view head, std::string_view tail, size_t cap) {
  return std::string(head) + std::string(cap - head.size() - tail.size(), '\xff') + std::string(tail);
}

void Run(benchmark::State& state, const std::string& body, const std::function<void(const std::string&)>& read) {
  double peak = 0;
  // body already exists here, so it is part of PeakOf's baseline and not of the peak. The worst
  // iteration is the one kept.
  for (auto _ : state) peak = std::max(peak, PeakOf([&] { read(body); }));
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  state.counters["peak_MiB"] = peak;
  // Parsed once, outside the timed loop. The false turns exceptions off, so a body that is not
  // JSON, such as open_brackets, yields a discarded value instead of a throw.
  state.counters["dom_peak_MiB"] =
      PeakOf([&] { benchmark::DoNotOptimize(nlohmann::json::parse(body, nullptr, false)); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void PlayerAPI(benchmark::State& state, const std::string& body) {
  Run(state, body, [](const std::string& b) { benchmark::DoNotOptimize(ingest::ReadUserInfo(b)); });
}
void Portal(benchmark::State& state, const std::string& body) {
  Run(state, body,
      [](const std::string& b) { benchmark::DoNotOptimize(ingest::ReadPortalAnswer(b, "stb", "get_profile")); });
}
void Sports(benchmark::State& state, const std::string& body) {
  Run(state, body, [](const std::string& b) {
    // raw stays alive while Normalize runs, so the peak covers the decoded events and the
    // normalised ones together.
    auto raw = sports::DecodeEvents(b);
    if (raw) benchmark::DoNotOptimize(sports::Normalize(*raw));
  });
}

// Ends with a comma because Repeat uses it as a list item; the "{}" in the tail of real_events
// closes the list.
const std::string kEvent =
    R"({"idEvent":"2052711","strEvent":"France vs Brazil","strSport":"Soccer","idLeague":"4429",)"
    R"("strLeague":"FIFA World Cup","strHomeTeam":"France","strAwayTeam":"Brazil","idHomeTeam":"133913",)"
    R"("idAwayTeam":"134496","strTimestamp":"2026-06-11T19:00:00+00:00","dateEvent":"2026-06-11",)"
    R"("strTime":"19:00:00","strStatus":"Not Started","strPostponed":"no","strVenue":"Stade"},)";

BENCHMARK_CAPTURE(PlayerAPI, deep_status, Deep(R"({"user_info":{"auth":1,"status":)", "}}", kPlayerAPICap));
BENCHMARK_CAPTURE(PlayerAPI, open_brackets, std::string(kPlayerAPICap, '['));
BENCHMARK_CAPTURE(PlayerAPI, empty_objects, Repeat("[", "{},", "{}]", kPlayerAPICap));
BENCHMARK_CAPTURE(PlayerAPI, bad_status_text, BadText(R"({"user_info":{"auth":1,"status":")", "\"}}", kPlayerAPICap));

BENCHMARK_CAPTURE(Portal, open_brackets, std::string(kPortalCap, '['));
BENCHMARK_CAPTURE(Portal, deep_js, Deep(R"({"js":)", "}", kPortalCap));
BENCHMARK_CAPTURE(Portal, empty_objects, Repeat(R"({"js":[)", "{},", "{}]}", kPortalCap));
BENCHMARK_CAPTURE(Portal, bad_cmd_text, BadText(R"({"js":{"cmd":")", "\"}}", kPortalCap));
// The long list stands beside "js", not in it, so this measures the cost of a part of the answer
// outside the object that holds the id.
BENCHMARK_CAPTURE(Portal, numbers, Repeat(R"({"js":{"id":7},"x":[)", "1,", "1]}", kPortalCap));

BENCHMARK_CAPTURE(Sports, empty_events, Repeat(R"({"events":[)", "{},", "{}]}", kSportsCap));
BENCHMARK_CAPTURE(Sports, real_events, Repeat(R"({"events":[)", kEvent, "{}]}", kSportsCap));
BENCHMARK_CAPTURE(Sports, bad_event_text, BadText(R"({"events":[{"idEvent":"1","strEvent":")", "\"}]}", kSportsCap));
BENCHMARK_CAPTURE(Sports, deep_events, Deep(R"({"events":)", "}", kSportsCap));

}  // namespace

BENCHMARK_MAIN();
