// The server row, the paired devices and the command log, as the pairing
// side of the server and the API's commands use them (server_store.cpp).
// Store is the one implementation; a component handed this view reaches no
// other table.
//
// Thread-safety: every call may be made from any task, as on Store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/records.h"

namespace luram::store {

// The command log's answers kept per device, newest first.
inline constexpr int kMaxCommandsPerDevice = 1000;

class DeviceStore {
 public:
  virtual ~DeviceStore() = default;

  // ---- Server row. All through the writer.

  // The server row; made (new sid, this name, now) when there is none.
  // Once the row exists the name is ignored.
  virtual base::Result<ServerRow> Identity(const base::Context& ctx, std::string_view name) = 0;
  virtual base::Error SetServerName(const base::Context& ctx, std::string_view name) = 0;
  // Seals and stores the secret; "" stores NULL (no secret).
  virtual base::Error SetPairingSecret(const base::Context& ctx, std::string_view secret) = 0;
  // The opened secret; "" when none is stored. Fails when the value does
  // not open, and when there is no server row.
  virtual base::Result<std::string> PairingSecret(const base::Context& ctx) = 0;
  // Unix seconds; 0 = closed.
  virtual base::Error SetPairingWindow(const base::Context& ctx, int64_t until) = 0;

  // ---- Devices

  // Inserts the device, not revoked; an existing id is re-paired: name,
  // platform, token, paired_at, last_seen and via replaced, revoked
  // cleared, the iCloud hash replaced only by a non-empty one. A token hash
  // that another device holds fails.
  virtual base::Error UpsertDevice(const base::Context& ctx, const Device& d, std::string_view token_sha256) = 0;
  // The device holding this token hash; ErrNotFound when none does or it
  // is revoked. Read pool.
  virtual base::Result<Device> DeviceByToken(const base::Context& ctx, std::string_view token_sha256) = 0;
  // An unknown id changes nothing and is no error.
  virtual base::Error TouchDevice(const base::Context& ctx, std::string_view id, int64_t last_seen) = 0;
  // By pairing time; read pool.
  virtual base::Result<std::vector<Device>> Devices(const base::Context& ctx, bool include_revoked) = 0;
  // True when a device that was not revoked is now.
  virtual base::Result<bool> RevokeDevice(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Error RevokeAllDevices(const base::Context& ctx) = 0;
  // Devices not revoked. Kept in memory between the device writes above,
  // which every server info answer would otherwise queue for in the pool.
  virtual base::Result<int64_t> ActiveDeviceCount(const base::Context& ctx) = 0;

  // ---- Command log

  // The answer stored under this command id by this device; ErrNotFound
  // when there is none. Read pool.
  virtual base::Result<CommandResult> LookupCommand(const base::Context& ctx, std::string_view id,
                                                    std::string_view device_id) = 0;
  // Stores the answer with received_at = now; an id this device already
  // stored keeps its first answer and is no error. The same id from
  // another device is stored beside it, as the lookup tells them apart.
  // A device keeps its newest kMaxCommandsPerDevice answers.
  virtual base::Error SaveCommand(const base::Context& ctx, std::string_view id, std::string_view device_id,
                                  std::string_view kind, int status, std::string_view result) = 0;
  // Deletes the entries received before now minus max_age (whole seconds).
  virtual base::Error PruneCommands(const base::Context& ctx, base::Duration max_age) = 0;
};

}  // namespace luram::store
