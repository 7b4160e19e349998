// The catalogue the companion app pushes and the server plans from: the
// provider accounts and their channels (accounts_store.cpp), the guide
// sources and their programmes (guide_store.cpp). Store is the one
// implementation; the two streaming writers it hands out are in writers.h.
//
// Thread-safety: every call may be made from any task, as on Store.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/records.h"

namespace luram::store {

class ChannelWriter;
class ProgrammeWriter;

class CatalogueStore {
 public:
  virtual ~CatalogueStore() = default;

  // Record types are spelt store::X inside the class: several methods carry
  // the name of the record they read (Account, Channel).

  // ---- Accounts

  // Stores a pushed account list in one transaction: accounts that this
  // pusher pushed before and the list leaves out are deleted unless an
  // active recording or an enabled rule's channel uses them; each listed
  // account is written with its credentials and mirrors sealed, keeping
  // its probe results while its credentials stay the same.
  virtual base::Error ReplaceAccounts(const base::Context& ctx, const std::vector<store::Account>& accounts,
                                      std::string_view pushed_by) = 0;
  // Every account by id; values that do not open read as empty. Read pool.
  virtual base::Result<std::vector<store::Account>> Accounts(const base::Context& ctx) = 0;
  // One account of Accounts; ErrNotFound when there is none.
  virtual base::Result<store::Account> Account(const base::Context& ctx, std::string_view id) = 0;
  // A probe's slot count (at least 1), source "user_info" unless the user
  // overrides it.
  virtual base::Error SetProbedSlots(const base::Context& ctx, std::string_view id, int64_t slots,
                                     int64_t probed_at) = 0;
  // A probe that learnt no slot count: only probed_at.
  virtual base::Error MarkProbeAttempt(const base::Context& ctx, std::string_view id, int64_t at) = 0;

  // ---- Channels

  // Begins a channel push: deletes every channel that no active recording
  // and no enabled rule names, and holds the writer connection until the
  // writer's Commit or Abort.
  virtual base::Result<ChannelWriter> BeginChannelReplace(const base::Context& ctx) = 0;
  // Inserts or replaces one channel outside a push.
  virtual base::Error UpsertChannel(const base::Context& ctx, const store::Channel& c) = 0;
  // The last committed push; "" and 0 when there was none. Read pool.
  virtual base::Result<store::ChannelGeneration> ChannelMeta(const base::Context& ctx) = 0;
  // ErrNotFound for an unknown key. Read pool, like every channel read.
  virtual base::Result<store::Channel> Channel(const base::Context& ctx, std::string_view stable_key) = 0;
  virtual base::Result<std::vector<store::Channel>> ChannelsByEPG(const base::Context& ctx,
                                                                  std::string_view epg_id) = 0;
  // Up to 500 channels of other accounts with this guide id or whose
  // folded name contains base_name (which the caller folded); none when
  // both are empty.
  virtual base::Result<std::vector<store::Channel>> FallbackCandidates(const base::Context& ctx,
                                                                       std::string_view exclude_account_id,
                                                                       std::string_view epg_id,
                                                                       std::string_view base_name) = 0;
  // Display names of the keys that exist; repeats allowed.
  virtual base::Result<std::map<std::string, std::string>> ChannelNames(const base::Context& ctx,
                                                                        std::span<const std::string> stable_keys) = 0;
  // Channels whose folded name contains the folded query, best first;
  // limit 1 to 200, else 20.
  virtual base::Result<std::vector<store::Channel>> SearchChannels(const base::Context& ctx, std::string_view query,
                                                                   int64_t limit) = 0;
  // The distinct non-empty guide ids of all channels.
  virtual base::Result<StringSet> EPGIDSet(const base::Context& ctx) = 0;

  // ---- Guide sources and programmes

  // Replaces every source in one transaction; a source whose id and URL
  // stay keeps its fetch state; the programmes of dropped sources go.
  virtual base::Error ReplaceEPGSources(const base::Context& ctx, const std::vector<store::EPGSource>& sources) = 0;
  // In precedence order (priority, then id). Through the writer.
  virtual base::Result<std::vector<store::EPGSource>> EPGSources(const base::Context& ctx) = 0;
  // Writes the seven fetch-state fields of the source's row.
  virtual base::Error SaveEPGFetchState(const base::Context& ctx, const store::EPGSource& src) = 0;
  // A writer for one fetch of source_id; nothing touches the database yet.
  virtual ProgrammeWriter BeginProgrammes(const base::Context& ctx, std::string_view source_id, StringSet blocked) = 0;
  // Deletes programmes that stop before stop_before or start after
  // start_after.
  virtual base::Error PruneProgrammes(const base::Context& ctx, int64_t stop_before, int64_t start_after) = 0;
  // Read pool from here on.
  virtual base::Result<StringSet> EPGIDsOfSources(const base::Context& ctx,
                                                  std::span<const std::string> source_ids) = 0;
  // Programmes of one guide id overlapping (from, to), by start.
  virtual base::Result<std::vector<store::Programme>> ProgrammesFor(const base::Context& ctx, std::string_view epg_id,
                                                                    int64_t from, int64_t to) = 0;
  // Every guide id's programmes overlapping (from, to) that start at most
  // 12 hours before from; at most 20000, by start then guide id.
  virtual base::Result<std::vector<store::Programme>> ProgrammesOverlapping(const base::Context& ctx, int64_t from,
                                                                            int64_t to) = 0;
  // Programmes of one series starting in [from, to).
  virtual base::Result<std::vector<store::Programme>> ProgrammesBySeries(const base::Context& ctx,
                                                                         std::string_view series_key, int64_t from,
                                                                         int64_t to) = 0;
  // ErrNotFound when there is no such programme.
  virtual base::Result<store::Programme> ProgrammeAt(const base::Context& ctx, std::string_view epg_id,
                                                     int64_t start) = 0;
  // 0 also when the count fails.
  virtual int64_t ProgrammeCount(const base::Context& ctx) = 0;
  // Programmes whose series key contains the folded query and that overlap
  // (from, to), each once with its best channel; limit 1 to 200, else 60.
  virtual base::Result<std::vector<store::ProgrammeHit>> SearchProgrammes(const base::Context& ctx,
                                                                          std::string_view query, int64_t from,
                                                                          int64_t to, int64_t limit) = 0;
};

}  // namespace luram::store
