// Fuzzes how the sports-events service's answers are read: the events list
// with its text fields and kickoff forms, and the normalised list made of
// them. Whatever the answer, nothing crashes or overflows a stack, no more
// than kMaxEvents events are read, and the normalised list holds each id
// once, by kickoff, equal kickoffs by id.
//
// Built with afl++ by scripts/fuzz.
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/sports/event.h"

using namespace luram;
using luram::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto raw = sports::DecodeEvents(body);
  if (!raw) return 0;
  Check(raw->size() <= sports::kMaxEvents);
  std::vector<sports::Event> events = sports::Normalize(*raw);
  Check(events.size() <= raw->size());
  std::set<std::string> ids;
  for (size_t i = 0; i < events.size(); ++i) {
    Check(!events[i].id.empty());
    Check(ids.insert(events[i].id).second);
    Check(events[i].kickoff.nanos >= 0 && events[i].kickoff.nanos < 1'000'000'000);
    if (i > 0) {
      const auto& a = events[i - 1];
      const auto& b = events[i];
      Check(a.kickoff < b.kickoff || (a.kickoff == b.kickoff && a.id < b.id));
    }
    (void)sports::Window(0, 0, events[i]);
  }
  return 0;
}
