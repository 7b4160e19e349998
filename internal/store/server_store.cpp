// The server row, devices, settings and the command log.
#include <chrono>

#include "internal/store/conns.h"
#include "internal/store/query.h"
#include "internal/store/store.h"

namespace luram::store {

using detail::ForEachRow;
using detail::Query;

namespace {

// ReadDevice reads these by position, so both must change together. The token hash is left out and
// never reaches a Device.
constexpr std::string_view kDeviceColumns = "id, name, platform, icloud_user_hash, paired_at, last_seen, revoked, via";

Device ReadDevice(const Stmt& st) {
  Device d;
  d.id = st.Text(0);
  d.name = st.Text(1);
  d.platform = st.Text(2);
  d.icloud_user_hash = st.Text(3);
  d.paired_at = st.Int(4);
  d.last_seen = st.Int(5);
  d.revoked = st.Bool(6);
  d.via = st.Text(7);
  return d;
}

// Runs one statement without rows on the writer.
template <typename... Args>
base::Result<int64_t> ExecW(Store& s, const base::Context& ctx, std::string_view sql, const Args&... args) {
  auto c = detail::Conns::W(s, ctx);
  if (!c) return base::Fail(c.error());
  return (*c)->Exec(sql, args...);
}

// Drops the row count and keeps the outcome; an empty Error means success.
base::Error ErrOf(const base::Result<int64_t>& r) { return r ? base::Error() : r.error(); }

}  // namespace

// ---- Server row

base::Result<ServerRow> Store::Identity(const base::Context& ctx, std::string_view name) {
  // Uses the writer even for the read, because a first call goes on to insert. Once the row
  // exists, the name argument is ignored and the stored name is returned; SetServerName is the way
  // to change it.
  auto c = W(ctx);
  if (!c) return base::Fail(c.error());
  auto st =
      Query(**c, "SELECT sid, name, pairing_secret_enc, pairing_window_until, created_at FROM server WHERE id = 1");
  if (!st) return base::Fail(st.error());
  auto row = st->Step();
  if (!row) return base::Fail(row.error());
  if (*row) {
    ServerRow r;
    r.sid = st->Text(0);
    r.name = st->Text(1);
    r.pairing_secret_enc = st->BlobBytes(2);
    r.pairing_window_until = st->Int(3);
    r.created_at = st->Int(4);
    return r;
  }
  *st = Stmt();
  ServerRow r;
  // First start: the id is made here once and then kept. The INSERT leaves out the pairing
  // columns, so they take their defaults, NULL and 0.
  r.sid = NewID();
  r.name = std::string(name);
  r.created_at = NowUnix();
  auto ins =
      (*c)->Exec("INSERT INTO server(id, sid, name, created_at) VALUES(1, ?, ?, ?)", r.sid, r.name, r.created_at);
  if (!ins) return base::Fail(ins.error());
  return r;
}

// An UPDATE that matches no row still succeeds, so this and the pairing setters store nothing,
// without an error, until Identity has made the row.
base::Error Store::SetServerName(const base::Context& ctx, std::string_view name) {
  return ErrOf(ExecW(*this, ctx, "UPDATE server SET name = ? WHERE id = 1", name));
}

base::Error Store::SetPairingSecret(const base::Context& ctx, std::string_view secret) {
  // Empty is stored as NULL and not sealed: a sealed empty text is still 28 bytes long and would
  // count as a secret that is set.
  if (secret.empty()) return ErrOf(ExecW(*this, ctx, "UPDATE server SET pairing_secret_enc = NULL WHERE id = 1"));
  auto sealed = sealer().Seal(secret);
  if (!sealed) return sealed.error();
  return ErrOf(ExecW(*this, ctx, "UPDATE server SET pairing_secret_enc = ? WHERE id = 1", Blob{*sealed}));
}

base::Result<std::string> Store::PairingSecret(const base::Context& ctx) {
  auto c = W(ctx);
  if (!c) return base::Fail(c.error());
  auto st = Query(**c, "SELECT pairing_secret_enc FROM server WHERE id = 1");
  if (!st) return base::Fail(st.error());
  auto row = st->Step();
  if (!row) return base::Fail(row.error());
  // A missing row is an error, while a row without a secret gives an empty text below. A secret
  // sealed under another key gives the error of Open.
  if (!*row) return base::Fail(base::Errorf("pairing secret: no server row"));
  std::string enc = st->BlobBytes(0);
  if (enc.empty()) return std::string();
  return sealer().Open(enc);
}

base::Error Store::SetPairingWindow(const base::Context& ctx, int64_t until) {
  return ErrOf(ExecW(*this, ctx, "UPDATE server SET pairing_window_until = ? WHERE id = 1", until));
}

// ---- Devices

void Store::DevicesChanged() {
  // Called after each write that can change which devices are active. The new generation tells a
  // count already under way that its result is outdated, and -1 marks the kept count as unknown.
  std::scoped_lock lock(devices_mu_);
  ++devices_gen_;
  active_devices_.store(-1);
}

// Pairing a known id again replaces its token, so the old one stops working, and lifts a
// revocation. An empty iCloud hash keeps the stored one. The conflict clause covers only the id: a
// token hash that belongs to another device fails on the UNIQUE constraint.
base::Error Store::UpsertDevice(const base::Context& ctx, const Device& d, std::string_view token_sha256) {
  auto n = ExecW(*this, ctx,
                 "INSERT INTO device(id, name, platform, token_sha256, icloud_user_hash, paired_at, last_seen, "
                 "revoked, via) VALUES(?, ?, ?, ?, ?, ?, ?, 0, ?) "
                 "ON CONFLICT(id) DO UPDATE SET name = excluded.name, platform = excluded.platform, "
                 "token_sha256 = excluded.token_sha256, paired_at = excluded.paired_at, "
                 "last_seen = excluded.last_seen, via = excluded.via, revoked = 0, "
                 "icloud_user_hash = CASE WHEN excluded.icloud_user_hash <> '' "
                 "THEN excluded.icloud_user_hash ELSE device.icloud_user_hash END",
                 d.id, d.name, d.platform, Blob{token_sha256}, d.icloud_user_hash, d.paired_at, d.last_seen, d.via);
  // Also after a failure: an interrupted write may have committed.
  DevicesChanged();
  return ErrOf(n);
}

base::Result<Device> Store::DeviceByToken(const base::Context& ctx, std::string_view token_sha256) {
  auto c = R(ctx);
  if (!c) return base::Fail(c.error());
  // Every authenticated request asks this.
  static const std::string sql = fmt::format("SELECT {} FROM device WHERE token_sha256 = ?", kDeviceColumns);
  auto st = (*c)->PrepareCached(sql);
  if (!st) return base::Fail(st.error());
  st->BindAll(Blob{token_sha256});
  auto row = st->Step();
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(ErrNotFound());
  Device d = ReadDevice(*st);
  // A revoked device gets the same answer as an unknown token, so callers cannot tell the two
  // apart.
  if (d.revoked) return base::Fail(ErrNotFound());
  return d;
}

base::Error Store::TouchDevice(const base::Context& ctx, std::string_view id, int64_t last_seen) {
  // Leaves the kept device count alone, since last_seen does not affect it.
  return ErrOf(ExecW(*this, ctx, "UPDATE device SET last_seen = ? WHERE id = ?", last_seen, id));
}

base::Result<std::vector<Device>> Store::Devices(const base::Context& ctx, bool include_revoked) {
  auto c = R(ctx);
  if (!c) return base::Fail(c.error());
  auto st = Query(**c, fmt::format("SELECT {} FROM device {}ORDER BY paired_at", kDeviceColumns,
                                   include_revoked ? "" : "WHERE revoked = 0 "));
  if (!st) return base::Fail(st.error());
  std::vector<Device> out;
  if (auto err = ForEachRow(*st, [&](const Stmt& s) { out.push_back(ReadDevice(s)); })) return base::Fail(err);
  return out;
}

base::Result<bool> Store::RevokeDevice(const base::Context& ctx, std::string_view id) {
  // The revoked = 0 condition makes the row count meaningful: true is returned only when this call
  // revoked the device, false for an unknown id or one revoked before.
  auto n = ExecW(*this, ctx, "UPDATE device SET revoked = 1 WHERE id = ? AND revoked = 0", id);
  DevicesChanged();
  if (!n) return base::Fail(n.error());
  return *n > 0;
}

base::Error Store::RevokeAllDevices(const base::Context& ctx) {
  auto n = ExecW(*this, ctx, "UPDATE device SET revoked = 1");
  DevicesChanged();
  return ErrOf(n);
}

base::Result<int64_t> Store::ActiveDeviceCount(const base::Context& ctx) {
  // The usual path takes neither the lock nor a connection; a negative value means the rows must
  // be counted.
  if (int64_t kept = active_devices_.load(); kept >= 0) return kept;
  uint64_t gen;
  {
    std::scoped_lock lock(devices_mu_);
    gen = devices_gen_;
  }
  // The lambda gives the reader connection back before the lock is taken again below.
  base::Result<int64_t> n = [&]() -> base::Result<int64_t> {
    auto c = R(ctx);
    if (!c) return base::Fail(c.error());
    return detail::QueryInt(**c, "SELECT count(*) FROM device WHERE revoked = 0");
  }();
  if (n) {
    std::scoped_lock lock(devices_mu_);
    // Keeps the count only if no device write was reported since the generation was read. Say the
    // generation is 7 and the query counts 3; if a revocation raises it to 8 meanwhile, 3 is
    // returned to this caller but not kept, and the next call counts again.
    if (gen == devices_gen_) active_devices_.store(*n);
  }
  return n;
}

// ---- Settings

std::string Store::Setting(const base::Context& ctx, std::string_view key) {
  // Every failure reads as an empty text, so a caller cannot tell a setting that is missing,
  // stored empty or unreadable.
  auto c = R(ctx);
  if (!c) return "";
  return detail::QueryOne(
             **c, ErrNotFound(), [](const Stmt& st) { return st.Text(0); }, "SELECT value FROM settings WHERE key = ?",
             key)
      .value_or("");
}

base::Error Store::SetSetting(const base::Context& ctx, std::string_view key, std::string_view value) {
  return ErrOf(ExecW(
      *this, ctx, "INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value));
}

// ---- Command log

base::Result<CommandResult> Store::LookupCommand(const base::Context& ctx, std::string_view id,
                                                 std::string_view device_id) {
  auto c = R(ctx);
  if (!c) return base::Fail(c.error());
  // The device is matched too: command ids are "prefix:device:key", and
  // device ids and keys may themselves hold ":", so two devices can form
  // the same id; neither may be answered with the other's reply.
  return detail::QueryOne(
      **c, ErrNotFound(),
      [](const Stmt& st) {
        return CommandResult{static_cast<int>(st.Int(0)), st.Text(1)};
      },
      "SELECT status, result FROM command_log WHERE id = ? AND device_id = ?", id, device_id);
}

base::Error Store::SaveCommand(const base::Context& ctx, std::string_view id, std::string_view device_id,
                               std::string_view kind, int status, std::string_view result) {
  // The first answer stored for an id and device stays; a repeat changes neither the result nor
  // received_at. The trimming below is a separate statement, so an error from it can be returned
  // although the answer was stored. It skips the newest rows and deletes the rest: with a cap of 3
  // and 5 rows, the 2 oldest go, and rowid decides between rows of the same second.
  if (auto err = ErrOf(ExecW(*this, ctx,
                             "INSERT INTO command_log(id, device_id, kind, received_at, status, result) "
                             "VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(id, device_id) DO NOTHING",
                             id, device_id, kind, NowUnix(), status, result))) {
    return err;
  }
  // A device that sends new keys without end keeps only its newest
  // answers, whatever their age.
  return ErrOf(ExecW(*this, ctx,
                     "DELETE FROM command_log WHERE rowid IN (SELECT rowid FROM command_log WHERE device_id = ? "
                     "ORDER BY received_at DESC, rowid DESC LIMIT -1 OFFSET ?)",
                     device_id, static_cast<int64_t>(kMaxCommandsPerDevice)));
}

base::Error Store::PruneCommands(const base::Context& ctx, base::Duration max_age) {
  // Fractions of a second in max_age are cut off. At time 1000000 with an age of one day the
  // cutoff is 913600; a command received exactly then stays, one from 913599 goes.
  int64_t cutoff = NowUnix() - std::chrono::duration_cast<std::chrono::seconds>(max_age).count();
  return ErrOf(ExecW(*this, ctx, "DELETE FROM command_log WHERE received_at < ?", cutoff));
}

}  // namespace luram::store
