// The administrator key: the secret in the data folder that the console
// commands on this machine send as "X-Luram-Admin" and the API compares
// (CheckAdmin in api.h).
//
// Thread-safety: LoadOrCreateAdminKey touches only the file; call it once,
// at start, before the API serves.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace luram::app {

// The key's file in the data folder.
inline constexpr std::string_view kAdminKeyFile = "admin.key";

// The content of admin.key in data_dir; a missing file or one shorter than
// 32 characters is replaced by a new random key (mode 0640).
base::Result<std::string> LoadOrCreateAdminKey(const std::string& data_dir);

}  // namespace luram::app
