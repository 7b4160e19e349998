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
#include "internal/store/records.h"
#include "internal/store/sealer.h"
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

class Store {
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

  // A count that moves on after every write of any row has committed (and
  // after a failed one): taken before a read, an unchanged count later says
  // that what the read found is still what the store holds. Rows written
  // behind the store's back, by another connection to its file, do not move
  // it.
  uint64_t Generation() const { return writes_.load(std::memory_order_acquire); }

  // PRAGMA user_version, read through the writer.
  base::Result<int> SchemaVersion(const base::Context& ctx);

  // Record types are spelt store::X inside the class: several methods carry
  // the name of the record they read (Account, Channel, Recording).

  // ---- Server row (server_store.cpp). All through the writer.

  // The server row; made (new sid, this name, now) when there is none.
  // Once the row exists the name is ignored.
  base::Result<store::ServerRow> Identity(const base::Context& ctx, std::string_view name);
  base::Error SetServerName(const base::Context& ctx, std::string_view name);
  // Seals and stores the secret; "" stores NULL (no secret).
  base::Error SetPairingSecret(const base::Context& ctx, std::string_view secret);
  // The opened secret; "" when none is stored. Fails when the value does
  // not open, and when there is no server row.
  base::Result<std::string> PairingSecret(const base::Context& ctx);
  // Unix seconds; 0 = closed.
  base::Error SetPairingWindow(const base::Context& ctx, int64_t until);

  // ---- Devices (server_store.cpp)

  // Inserts the device, not revoked; an existing id is re-paired: name,
  // platform, token, paired_at, last_seen and via replaced, revoked
  // cleared, the iCloud hash replaced only by a non-empty one. A token hash
  // that another device holds fails.
  base::Error UpsertDevice(const base::Context& ctx, const store::Device& d, std::string_view token_sha256);
  // The device holding this token hash; ErrNotFound when none does or it
  // is revoked. Read pool.
  base::Result<store::Device> DeviceByToken(const base::Context& ctx, std::string_view token_sha256);
  // An unknown id changes nothing and is no error.
  base::Error TouchDevice(const base::Context& ctx, std::string_view id, int64_t last_seen);
  // By pairing time; read pool.
  base::Result<std::vector<store::Device>> Devices(const base::Context& ctx, bool include_revoked);
  // True when a device that was not revoked is now.
  base::Result<bool> RevokeDevice(const base::Context& ctx, std::string_view id);
  base::Error RevokeAllDevices(const base::Context& ctx);
  // Devices not revoked. Kept in memory between the device writes above,
  // which every server info answer would otherwise queue for in the pool.
  base::Result<int64_t> ActiveDeviceCount(const base::Context& ctx);

  // ---- Settings (server_store.cpp)

  // The value; "" when the row is missing and on any failure (callers then
  // take their default). Read pool.
  std::string Setting(const base::Context& ctx, std::string_view key);
  base::Error SetSetting(const base::Context& ctx, std::string_view key, std::string_view value);

  // ---- Command log (server_store.cpp)

  // The answer stored under this command id by this device; ErrNotFound
  // when there is none. Read pool.
  base::Result<store::CommandResult> LookupCommand(const base::Context& ctx, std::string_view id,
                                                   std::string_view device_id);
  // Stores the answer with received_at = now; an id this device already
  // stored keeps its first answer and is no error. The same id from
  // another device is stored beside it, as the lookup tells them apart.
  base::Error SaveCommand(const base::Context& ctx, std::string_view id, std::string_view device_id,
                          std::string_view kind, int status, std::string_view result);
  // Deletes the entries received before now minus max_age (whole seconds).
  base::Error PruneCommands(const base::Context& ctx, base::Duration max_age);

  // ---- Accounts (accounts_store.cpp)

