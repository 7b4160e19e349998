// The incident kinds the ingest raises and the detail phrases the recorder's
// failure classifier recognises in them. Both sides take them from here, so
// that the contract between the engine and the classifier is one list: a
// phrase changed on one side without the other would silently turn a
// provider failure into a recording that keeps trying, or the reverse.
//
// Details reach the recorder masked (logx::Mask); every phrase here is plain
// text that the masking leaves as it is.
//
// Thread-safety: constants only.
#pragma once

#include <string_view>

namespace luram::ingest {

// Incident kinds.
inline constexpr std::string_view kIncidentGap = "gap";
inline constexpr std::string_view kIncidentRefused = "refused";
inline constexpr std::string_view kIncidentBanned = "banned";
inline constexpr std::string_view kIncidentOffAir = "off_air";
inline constexpr std::string_view kIncidentAuthFailed = "auth_failed";
inline constexpr std::string_view kIncidentRateLimited = "rate_limited";
inline constexpr std::string_view kIncidentFrozenSource = "frozen_source";
inline constexpr std::string_view kIncidentCdnCut = "cdn_cut";

// The status a detail carries, written "HTTP 403" (upper case, one space,
// three digits): the classifier takes the first such number.
inline constexpr std::string_view kStatusPrefix = "HTTP ";

// Phrases of "gap" details, matched without regard to case.
inline constexpr std::string_view kPhraseProviderError = "provider error";              // a 5xx answer
inline constexpr std::string_view kPhraseProviderUnreachable = "provider unreachable";  // transport failures
inline constexpr std::string_view kPhraseWithoutAByte = "without a byte";               // empty connections
inline constexpr std::string_view kPhraseReconnections = "reconnections";               // storms and the cap
inline constexpr std::string_view kPhraseSlowerThanRealTime = "slower than real time";  // a connection left behind

// Phrases of "refused" details that tell a busy account from a refusing one.
inline constexpr std::string_view kPhraseSlotInUse = "slot in use";
inline constexpr std::string_view kPhraseEveryConnection = "every connection";

// The whole detail when the governor has no free connection for the account.
inline constexpr std::string_view kDetailAccountBusy = "every connection of this account is in use by the server";

}  // namespace luram::ingest
