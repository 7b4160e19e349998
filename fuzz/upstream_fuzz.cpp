// Fuzzes the classification of a provider's refusal from its status, its
// headers and the first bytes of its body: Retry-After in its forms, the
// Cloudflare block marks and the JSON body. Whatever the answer, the wait
// stays between zero and the one-day cap, only a 403 is a Cloudflare block,
// and the error's text names the place and the status.
//
// Built with afl++ by scripts/fuzz.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/base/text.h"
#include "internal/ingest/provider_http.h"

using namespace luram;
using luram::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  // Mostly the statuses that matter, sometimes any.
  static constexpr int kStatuses[] = {403, 429, 503, 401, 404, 500, 302, 200};
  const uint8_t s = in.Byte();
  const int status = s < 200 ? kStatuses[s % std::size(kStatuses)] : 100 + (s + 256 * in.Byte()) % 900;
  // The clock of the answer, from 1970 to about 2242.
  int64_t now_s = 0;
  for (int i = 0; i < 5; i++) now_s = now_s << 8 | in.Byte();
  now_s &= (int64_t{1} << 33) - 1;
  const base::Time now{std::chrono::seconds(now_s)};

  // Header lines up to an empty one; the rest is the body, cut where
  // StatusErr stops reading.
  std::string_view rest = in.Rest();
  httpx::Headers headers;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (base::TrimSpace(line).empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.Add(std::string(base::TrimSpace(line.substr(0, colon))),
                std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  std::string_view body = rest.substr(0, 4096);

  ingest::UpstreamError u = ingest::ClassifyAnswer("portal", status, headers, body, now);
  Check(u.status == status);
  Check(u.retry_after >= base::Duration::zero() && u.retry_after <= ingest::kMaxRetryAfter);
  Check(!u.cloudflare || status == 403);
  std::string_view trimmed = base::TrimSpace(body);
  Check(u.json_body == (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')));
  Check(u.Message() == "portal HTTP " + std::to_string(status));
  ingest::ParseRetryAfter(body.substr(0, 64), now);
  return 0;
}
