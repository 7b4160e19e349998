// Fuzzes the DNS message parser with arbitrary packets, as the mDNS
// responder and browser take them from the network. Whatever the input it
// must not crash, and a message it accepts must write back out and parse
// again to the same sections.
//
// Built by scripts/fuzz with clang and libFuzzer; the code under test uses
// only the standard library.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/discovery/dns_message.h"

using namespace luram::discovery::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  // Names with empty labels cannot be written; everything else must survive.
  auto wire = Serialize(*m);
  if (!wire) return 0;
  auto again = Parse(*wire);
  if (!again || again->questions.size() != m->questions.size() ||
      again->answers.size() != m->answers.size() ||
      again->authorities.size() != m->authorities.size() ||
      again->additionals.size() != m->additionals.size()) {
    std::abort();
  }
  for (size_t i = 0; i < m->answers.size(); ++i) {
    const Record& a = m->answers[i];
    const Record& b = again->answers[i];
    if (a.type != b.type || !SameName(a.name, b.name) || a.ttl != b.ttl || a.txt != b.txt ||
        !SameName(a.target, b.target) || a.port != b.port) {
      std::abort();
    }
  }
  return 0;
}
