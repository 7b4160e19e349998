// Fuzzes the decoders of the API's request bodies: the settings change and
// the scheduling requests (a recording, a change to one, a rule), and the
// page's bodies (scheduling, extending, automatic start) with the cut of
// the titles it sends. The first byte picks the decoder. Whatever the
// bytes, nothing crashes, a refusal is an error the API can answer, and a
// cut title is valid UTF-8 without surrounding white space.
//
// Built with afl++ by scripts/fuzz.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.h"
#include "internal/app/scheduling.h"
#include "internal/app/settings.h"
#include "internal/base/text.h"
#include "internal/webremote/web_api_json.h"

using namespace luram;
using luram::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t pick = in.Byte() % 8;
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
    case 3:
      if (auto r = app::ParseRuleRequest(body); !r) Check(!r.error().Message().empty());
      break;
    case 4: {
      webremote::WebScheduleBody b;
      if (auto err = webremote::DecodeWebBody(body, b, &webremote::ReadWebSchedule)) {
        Check(!err.Message().empty());
        break;
      }
      std::string title = webremote::WebTitle(b.title);
      Check(base::ValidUTF8(title) && base::TrimSpace(title) == title);
      break;
    }
    case 5: {
      webremote::WebExtendBody b;
      if (auto err = webremote::DecodeWebBody(body, b, &webremote::ReadWebExtend)) Check(!err.Message().empty());
      break;
    }
    case 6: {
      webremote::WebAutostartBody b;
      if (auto err = webremote::DecodeWebBody(body, b, &webremote::ReadWebAutostart)) Check(!err.Message().empty());
      break;
    }
    default: {
      // Raw bytes as a title: at most three bytes come out of each one.
      std::string title = webremote::WebTitle(body);
      Check(base::ValidUTF8(title) && base::TrimSpace(title) == title && title.size() <= 600);
      break;
    }
  }
  return 0;
}
