// Fuzzes how a player_api answer of status 200 is read: the account's
// "user_info" with its "auth", "status" and "max_connections" in any shape,
// nesting or encoding. Whatever the answer, nothing crashes or overflows a
// stack, a failure is either the account's refusal or an answer that is no
// JSON, and an answer names at least one connection and is accepted exactly
// for the statuses that mean an active account.
//
// Built with afl++ by scripts/fuzz.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/ingest/policy.h"
#include "internal/ingest/xtream.h"

using namespace luram;
using luram::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto got = ingest::ReadUserInfo(body);
  if (!got) {
    const std::string text = got.error().Message();
    Check(got.error().SameAs(ingest::ErrProviderRejected()) || text == "player_api: answer is not JSON" ||
          text == "player_api: answer nested deeper than 32 levels");
    return 0;
  }
  Check(got->max_connections >= 1);
  Check(got->accepted == (got->status.empty() || got->status == "active" || got->status == "<nil>"));
  return 0;
}
