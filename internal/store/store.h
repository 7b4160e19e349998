// The Store: the server's one persistence object. It owns server.db and
// secret.key in the data directory, one writer connection through which
// every write (and every read that must see the latest writes) passes, and a
// read-only pool of four connections for all other reads.
//
// Thread-safety: every method may be called from any task. Writes are
// serialised on the one writer connection; a caller waiting for it gives up
// when its Context ends. A method never calls another writer-pool operation
// while it holds the writer connection: with one connection that would wait
// forever.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/catalogue_store.h"
#include "internal/store/device_store.h"
#include "internal/store/recording_store.h"
#include "internal/store/records.h"
#include "internal/store/sealer.h"
#include "internal/store/setting_store.h"
#include "internal/store/sqlite.h"
#include "internal/store/writers.h"

namespace luram::store {

namespace detail {
class Conns;
}  // namespace detail

// The shared not-found error ("not found"); single-row reads return exactly
// this value. Compare with base::Is.
const base::Error& ErrNotFound();

// The store's clock; every time the store stamps by itself comes from it.
base::Time Now();
int64_t NowUnix();
// Replaces the clock (tests); nullptr restores the system clock.
void SetClock(std::function<base::Time()> now);

// A random version-4 UUID in lower-case 8-4-4-4-12 text.
std::string NewID();

// Writes data to path + ".tmp" (created with mode, then set to it), syncs it,
// renames it over path and syncs the folder, so a reader sees the old or the
// new content and the new content survives a power loss once this returns.
// After a failure the temporary file is left where it is.
base::Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

namespace detail {
// The sync call WriteFileAtomic makes (fsync); tests replace it to see what
// is synced when.
extern int (*sync_fd)(int fd);
}  // namespace detail

// Booleans are stored as 1 or 0.
inline int64_t b2i(bool b) { return b ? 1 : 0; }

// The number of schema migrations; a database at this version is current.
inline constexpr int kSchemaVersion = 6;

// Store implements every view of its tables; a component that needs a few
// tables takes those views, the server object hands it this store.
class Store final : public DeviceStore, public SettingStore, public CatalogueStore, public RecordingStore {
 public:
  // Opens (creating when needed) the data directory, the key and the
  // database, and brings the schema up to date.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& data_dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the read pool, then the writer; the writer's result. No method may
  // be used afterwards.
  base::Error Close();

  const Sealer& sealer() const { return sealer_; }
  const std::string& path() const { return path_; }

  uint64_t Generation() const override { return writes_.load(std::memory_order_acquire); }

  // PRAGMA user_version, read through the writer.
  base::Result<int> SchemaVersion(const base::Context& ctx);

  // The operations on the tables, one view per group of tables; each
  // view's header says what its calls do.

  // ---- DeviceStore (server_store.cpp)
  base::Result<store::ServerRow> Identity(const base::Context& ctx, std::string_view name) override;
  base::Error SetServerName(const base::Context& ctx, std::string_view name) override;
  base::Error SetPairingSecret(const base::Context& ctx, std::string_view secret) override;
  base::Result<std::string> PairingSecret(const base::Context& ctx) override;
  base::Error SetPairingWindow(const base::Context& ctx, int64_t until) override;
  base::Error UpsertDevice(const base::Context& ctx, const store::Device& d, std::string_view token_sha256) override;
  base::Result<store::Device> DeviceByToken(const base::Context& ctx, std::string_view token_sha256) override;
  base::Error TouchDevice(const base::Context& ctx, std::string_view id, int64_t last_seen) override;
  base::Result<std::vector<store::Device>> Devices(const base::Context& ctx, bool include_revoked) override;
  base::Result<bool> RevokeDevice(const base::Context& ctx, std::string_view id) override;
  base::Error RevokeAllDevices(const base::Context& ctx) override;
  base::Result<int64_t> ActiveDeviceCount(const base::Context& ctx) override;
  base::Result<store::CommandResult> LookupCommand(const base::Context& ctx, std::string_view id,
                                                   std::string_view device_id) override;
  base::Error SaveCommand(const base::Context& ctx, std::string_view id, std::string_view device_id,
                          std::string_view kind, int status, std::string_view result) override;
  base::Error PruneCommands(const base::Context& ctx, base::Duration max_age) override;

  // ---- SettingStore (server_store.cpp)
  std::string Setting(const base::Context& ctx, std::string_view key) override;
  base::Error SetSetting(const base::Context& ctx, std::string_view key, std::string_view value) override;

