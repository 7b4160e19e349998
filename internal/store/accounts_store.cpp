// Provider accounts and their channels.
#include <unordered_map>

#include "internal/sched/sched.h"
#include "internal/store/query.h"
#include "internal/store/records_json.h"
#include "internal/store/store.h"

namespace luram::store {

using detail::EscapeLike;
using detail::ForEachRow;
using detail::Query;

namespace {

// The states of a recording that still needs its account and channel.
constexpr std::string_view kActiveStates = "('scheduled', 'conflict', 'recording')";

// ReadChannel reads these columns by position, so both must change together. The favorite flag,
// the folder ids and name_fold are not selected, so a channel read through this list does not
// carry the first two.
constexpr std::string_view kChannelColumns =
    "stable_key, account_id, name, logo_url, category, country, stream_ref, epg_id";

// The eleven placeholders follow the order in which BindChannel binds. OR REPLACE swaps a clashing
// row as a whole and does not merge it, so every column must be supplied each time.
constexpr std::string_view kUpsertChannel =
    "INSERT OR REPLACE INTO channel(stable_key, account_id, name, logo_url, category, country, stream_ref, "
    "epg_id, name_fold, favorite, folder_ids) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The argument first shifts all positions, for a query that selects other columns ahead of these:
// with first = 2 the stable key is read from column 2.
store::Channel ReadChannel(const Stmt& st, int first = 0) {
  store::Channel c;
  c.stable_key = st.Text(first + 0);
  c.account_id = st.Text(first + 1);
  c.name = st.Text(first + 2);
  c.logo_url = st.Text(first + 3);
  c.category = st.Text(first + 4);
  c.country = st.Text(first + 5);
  c.stream_ref = st.Text(first + 6);
  c.epg_id = st.Text(first + 7);
  return c;
}

// {"a", "b"} becomes "a,b", and an empty list becomes an empty string.
std::string JoinFolders(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ",";
    out += id;
  }
  return out;
}

// Stores the folded name beside the written one, so that searches can compare folded text with
// folded text in SQL. Changing what Fold returns would leave rows already stored with the old form
// until they are written again.
void BindChannel(Stmt& st, const store::Channel& c) {
  st.BindAll(c.stable_key, c.account_id, c.name, c.logo_url, c.category, c.country, c.stream_ref, c.epg_id,
             sched::Fold(c.name), c.favorite, JoinFolders(c.folder_ids));
}

// The statement must already be bound and must select kChannelColumns from its first column on. An
// error in the middle discards the rows read so far, so callers never see a partial list.
base::Result<std::vector<store::Channel>> ReadChannels(Stmt& st) {
  std::vector<store::Channel> out;
  if (auto err = ForEachRow(st, [&](const Stmt& s) { out.push_back(ReadChannel(s)); })) return base::Fail(err);
  return out;
}

}  // namespace

// ---- Accounts

base::Result<std::vector<store::Account>> Store::Accounts(const base::Context& ctx) {
  auto c = R(ctx);
  if (!c) return base::Fail(c.error());
  auto st = Query(**c,
                  "SELECT id, kind, name, creds_enc, max_slots, slots_source, max_slots_override, force_ipv4, "
                  "user_agent, mirrors_enc, probed_at, updated_at, pushed_by FROM account ORDER BY id");
  if (!st) return base::Fail(st.error());
  std::vector<store::Account> out;
  auto err = ForEachRow(*st, [&](const Stmt& s) {
    store::Account a;
    a.id = s.Text(0);
    a.kind = s.Text(1);
    a.name = s.Text(2);
    // A value that does not open (a replaced key file, damage) reads as
    // empty and marks the account: it stays listed until the next push
    // rewrites it.
    if (auto plain = sealer().Open(s.BlobBytes(3))) {
      // Text that opens but does not parse leaves the credentials empty without setting
      // sealed_lost; that flag reports only a value that could not be opened.
      if (auto creds = ParseCredentials(*plain)) a.creds = std::move(*creds);
    } else {
      a.sealed_lost = true;
    }
    a.max_slots = s.Int(4);
    a.slots_source = s.Text(5);
    a.max_slots_override = s.Int(6);
    a.force_ipv4 = s.Bool(7);
    a.user_agent = s.Text(8);
    // ReplaceAccounts stores NULL when an account has no mirrors. The empty value is skipped here,
    // since trying to open it could mark a healthy account as lost.
    if (std::string enc = s.BlobBytes(9); !enc.empty()) {
      if (auto plain = sealer().Open(enc)) {
        if (auto list = ParseStrings(*plain)) a.mirrors = std::move(*list);
      } else {
        a.sealed_lost = true;
      }
    }
    a.probed_at = s.Int(10);
    a.updated_at = s.Int(11);
    a.pushed_by = s.Text(12);
    out.push_back(std::move(a));
  });
  if (err) return base::Fail(err);
  return out;
}