  // Stores a pushed account list in one transaction: accounts that this
  // pusher pushed before and the list leaves out are deleted unless an
  // active recording or an enabled rule's channel uses them; each listed
  // account is written with its credentials and mirrors sealed, keeping
  // its probe results while its credentials stay the same.
  base::Error ReplaceAccounts(const base::Context& ctx, const std::vector<store::Account>& accounts,
                              std::string_view pushed_by);
  // Every account by id; values that do not open read as empty. Read pool.
  base::Result<std::vector<store::Account>> Accounts(const base::Context& ctx);
  // One account of Accounts; ErrNotFound when there is none.
  base::Result<store::Account> Account(const base::Context& ctx, std::string_view id);
  // A probe's slot count (at least 1), source "user_info" unless the user
  // overrides it.
  base::Error SetProbedSlots(const base::Context& ctx, std::string_view id, int64_t slots, int64_t probed_at);
  // A probe that learnt no slot count: only probed_at.
  base::Error MarkProbeAttempt(const base::Context& ctx, std::string_view id, int64_t at);

  // ---- Channels (accounts_store.cpp)

  // Begins a channel push: deletes every channel that no active recording
  // and no enabled rule names, and holds the writer connection until the
  // writer's Commit or Abort.
  base::Result<ChannelWriter> BeginChannelReplace(const base::Context& ctx);
  // Inserts or replaces one channel outside a push.
  base::Error UpsertChannel(const base::Context& ctx, const store::Channel& c);
  // The last committed push; "" and 0 when there was none. Read pool.
  base::Result<store::ChannelGeneration> ChannelMeta(const base::Context& ctx);
  // ErrNotFound for an unknown key. Read pool, like every channel read.
  base::Result<store::Channel> Channel(const base::Context& ctx, std::string_view stable_key);
  base::Result<std::vector<store::Channel>> ChannelsByEPG(const base::Context& ctx, std::string_view epg_id);
  // Up to 500 channels of other accounts with this guide id or whose
  // folded name contains base_name (which the caller folded); none when
  // both are empty.
  base::Result<std::vector<store::Channel>> FallbackCandidates(const base::Context& ctx,
                                                               std::string_view exclude_account_id,
                                                               std::string_view epg_id,
                                                               std::string_view base_name);
  // Display names of the keys that exist; repeats allowed.
  base::Result<std::map<std::string, std::string>> ChannelNames(const base::Context& ctx,
                                                                std::span<const std::string> stable_keys);
  // Channels whose folded name contains the folded query, best first;
  // limit 1 to 200, else 20.
  base::Result<std::vector<store::Channel>> SearchChannels(const base::Context& ctx, std::string_view query,
                                                           int64_t limit);
  // The distinct non-empty guide ids of all channels.
  base::Result<StringSet> EPGIDSet(const base::Context& ctx);

  // ---- Guide sources and programmes (guide_store.cpp)

  // Replaces every source in one transaction; a source whose id and URL
  // stay keeps its fetch state; the programmes of dropped sources go.
  base::Error ReplaceEPGSources(const base::Context& ctx, const std::vector<store::EPGSource>& sources);
  // In precedence order (priority, then id). Through the writer.
  base::Result<std::vector<store::EPGSource>> EPGSources(const base::Context& ctx);
  // Writes the seven fetch-state fields of the source's row.
  base::Error SaveEPGFetchState(const base::Context& ctx, const store::EPGSource& src);
  // A writer for one fetch of source_id; nothing touches the database yet.
  ProgrammeWriter BeginProgrammes(const base::Context& ctx, std::string_view source_id, StringSet blocked);
  // Deletes programmes that stop before stop_before or start after
  // start_after.
  base::Error PruneProgrammes(const base::Context& ctx, int64_t stop_before, int64_t start_after);
  // Read pool from here on.
  base::Result<StringSet> EPGIDsOfSources(const base::Context& ctx, std::span<const std::string> source_ids);
  // Programmes of one guide id overlapping (from, to), by start.
  base::Result<std::vector<store::Programme>> ProgrammesFor(const base::Context& ctx, std::string_view epg_id,
                                                            int64_t from, int64_t to);
  // Every guide id's programmes overlapping (from, to) that start at most
  // 12 hours before from; at most 20000, by start then guide id.
  base::Result<std::vector<store::Programme>> ProgrammesOverlapping(const base::Context& ctx, int64_t from,
                                                                    int64_t to);
  // Programmes of one series starting in [from, to).
  base::Result<std::vector<store::Programme>> ProgrammesBySeries(const base::Context& ctx,
                                                                 std::string_view series_key, int64_t from,
                                                                 int64_t to);
  // ErrNotFound when there is no such programme.
  base::Result<store::Programme> ProgrammeAt(const base::Context& ctx, std::string_view epg_id, int64_t start);
  // 0 also when the count fails.
  int64_t ProgrammeCount(const base::Context& ctx);
  // Programmes whose series key contains the folded query and that overlap
  // (from, to), each once with its best channel; limit 1 to 200, else 60.
  base::Result<std::vector<store::ProgrammeHit>> SearchProgrammes(const base::Context& ctx, std::string_view query,
                                                                  int64_t from, int64_t to, int64_t limit);