  // ---- CatalogueStore (accounts_store.cpp, guide_store.cpp)
  base::Error ReplaceAccounts(const base::Context& ctx, const std::vector<store::Account>& accounts,
                              std::string_view pushed_by) override;
  base::Result<std::vector<store::Account>> Accounts(const base::Context& ctx) override;
  base::Result<store::Account> Account(const base::Context& ctx, std::string_view id) override;
  base::Error SetProbedSlots(const base::Context& ctx, std::string_view id, int64_t slots, int64_t probed_at) override;
  base::Error MarkProbeAttempt(const base::Context& ctx, std::string_view id, int64_t at) override;
  base::Result<ChannelWriter> BeginChannelReplace(const base::Context& ctx) override;
  base::Error UpsertChannel(const base::Context& ctx, const store::Channel& c) override;
  base::Result<store::ChannelGeneration> ChannelMeta(const base::Context& ctx) override;
  base::Result<store::Channel> Channel(const base::Context& ctx, std::string_view stable_key) override;
  base::Result<std::vector<store::Channel>> ChannelsByEPG(const base::Context& ctx, std::string_view epg_id) override;
  base::Result<std::vector<store::Channel>> FallbackCandidates(const base::Context& ctx,
                                                               std::string_view exclude_account_id,
                                                               std::string_view epg_id,
                                                               std::string_view base_name) override;
  base::Result<std::map<std::string, std::string>> ChannelNames(const base::Context& ctx,
                                                                std::span<const std::string> stable_keys) override;
  base::Result<std::vector<store::Channel>> SearchChannels(const base::Context& ctx, std::string_view query,
                                                           int64_t limit) override;
  base::Result<StringSet> EPGIDSet(const base::Context& ctx) override;
  base::Error ReplaceEPGSources(const base::Context& ctx, const std::vector<store::EPGSource>& sources) override;
  base::Result<std::vector<store::EPGSource>> EPGSources(const base::Context& ctx) override;
  base::Error SaveEPGFetchState(const base::Context& ctx, const store::EPGSource& src) override;
  ProgrammeWriter BeginProgrammes(const base::Context& ctx, std::string_view source_id, StringSet blocked) override;
  base::Error PruneProgrammes(const base::Context& ctx, int64_t stop_before, int64_t start_after) override;
  base::Result<StringSet> EPGIDsOfSources(const base::Context& ctx, std::span<const std::string> source_ids) override;
  base::Result<std::vector<store::Programme>> ProgrammesFor(const base::Context& ctx, std::string_view epg_id,
                                                            int64_t from, int64_t to) override;
  base::Result<std::vector<store::Programme>> ProgrammesOverlapping(const base::Context& ctx, int64_t from,
                                                                    int64_t to) override;
  base::Result<std::vector<store::Programme>> ProgrammesBySeries(const base::Context& ctx, std::string_view series_key,
                                                                 int64_t from, int64_t to) override;
  base::Result<store::Programme> ProgrammeAt(const base::Context& ctx, std::string_view epg_id, int64_t start) override;
  int64_t ProgrammeCount(const base::Context& ctx) override;
  base::Result<std::vector<store::ProgrammeHit>> SearchProgrammes(const base::Context& ctx, std::string_view query,
                                                                  int64_t from, int64_t to, int64_t limit) override;

  // ---- RecordingStore (recordings_store.cpp)
  base::Error InsertRecording(const base::Context& ctx, store::Recording& r) override;
  base::Error UpdateRecording(const base::Context& ctx, store::Recording& r) override;
  base::Result<store::Recording> Recording(const base::Context& ctx, std::string_view id) override;
  base::Result<std::vector<store::Recording>> ListRecordings(const base::Context& ctx,
                                                             const store::RecordingFilter& filter) override;
  base::Error EachCommittedRecording(const base::Context& ctx, const store::RecordingFilter& filter,
                                     const RecordingVisitor& fn) override;
  base::Error DeleteRecording(const base::Context& ctx, std::string_view id) override;
  int64_t RecordingsBytes(const base::Context& ctx) override;
  base::Error InsertSegment(const base::Context& ctx, const store::Segment& seg) override;
  base::Error UpdateSegment(const base::Context& ctx, const store::Segment& seg) override;
  base::Error RepointSegments(const base::Context& ctx, std::string_view recording_id, std::string_view file_rel,
                              const std::map<int64_t, std::string>& paths) override;
  base::Result<std::vector<store::Segment>> Segments(const base::Context& ctx, std::string_view recording_id) override;
  base::Error InsertRule(const base::Context& ctx, store::Rule& r) override;
  base::Result<std::vector<store::Rule>> Rules(const base::Context& ctx) override;
  base::Result<bool> DeleteRule(const base::Context& ctx, std::string_view id) override;

 private:
  // The raw connections are the store's alone: every other component keeps
  // its rows through the methods above, which hold all of the server's SQL.
  // The store's own helpers and tests reach them through detail::Conns
  // (conns.h).
  friend class detail::Conns;
  friend class ProgrammeWriter;
  // The writer connection, once free; fails with ctx's error when ctx ends
  // first.
  base::Result<Lease> W(const base::Context& ctx);
  // A read-only connection of the pool.
  base::Result<Lease> R(const base::Context& ctx);

  friend base::Result<std::unique_ptr<Store>> OpenWithMigrations(const std::string& data_dir,
                                                                 const std::vector<std::string>& migrations);
  Store(std::string path, Sealer sealer);
  base::Error Migrate(const std::vector<std::string>& migrations);

  // A device write finished (or failed): the kept count is read anew.
  void DevicesChanged();

  std::string path_;
  Sealer sealer_;
  std::atomic<uint64_t> writes_{0};
  // The count of active devices, -1 until read. A read stores what it found
  // only when no device write finished since it began (devices_gen_), so a
  // count read before a write never outlives it.
  std::atomic<int64_t> active_devices_{-1};
  std::mutex devices_mu_;
  uint64_t devices_gen_ = 0;  // guarded by devices_mu_
  std::shared_ptr<Pool> w_;
  std::shared_ptr<Pool> r_;
};

// The schema, one script per migration, applied in order.
const std::vector<std::string>& Migrations();

// Open with another migration list; lets tests make a migration fail.
base::Result<std::unique_ptr<Store>> OpenWithMigrations(const std::string& data_dir,
                                                        const std::vector<std::string>& migrations);

}  // namespace luram::store
