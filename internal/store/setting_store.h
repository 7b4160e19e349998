// The settings table: text values under text keys, as the settings, the
// alerts and the web page's back end keep them (server_store.cpp). Store is
// the one implementation.
//
// Thread-safety: every call may be made from any task, as on Store.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace luram::store {

class SettingStore {
 public:
  virtual ~SettingStore() = default;

  // The value; "" when the row is missing and on any failure (callers then
  // take their default). Read pool.
  virtual std::string Setting(const base::Context& ctx, std::string_view key) = 0;
  virtual base::Error SetSetting(const base::Context& ctx, std::string_view key, std::string_view value) = 0;
};

}  // namespace luram::store