  // ---- Recordings, segments and rules (recordings_store.cpp). All through
  // the writer but RecordingsBytes.

  // Fills an empty id (NewID) and a zero created_at (now) and always sets
  // updated_at = now, in the caller's record too.
  base::Error InsertRecording(const base::Context& ctx, store::Recording& r);
  // Rewrites the row but its id, profile, sports event, creator and
  // creation time; sets updated_at = now (also in r). A missing row is no
  // error.
  base::Error UpdateRecording(const base::Context& ctx, store::Recording& r);
  // ErrNotFound when there is no such row.
  base::Result<store::Recording> Recording(const base::Context& ctx, std::string_view id);
  // By start_at, then created_at.
  base::Result<std::vector<store::Recording>> ListRecordings(const base::Context& ctx,
                                                             const store::RecordingFilter& filter);
  // The same list through a reader, row by row: the last committed rows,
  // without waiting for another component's open transaction, and beside
  // other readers instead of one at a time (the API's listing of a whole
  // library). fn gets each row with its channel's name ("" for a channel
  // not stored); the row is one record read again for each row, valid only
  // during the call, and fn must not call the store (it runs while the
  // reader is held). The first error (a step's, or a row that does not
  // read) ends the walk and is returned; the rows before it were given.
  using RecordingVisitor = std::function<void(const store::Recording& row, std::string_view channel_name)>;
  base::Error EachCommittedRecording(const base::Context& ctx, const store::RecordingFilter& filter,
                                     const RecordingVisitor& fn);
  // The recording's segments and the recording, in one transaction.
  base::Error DeleteRecording(const base::Context& ctx, std::string_view id);
  // The bytes of every recording; 0 also when the sum fails. Read pool.
  int64_t RecordingsBytes(const base::Context& ctx);

  base::Error InsertSegment(const base::Context& ctx, const store::Segment& seg);
  // Writes bytes, ended_at and closed of (recording_id, seq).
  base::Error UpdateSegment(const base::Context& ctx, const store::Segment& seg);
  // In one transaction: each listed part's new path, then the recording's
  // file_rel and updated_at = now.
  base::Error RepointSegments(const base::Context& ctx, std::string_view recording_id, std::string_view file_rel,
                              const std::map<int64_t, std::string>& paths);
  // By seq.
  base::Result<std::vector<store::Segment>> Segments(const base::Context& ctx, std::string_view recording_id);

  // Fills an empty id and a zero created_at, in the caller's record too.
  base::Error InsertRule(const base::Context& ctx, store::Rule& r);
  // Every rule by created_at.
  base::Result<std::vector<store::Rule>> Rules(const base::Context& ctx);
  // True when a row was removed. The rule's recordings stay.
  base::Result<bool> DeleteRule(const base::Context& ctx, std::string_view id);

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

  friend base::Result<std::unique_ptr<Store>> OpenWithMigrations(
      const std::string& data_dir, const std::vector<std::string>& migrations);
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
