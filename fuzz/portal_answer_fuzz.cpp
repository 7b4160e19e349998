// Fuzzes how the Stalker source reads a portal's API answers (handshake,
// profile, link) and what it makes of the link an answer hands out: the
// playable URL of its command, the channel id, and the link moved onto the
// portal's host, and the host its command names. Whatever the answer,
// nothing crashes, a host read is never empty, a playable link is
// an http(s) URL without blanks, and a rewritten link is on the portal's
// host or is the link itself.
//
// Built with afl++ by scripts/fuzz.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/ingest/provider_http.h"
#include "internal/ingest/stalker.h"

using namespace luram;
using luram::fuzz::Check;

namespace {

constexpr const char* kPortal = "http://portal.example:8080/stalker_portal/c/";

void Link(const std::string& cmd) {
  (void)ingest::ChannelIDFromCmd(cmd);
  if (auto authority = ingest::ParseAuthority(cmd)) Check(!authority->host.empty() && !authority->HostPort().empty());
  auto link = ingest::PlayableFromCmd(cmd);
  if (!link) return;
  Check(link->starts_with("http://") || link->starts_with("https://"));
  Check(link->find(' ') == std::string::npos);
  std::string moved = ingest::RewriteLink(*link, kPortal);
  Check(moved == *link || ingest::HostOf(moved) == "portal.example:8080");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto got = ingest::ReadPortalAnswer(body, "itv", "create_link");
  if (!got) {
    const std::string text = got.error().Message();
    Check(text == "stalker itv/create_link: empty answer" || text == "stalker itv/create_link: invalid JSON");
    // The raw bytes as a command, as a channel's own command may be.
    Link(std::string(body.substr(0, 4096)));
    return 0;
  }
  Link(got->cmd);
  Link(got->id + " " + got->error);
  return 0;
}
