// Fuzzes the decoders of the API's request bodies: the settings change and
// the scheduling requests (a recording, a change to one, a rule). The first
// byte picks the decoder. Whatever the bytes, nothing crashes and a refusal
// is an error the API can answer.
//
// Built with afl++ by scripts/fuzz.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.h"
#include "internal/app/scheduling.h"
#include "internal/app/settings.h"

using namespace luram;
using luram::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t pick = in.Byte() % 4;
  std::string_view body = in.Rest();
  switch (pick) {
    case 0: {
      auto j = nlohmann::json::parse(body, nullptr, false);
      if (j.is_discarded()) return 0;
      app::Settings req;
      req.pad_before_s = req.pad_after_s = req.delete_watched_after_days = req.disk_low_percent = -1;
      if (auto err = app::DecodeSettingsRequest(j, req)) Check(!err.Message().empty());
      break;
    }
    case 1:
      if (auto r = app::ParseScheduleRequest(body); !r) Check(!r.error().Message().empty());
      break;
    case 2:
      if (auto r = app::ParsePatchRequest(body); !r) Check(!r.error().Message().empty());
      break;
    default:
      if (auto r = app::ParseRuleRequest(body); !r) Check(!r.error().Message().empty());
      break;
  }
  return 0;
}
