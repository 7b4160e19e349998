// The JSON forms of the server's self-description (GET /v1/info and the
// administrator status) and of the relay link's status (the administrator
// and remote statuses). Include only in route files: it brings
// nlohmann's header.
//
// Thread-safety: pure function.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/app/state_view.h"
#include "internal/app/system_view.h"

namespace luram::api {

// The keys in the order clients know; "pairingUntil" only when set,
// "update" only when an updater exists.
nlohmann::ordered_json InfoJSON(const app::ServerInfo& info);

// "since" and "lastError" omitted when empty.
nlohmann::ordered_json RelayStatusJSON(const app::RelayLinkStatus& s);

// The relay link's status, or while none runs its stand-in {"enabled":
// false, "state": "disabled", "url": url}.
nlohmann::ordered_json RelayHubJSON(const std::optional<app::RelayLinkStatus>& s, const std::string& url);

}  // namespace luram::api
