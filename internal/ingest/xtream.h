// The source of "xtream" accounts (Xtream-codes style player APIs). A
// channel's live stream is "<base>/live/<user>/<password>/<id>.ts" on the
// account's base URL or one of its mirrors, opened through the shared stream
// opener; the engine moves to the next mirror after repeated transport
// failures and server errors.
//
// Beside the stream, the player_api request reads the account's "user_info"
// to tell whether the provider still accepts the account and how many
// connections it allows. The engine uses it to check the account after
// repeated refusals; the App uses it, through ProbeSlots, to learn the slot
// count of each Xtream account. The provider counts a player_api request as
// a connection, which is why the probe refuses to run while the account
// streams.
//
// Thread-safety: a source's calls run on its engine's run task. PlayerAPI
// and DefaultProbeSlots may run on any task at once; each builds a client of
// its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ingest/engine.h"
#include "internal/ingest/governor.h"
#include "internal/ingest/provider_http.h"

namespace luram::ingest {

// The source, or a terminal error wrapping ErrInvalidConfig when the account
// lacks a base, a user name or the channel a stream id, or when a base or
// mirror is not an absolute http(s) URL with a host.
base::Result<std::unique_ptr<Source>> NewXtreamSource(SourceHost& host);

// The live stream URL: the stream id trimmed of white space and of a
// trailing ".ts"; user name and password escaped as one path segment each.
std::string XtreamLiveURL(const std::string& base, const std::string& username, const std::string& password,
                          const std::string& stream_ref);

// The User-Agent of the account's requests: its own (control characters
// removed, so that no typed value can add a header line) or the default.
std::string XtreamUserAgent(const Account& account);

// What player_api said of an account the provider still knows.
struct PlayerAPIAnswer {
  bool accepted = false;    // the status is empty, "active" or absent
  int max_connections = 1;  // at least 1, clamped to the int range
  std::string status;       // lower-cased; "<nil>" when absent or null
};

// The account in a player_api answer of status 200. Fails with
// ErrProviderRejected when the answer is JSON but names no authorised
// account (no "user_info" object, or an "auth" of 0, false or none), and
// with "player_api: <why>" when it is no JSON answer at all (a captive
// portal's page, a cut, brackets nested too deep), which tells nothing of
// the account.
base::Result<PlayerAPIAnswer> ReadUserInfo(std::string_view body);

// One player_api request on base for the account, admitted by gov under
// cls and reported to it. Fails with ErrProviderRejected (an unknown or
// refused account: as ReadUserInfo, or 401 or 403 without a Cloudflare
// block), ReadUserInfo's error for an answer that is no JSON, an
// UpstreamError (place "api"), a GovernorError, or ctx's error. Reads at
// most 1 MiB of the answer.
base::Result<PlayerAPIAnswer> PlayerAPI(const base::Context& ctx, const std::shared_ptr<GovImpl>& gov,
                                        const std::string& base, GovClass cls, const Account& account,
                                        const ProviderHTTPConfig& http = {});

// The slot probe that ProbeSlots holds: 1 for accounts of other kinds;
// ErrActiveStream without a request while the account has a running engine;
// otherwise player_api on the account's base, class background. A refused
// status fails with "provider rejected the account: status <status>" (the
// status cut to 200 characters and escaped) and still names the count; every other failure gives 0 slots. An empty
// governor handle gets a private governor without a state file.
SlotProbe DefaultProbeSlots(const base::Context& ctx, const Governor& governor, const Account& account);

}  // namespace luram::ingest