// Loads and unseals every account to find one, so its cost grows with the number of accounts. An
// unknown id gives ErrNotFound, while a failed read passes on its own error.
base::Result<store::Account> Store::Account(const base::Context& ctx, std::string_view id) {
  auto all = Accounts(ctx);
  if (!all) return base::Fail(all.error());
  for (auto& a : *all) {
    if (a.id == id) return std::move(a);
  }
  return base::Fail(ErrNotFound());
}

// Makes the stored accounts of one pusher equal to the given list. Deletions and inserts share one
// transaction, and only the last step commits it, so an error on the way returns before anything
// is made permanent. Accounts of other pushers, and those still in use, stay even when the list
// leaves them out.
base::Error Store::ReplaceAccounts(const base::Context& ctx, const std::vector<store::Account>& accounts,
                                   std::string_view pushed_by) {
  // Read before taking the writer: Accounts uses the read pool, and nothing
  // that needs a connection may run while this one holds the writer.
  auto current_list = Accounts(ctx);
  if (!current_list) return current_list.error();
  // The map points into current_list, which must stay alive and unchanged until the insert loop
  // has finished.
  std::unordered_map<std::string, const store::Account*> current;
  for (const auto& a : *current_list) current[a.id] = &a;

  auto c = W(ctx);
  if (!c) return c.error();
  auto tx = (*c)->Begin();
  if (!tx) return tx.error();

  StringSet pushed;
  for (const auto& a : accounts) pushed.insert(a.id);

  // Which accounts pending recordings and enabled rules still need. When
  // this cannot be told the push fails: treating every account as unused
  // would delete accounts that scheduled recordings depend on.
  StringSet in_use;
  {
    // The first half finds accounts through active recordings, the second through the channels
    // that enabled rules name. It has to run before the deletion, which relies on the finished
    // set.
    auto st = Query(**c, fmt::format("SELECT account_id FROM recording WHERE state IN {} "
                                     "UNION SELECT c.account_id FROM channel c JOIN rule r "
                                     "ON c.stable_key = r.channel_key WHERE r.enabled = 1",
                                     kActiveStates));
    if (!st) return base::Wrap(st.error(), "accounts in use");
    auto err = ForEachRow(*st, [&](const Stmt& s) {
      // Skipping a NULL id would hide an account that is needed, so it fails the whole push.
      if (s.IsNull(0)) return base::Errorf("unreadable account id");
      in_use.insert(s.Text(0));
      return base::Error();
    });
    if (err) return base::Wrap(err, "accounts in use");
  }

  for (const auto& a : *current_list) {
    // An account goes only if it is missing from the push, unused, and was stored by this same
    // pusher. If "a" pushes an empty list, its idle accounts are deleted, those with a scheduled
    // recording keep their old row, and everything from "b" is left alone.
    if (pushed.count(a.id) || in_use.count(a.id) || a.pushed_by != pushed_by) continue;
    if (auto r = (*c)->Exec("DELETE FROM account WHERE id = ?", a.id); !r) return r.error();
  }

  // Taken once, so all accounts of one push carry the same updated_at.
  int64_t now = NowUnix();
  auto ins = (*c)->Prepare(
      "INSERT OR REPLACE INTO account(id, kind, name, creds_enc, max_slots, slots_source, max_slots_override, "
      "force_ipv4, user_agent, mirrors_enc, probed_at, updated_at, pushed_by) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!ins) return ins.error();
  for (const auto& a : accounts) {
    auto creds = sealer().Seal(CredentialsJSON(a.creds));
    if (!creds) return creds.error();
    std::optional<std::string> mirrors;
    if (!a.mirrors.empty()) {
      auto sealed = sealer().Seal(StringsJSON(a.mirrors));
      if (!sealed) return sealed.error();
      mirrors = std::move(*sealed);
    }
    int64_t max_slots = a.max_slots;
    std::string slots_source = a.slots_source;
    int64_t probed_at = 0;
    // What a probe learnt stays while the credentials stay the same.
    if (auto it = current.find(a.id); it != current.end() && it->second->creds == a.creds) {
      // A new account, or one whose credentials changed, starts again at 0. Credentials that could
      // not be unsealed read as empty, so they differ from any filled-in ones and lose the probe's
      // result too.
      probed_at = it->second->probed_at;
      // If a probe had found 3 slots and the push says 1, the stored 3 and its "user_info" label
      // stay. A push marked "user_override" wins with its own number, though probed_at is still
      // carried over.
      if (it->second->slots_source == "user_info" && a.slots_source != "user_override") {
        slots_source = "user_info";
        max_slots = it->second->max_slots;
      }
    }
    // Zero or a negative number becomes 1, so a stored account has at least one slot.
    if (max_slots <= 0) max_slots = 1;
    ins->Reset();
    // This fills parameters 1 to 9. The other four are bound by number because the tenth may be
    // NULL, so a new column in front of them means renumbering the calls below.
    ins->BindAll(a.id, a.kind, a.name, Blob{*creds}, max_slots, slots_source, a.max_slots_override, a.force_ipv4,
                 a.user_agent);
    if (mirrors) {
      ins->BindBlob(10, *mirrors);
    } else {
      ins->BindNull(10);
    }
    ins->BindInt(11, probed_at);
    ins->BindInt(12, now);
    ins->BindText(13, pushed_by);
    if (auto err = ins->Run()) return err;
  }
  *ins = Stmt();
  // The insert statement is released just before this, so it is no longer open on the connection
  // when the transaction ends.
  return tx->Commit();
}

base::Error Store::SetProbedSlots(const base::Context& ctx, std::string_view id, int64_t slots, int64_t probed_at) {
  auto c = W(ctx);
  if (!c) return c.error();
  // The probed number goes into max_slots in either case, with anything below 1 stored as 1; the
  // CASE protects only the "user_override" label. An id that matches no account changes nothing
  // and still counts as success.
  auto r = (*c)->Exec(
      "UPDATE account SET max_slots = ?, slots_source = CASE WHEN slots_source = 'user_override' "
      "THEN slots_source ELSE 'user_info' END, probed_at = ? WHERE id = ?",
      slots < 1 ? int64_t{1} : slots, probed_at, id);
  return r ? base::Error() : r.error();
}

// Dates an attempt without touching the slot number or its source, so an earlier result stays in
// place.
base::Error Store::MarkProbeAttempt(const base::Context& ctx, std::string_view id, int64_t at) {
  auto c = W(ctx);
  if (!c) return c.error();
  auto r = (*c)->Exec("UPDATE account SET probed_at = ? WHERE id = ?", at, id);
  return r ? base::Error() : r.error();
}

// ---- Channel push

base::Result<ChannelWriter> Store::BeginChannelReplace(const base::Context& ctx) {
  // The connection, the transaction and the statement all move into the returned ChannelWriter.
  // The writer thus stays taken until Commit or Abort gives it back, and the deletion below is
  // undone if the push is aborted.
  auto c = W(ctx);
  if (!c) return base::Fail(c.error());
  auto tx = (*c)->Begin();
  if (!tx) return base::Fail(tx.error());
  // Channels that pending recordings or enabled rules name survive a push
  // that leaves them out, with their old data.
  auto del =
      (*c)->Exec(fmt::format("DELETE FROM channel WHERE stable_key NOT IN "
                             "(SELECT channel_key FROM recording WHERE state IN {}) "
                             "AND stable_key NOT IN "
                             "(SELECT channel_key FROM rule WHERE enabled = 1 AND channel_key <> '')",
                             kActiveStates));
  if (!del) return base::Fail(del.error());
  auto st = (*c)->Prepare(kUpsertChannel);
  if (!st) return base::Fail(st.error());
  return ChannelWriter(std::move(*c), std::move(*tx), std::move(*st));
}

base::Error ChannelWriter::Add(const store::Channel& c) {
  ++count_;
  // After Commit or Abort the statement and the connection are gone, so a late call must stop
  // before it touches them.
  if (!open_) return base::Errorf("channel push already ended");
  stmt_.Reset();
  BindChannel(stmt_, c);
  return stmt_.Run();
}

// The generation and count are written in the same transaction as the channels, so a reader sees
// the new list and its generation together or neither. If the meta row cannot be written, Abort
// rolls back the channels as well.
base::Error ChannelWriter::Commit(std::string_view generation) {
  if (!open_) return base::Errorf("channel push already ended");
  stmt_ = Stmt();
  auto r = lease_->Exec("INSERT OR REPLACE INTO channel_meta(id, generation, pushed_at, count) VALUES(1, ?, ?, ?)",
                        generation, NowUnix(), count_);
  if (!r) {
    Abort();
    return r.error();
  }
  base::Error err = tx_.Commit();
  // The push is over whether or not the commit succeeded, so trying again means a new
  // BeginChannelReplace. The connection is handed back only after the transaction has finished
  // with it.
  open_ = false;
  lease_ = Lease();
  return err;
}

// May be called again, or after Commit, without effect. The order matters: the statement goes
// first, then the rollback, and the connection last, since both others work on it.
void ChannelWriter::Abort() {
  if (!open_) return;
  open_ = false;
  stmt_ = Stmt();
  tx_.Rollback();
  lease_ = Lease();
}

// Writes one row outside a channel push and leaves channel_meta as it is, so the stored generation
// and count do not change.
base::Error Store::UpsertChannel(const base::Context& ctx, const store::Channel& ch) {
  auto c = W(ctx);
  if (!c) return c.error();
  auto st = (*c)->Prepare(kUpsertChannel);
  if (!st) return st.error();
  BindChannel(*st, ch);
  return st->Run();
}

// ---- Channel reads

base::Result<ChannelGeneration> Store::ChannelMeta(const base::Context& ctx) {
  auto c = R(ctx);
  if (!c) return base::Fail(c.error());
  auto st = Query(**c, "SELECT generation, count FROM channel_meta WHERE id = 1");
  if (!st) return base::Fail(st.error());
  auto row = st->Step();
  if (!row) return base::Fail(row.error());
  // Before the first push there is no row; that gives an empty ChannelGeneration and not an error.
  if (!*row) return ChannelGeneration{};
  return ChannelGeneration{st->Text(0), st->Int(1)};
}

base::Result<store::Channel> Store::Channel(const base::Context& ctx, std::string_view stable_key) {
  auto c = R(ctx);
  if (!c) return base::Fail(c.error());
  return detail::QueryOne(
      **c, ErrNotFound(), [](const Stmt& st) { return ReadChannel(st); },
      fmt::format("SELECT {} FROM channel WHERE stable_key = ?", kChannelColumns), stable_key);
}

base::Result<std::vector<store::Channel>> Store::ChannelsByEPG(const base::Context& ctx, std::string_view epg_id) {
  auto c = R(ctx);
  if (!c) return base::Fail(c.error());
  auto st =
      Query(**c, fmt::format("SELECT {} FROM channel WHERE epg_id = ? ORDER BY stable_key", kChannelColumns), epg_id);
  if (!st) return base::Fail(st.error());
  return ReadChannels(*st);
}

// Finds channels of other accounts that share the guide id or contain the base name. base_name is
// compared with name_fold as it comes, so the caller must pass it already folded.
base::Result<std::vector<store::Channel>> Store::FallbackCandidates(const base::Context& ctx,
                                                                    std::string_view exclude_account_id,
                                                                    std::string_view epg_id,
                                                                    std::string_view base_name) {
  // With neither condition the brackets in the query below would be empty, which is not valid SQL.
  if (epg_id.empty() && base_name.empty()) return std::vector<store::Channel>{};
  std::string match;
  if (!epg_id.empty()) match = "epg_id = ?";
  if (!base_name.empty()) match += match.empty() ? "name_fold LIKE ? ESCAPE '\\'" : " OR name_fold LIKE ? ESCAPE '\\'";
  auto c = R(ctx);
  if (!c) return base::Fail(c.error());
  // The brackets around the match are needed: with both conditions it reads "epg_id = ? OR
  // name_fold LIKE ?", and without them the OR would let the excluded account back in.
  auto st = (*c)->Prepare(
      fmt::format("SELECT {} FROM channel WHERE account_id <> ? AND ({}) ORDER BY account_id, stable_key LIMIT 500",
                  kChannelColumns, match));
  if (!st) return base::Fail(st.error());
  // The values are bound under the same tests and in the same order as the clauses were added.
  // With only a base name, its pattern becomes parameter 2.
  int p = 1;
  st->BindText(p++, exclude_account_id);
  if (!epg_id.empty()) st->BindText(p++, epg_id);
  // Escaping makes a % or _ in the name count as a plain character and not as a wildcard.
  if (!base_name.empty()) st->BindText(p++, "%" + EscapeLike(base_name) + "%");
  return ReadChannels(*st);
}

base::Result<std::map<std::string, std::string>> Store::ChannelNames(const base::Context& ctx,
                                                                     std::span<const std::string> stable_keys) {
  std::map<std::string, std::string> out;
  if (stable_keys.empty()) return out;
  auto c = R(ctx);
  if (!c) return base::Fail(c.error());
  // SQLite limits the parameters of one statement, so long lists are split: 900 keys run as 400,
  // 400 and 100. Keys without a channel are simply missing from the result.
  constexpr size_t kChunk = 400;
  for (size_t off = 0; off < stable_keys.size(); off += kChunk) {
    size_t n = std::min(kChunk, stable_keys.size() - off);
    std::string sql = "SELECT stable_key, name FROM channel WHERE stable_key IN (";
    for (size_t i = 0; i < n; ++i) sql += i ? ", ?" : "?";
    sql += ")";
    // Full chunks produce identical SQL text, so the cached statement can serve them again.
    auto st = (*c)->PrepareCached(sql);
    if (!st) return base::Fail(st.error());
    for (size_t i = 0; i < n; ++i) st->BindText(static_cast<int>(i + 1), stable_keys[off + i]);
    if (auto err = ForEachRow(*st, [&](const Stmt& s) { out[s.Text(0)] = s.Text(1); })) return base::Fail(err);
  }
  return out;
}

base::Result<std::vector<store::Channel>> Store::SearchChannels(const base::Context& ctx, std::string_view query,
                                                                int64_t limit) {
  std::string folded = sched::Fold(query);
  // An empty text would turn into the pattern "%%", which matches every name.
  if (folded.empty()) return std::vector<store::Channel>{};
  std::string esc = EscapeLike(folded);
  auto c = R(ctx);
  if (!c) return base::Fail(c.error());
  // Sorts an exact name first, then names that begin with the query, then shorter ones: "sport"
  // gives "sport", "sport 1", "eurosport". The equality test takes the unescaped text, while both
  // LIKE patterns need the escaped one.
  auto st = Query(**c,
                  fmt::format("SELECT {} FROM channel WHERE name_fold LIKE ? ESCAPE '\\' "
                              "ORDER BY name_fold = ? DESC, name_fold LIKE ? ESCAPE '\\' DESC, length(name), name "
                              "LIMIT ?",
                              kChannelColumns),
                  "%" + esc + "%", folded, esc + "%", detail::ClampLimit(limit, 200, 20));
  if (!st) return base::Fail(st.error());
  return ReadChannels(*st);
}

base::Result<StringSet> Store::EPGIDSet(const base::Context& ctx) {
  auto c = R(ctx);
  if (!c) return base::Fail(c.error());
  // Channels without a guide id are left out, so the set never holds an empty string that would
  // match entries lacking an id.
  auto st = Query(**c, "SELECT DISTINCT epg_id FROM channel WHERE epg_id <> ''");
  if (!st) return base::Fail(st.error());
  StringSet out;
  if (auto err = ForEachRow(*st, [&](const Stmt& s) { out.insert(s.Text(0)); })) return base::Fail(err);
  return out;
}

}  // namespace luram::store
