// Fuzzes how the relay reads the signed requests of servers: the members of
// a body with their values' spans as sent, and the push and announce read
// from them. Whatever the body, nothing crashes; every span found is one
// JSON value; and a push request that is taken carries, as its push, what
// its span says.
//
// Built with afl++ by scripts/fuzz.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/relay/signed_request.h"

using namespace luram;
using luram::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto members = relay::TopLevelMembers(body)) {
    for (const auto& m : *members) Check(nlohmann::json::accept(std::string(m.raw)));
  }
  if (auto req = relay::ParsePushRequest(body)) {
    auto push = nlohmann::json::parse(req->push_raw, nullptr, false);
    Check(push.is_object());
    Check(push["id"] == req->push.id);
    Check(push["targets"].size() == req->push.targets.size());
  }
  (void)relay::ParseAnnounce(body);
  return 0;
}
