// Guide sources and programmes.
#include <atomic>
#include <optional>
#include <set>
#include <unordered_map>

#include <openssl/evp.h>

#include "internal/sched/sched.h"
#include "internal/store/conns.h"
#include "internal/store/query.h"
#include "internal/store/store.h"

namespace luram::store {

using detail::EscapeLike;
using detail::ForEachRow;
using detail::Query;

namespace {

constexpr std::string_view kProgrammeColumns =
    "epg_id, start, stop, title, sub_title, episode_num, series_key, category, icon_url, descr, source_id";

Programme ReadProgramme(const Stmt& st) {
  Programme p;
  p.epg_id = st.Text(0);
  p.start = st.Int(1);
  p.stop = st.Int(2);
  p.title = st.Text(3);
  p.sub_title = st.Text(4);
  p.episode_num = st.Text(5);
  p.series_key = st.Text(6);
  p.category = st.Text(7);
  p.icon_url = st.Text(8);
  p.descr = st.Text(9);
  p.source_id = st.Text(10);
  return p;
}

base::Result<std::vector<Programme>> ReadProgrammes(Stmt& st) {
  std::vector<Programme> out;
  if (auto err = ForEachRow(st, [&](const Stmt& s) { out.push_back(ReadProgramme(s)); })) return base::Fail(err);
  return out;
}

// The programmes a read-pool query selects; `rest` is the fixed text after
// "FROM programme", with the values bound in order.
template <typename... Args>
base::Result<std::vector<Programme>> SelectProgrammes(Store& s, const base::Context& ctx, std::string_view rest,
                                                      const Args&... args) {
  auto c = detail::Conns::R(s, ctx);
  if (!c) return base::Fail(c.error());
  auto st = Query(**c, fmt::format("SELECT {} FROM programme {}", kProgrammeColumns, rest), args...);
  if (!st) return base::Fail(st.error());
  return ReadProgrammes(*st);
}

// The first 8 bytes of the URL's SHA-256 in lower-case hex: tells whether a
// pushed source still points where its fetch state was learnt.
std::string URLHash(std::string_view url) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(url.data(), url.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

// Generations only ever grow within the process, even when the clock stands
// still or steps back between two fetches: a fetch that reused the previous
// generation would keep the rows the feed dropped.
int64_t NextGeneration() {
  static std::atomic<int64_t> last{0};
  int64_t want = base::UnixNanos(Now());
  int64_t prev = last.load();
  for (;;) {
    int64_t gen = want > prev ? want : prev + 1;
    if (last.compare_exchange_weak(prev, gen)) return gen;
  }
}

}  // namespace

// ---- Sources

base::Result<std::vector<EPGSource>> Store::EPGSources(const base::Context& ctx) {
  auto c = W(ctx);
  if (!c) return base::Fail(c.error());
  auto st = Query(**c,
                  "SELECT id, url_enc, priority, last_fetch, last_ok, next_allowed, etag, last_modified, last_error, "
                  "programmes, url_hash FROM epg_source ORDER BY priority, id");
  if (!st) return base::Fail(st.error());
  std::vector<EPGSource> out;
  auto err = ForEachRow(*st, [&](const Stmt& s) {
    EPGSource src;
    src.id = s.Text(0);
    // A URL that does not open reads as "": its fetches then fail visibly.
    if (auto url = sealer().Open(s.BlobBytes(1))) {
      src.url = std::move(*url);
    } else {
      src.sealed_lost = true;
    }
    src.priority = s.Int(2);
    src.last_fetch = s.Int(3);
    src.last_ok = s.Int(4);
    src.next_allowed = s.Int(5);
    src.etag = s.Text(6);
    src.last_modified = s.Text(7);
    src.last_error = s.Text(8);
    src.programmes = s.Int(9);
    src.url_hash = s.Text(10);
    out.push_back(std::move(src));
  });
  if (err) return base::Fail(err);
  return out;
}

base::Error Store::ReplaceEPGSources(const base::Context& ctx, const std::vector<EPGSource>& sources) {
  // EPGSources takes the writer itself, so it runs before the transaction.
  auto current_list = EPGSources(ctx);
  if (!current_list) return current_list.error();
  std::unordered_map<std::string, const EPGSource*> current;
  for (const auto& src : *current_list) current[src.id] = &src;

  auto c = W(ctx);
  if (!c) return c.error();
  auto tx = (*c)->Begin();
  if (!tx) return tx.error();
  if (auto r = (*c)->Exec("DELETE FROM epg_source"); !r) return r.error();
  auto ins = (*c)->Prepare(
      "INSERT INTO epg_source(id, url_enc, priority, last_fetch, last_ok, next_allowed, etag, last_modified, "
      "last_error, programmes, url_hash) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!ins) return ins.error();
  StringSet pushed;
  for (const auto& in : sources) {
    pushed.insert(in.id);
    auto sealed = sealer().Seal(in.url);
    if (!sealed) return sealed.error();
    EPGSource row;
    row.url_hash = URLHash(in.url);
    // A new or changed URL starts with an empty fetch state, so the next
    // pass fetches it.
    if (auto it = current.find(in.id); it != current.end() && it->second->url_hash == row.url_hash) {
      row = *it->second;
    }
    ins->Reset();
    ins->BindAll(in.id, Blob{*sealed}, in.priority, row.last_fetch, row.last_ok, row.next_allowed, row.etag,
                 row.last_modified, row.last_error, row.programmes, row.url_hash);
    if (auto err = ins->Run()) return err;
  }
  *ins = Stmt();
  for (const auto& src : *current_list) {
    if (pushed.count(src.id)) continue;
    if (auto r = (*c)->Exec("DELETE FROM programme WHERE source_id = ?", src.id); !r) return r.error();
  }
  return tx->Commit();
}

base::Error Store::SaveEPGFetchState(const base::Context& ctx, const EPGSource& src) {
  auto c = W(ctx);
  if (!c) return c.error();
  auto r = (*c)->Exec(
      "UPDATE epg_source SET last_fetch = ?, last_ok = ?, next_allowed = ?, etag = ?, last_modified = ?, "
      "last_error = ?, programmes = ? WHERE id = ?",
      src.last_fetch, src.last_ok, src.next_allowed, src.etag, src.last_modified, src.last_error, src.programmes,
      src.id);
  return r ? base::Error() : r.error();
}

// ---- Writing programmes

ProgrammeWriter Store::BeginProgrammes(const base::Context& ctx, std::string_view source_id, StringSet blocked) {
  return ProgrammeWriter(this, ctx, std::string(source_id), std::move(blocked), NextGeneration());
}

base::Error ProgrammeWriter::Add(Programme p) {
  if (blocked_.count(p.epg_id)) return base::Error();
  p.source_id = source_id_;
  batch_.push_back(std::move(p));
  if (batch_.size() >= kProgrammeBatch) return Flush();
  return base::Error();
}

base::Error ProgrammeWriter::Flush() {
  if (batch_.empty()) return base::Error();
  auto c = s_->W(ctx_);
  if (!c) return c.error();
  auto tx = (*c)->Begin();
  if (!tx) return tx.error();
  // A programme the feed still carries with the same series key and source
  // is updated in place: only its table row is rewritten, the four indexes
  // stay untouched (the common case of a refetch). Any other row is
  // inserted, or replaces the old one whole.
  auto st = (*c)->Prepare(
      "INSERT INTO programme(epg_id, start, stop, title, sub_title, episode_num, series_key, category, "
      "icon_url, descr, source_id, fetch_gen) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(epg_id, start) DO UPDATE SET stop = excluded.stop, title = excluded.title, "
      "sub_title = excluded.sub_title, episode_num = excluded.episode_num, category = excluded.category, "
      "icon_url = excluded.icon_url, descr = excluded.descr, fetch_gen = excluded.fetch_gen "
      "WHERE programme.series_key = excluded.series_key AND programme.source_id = excluded.source_id");
  if (!st) return st.error();
  std::optional<Stmt> replace;
  for (const auto& p : batch_) {
    st->Reset();
    st->BindAll(p.epg_id, p.start, p.stop, p.title, p.sub_title, p.episode_num, p.series_key, p.category, p.icon_url,
                p.descr, p.source_id, gen_);
    // The batch and the total stay as they were: the transaction rolls back.
    if (auto err = st->Run()) return err;
    if ((*c)->Changes() > 0) continue;
    if (!replace) {
      auto r = (*c)->Prepare(
          "INSERT OR REPLACE INTO programme(epg_id, start, stop, title, sub_title, episode_num, series_key, "
          "category, icon_url, descr, source_id, fetch_gen) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      if (!r) return r.error();
      replace = std::move(*r);
    }
    replace->Reset();
    replace->BindAll(p.epg_id, p.start, p.stop, p.title, p.sub_title, p.episode_num, p.series_key, p.category,
                     p.icon_url, p.descr, p.source_id, gen_);
    if (auto err = replace->Run()) return err;
  }
  replace.reset();
  *st = Stmt();
  if (auto err = tx->Commit()) return err;
  total_ += static_cast<int64_t>(batch_.size());
  batch_.clear();
  // The batch's own pages go back now, while the fetch still holds the
  // connection, so a later small write never finds a log to copy that a
  // guide filled.
  return (*c)->CheckpointPassive();
}

base::Result<int64_t> ProgrammeWriter::Finish(const std::vector<std::string>& lower_source_ids) {
  if (auto err = Flush()) return base::Fail(err);
  auto c = s_->W(ctx_);
  if (!c) return base::Fail(c.error());
  // Only now, with the new rows in place, do the old ones go.
  if (auto r = (*c)->Exec("DELETE FROM programme WHERE source_id = ? AND fetch_gen <> ?", source_id_, gen_); !r) {
    return base::Fail(r.error());
  }
  for (const auto& lower : lower_source_ids) {
    auto r = (*c)->Exec(
        "DELETE FROM programme WHERE source_id = ? AND epg_id IN "
        "(SELECT DISTINCT epg_id FROM programme WHERE source_id = ?)",
        lower, source_id_);
    if (!r) return base::Fail(r.error());
  }
  if (auto err = (*c)->CheckpointPassive()) return base::Fail(err);
  return total_;
}

base::Error Store::PruneProgrammes(const base::Context& ctx, int64_t stop_before, int64_t start_after) {
  auto c = W(ctx);
  if (!c) return c.error();
  auto r = (*c)->Exec("DELETE FROM programme WHERE stop < ? OR start > ?", stop_before, start_after);
  return r ? base::Error() : r.error();
}

// ---- Reading programmes

base::Result<StringSet> Store::EPGIDsOfSources(const base::Context& ctx, std::span<const std::string> source_ids) {
  StringSet out;
  if (source_ids.empty()) return out;
  auto c = R(ctx);
  if (!c) return base::Fail(c.error());
  auto st = (*c)->Prepare("SELECT DISTINCT epg_id FROM programme WHERE source_id = ?");
  if (!st) return base::Fail(st.error());
  for (const auto& id : source_ids) {
    st->Reset();
    st->BindText(1, id);
    if (auto err = ForEachRow(*st, [&](const Stmt& s) { out.insert(s.Text(0)); })) return base::Fail(err);
  }
  return out;
}

base::Result<std::vector<Programme>> Store::ProgrammesFor(const base::Context& ctx, std::string_view epg_id,
                                                          int64_t from, int64_t to) {
  return SelectProgrammes(*this, ctx, "WHERE epg_id = ? AND stop > ? AND start < ? ORDER BY start", epg_id, from, to);
}

base::Result<std::vector<Programme>> Store::ProgrammesOverlapping(const base::Context& ctx, int64_t from, int64_t to) {
  // The lower bound on start lets the start index do the work; a programme
  // longer than 12 hours that began earlier than that is missed.
  return SelectProgrammes(*this, ctx, "WHERE start >= ? AND start < ? AND stop > ? ORDER BY start, epg_id LIMIT 20000",
                          from - 43200, to, from);
}

base::Result<std::vector<Programme>> Store::ProgrammesBySeries(const base::Context& ctx, std::string_view series_key,
                                                               int64_t from, int64_t to) {
  return SelectProgrammes(*this, ctx, "WHERE series_key = ? AND start >= ? AND start < ? ORDER BY start, epg_id",
                          series_key, from, to);
}

base::Result<Programme> Store::ProgrammeAt(const base::Context& ctx, std::string_view epg_id, int64_t start) {
  auto c = R(ctx);
  if (!c) return base::Fail(c.error());
  return detail::QueryOne(**c, ErrNotFound(), ReadProgramme,
                          fmt::format("SELECT {} FROM programme WHERE epg_id = ? AND start = ?", kProgrammeColumns),
                          epg_id, start);
}

int64_t Store::ProgrammeCount(const base::Context& ctx) {
  auto c = R(ctx);
  if (!c) return 0;
  return detail::QueryInt(**c, "SELECT count(*) FROM programme").value_or(0);
}

base::Result<std::vector<ProgrammeHit>> Store::SearchProgrammes(const base::Context& ctx, std::string_view query,
                                                                int64_t from, int64_t to, int64_t limit) {
  std::string folded = sched::Fold(query);
  if (folded.empty()) return std::vector<ProgrammeHit>{};
  std::string esc = EscapeLike(folded);
  int64_t n = detail::ClampLimit(limit, 200, 60);
  auto c = R(ctx);
  if (!c) return base::Fail(c.error());
  // Several channels may carry one guide id; the ordering puts each
  // programme's best channel first and the loop below keeps only that one.
  auto st = Query(**c,
                  "SELECT p.epg_id, p.start, p.stop, p.title, p.sub_title, p.episode_num, p.category, p.icon_url, "
                  "c.stable_key, c.account_id, c.name, c.logo_url, c.category, c.epg_id "
                  "FROM programme p JOIN channel c ON c.epg_id = p.epg_id "
                  "WHERE p.series_key LIKE ? ESCAPE '\\' AND p.stop > ? AND p.start < ? "
                  "ORDER BY p.series_key = ? DESC, p.series_key LIKE ? ESCAPE '\\' DESC, p.start, p.epg_id, "
                  "c.favorite DESC, length(c.name), c.name LIMIT ?",
                  "%" + esc + "%", from, to, folded, esc + "%", n * 8);
  if (!st) return base::Fail(st.error());
  std::vector<ProgrammeHit> out;
  std::set<std::pair<std::string, int64_t>> seen;
  auto err = ForEachRow(*st, [&](const Stmt& s) {
    if (static_cast<int64_t>(out.size()) >= n) return;
    if (!seen.emplace(s.Text(0), s.Int(1)).second) return;
    ProgrammeHit h;
    h.programme.epg_id = s.Text(0);
    h.programme.start = s.Int(1);
    h.programme.stop = s.Int(2);
    h.programme.title = s.Text(3);
    h.programme.sub_title = s.Text(4);
    h.programme.episode_num = s.Text(5);
    h.programme.category = s.Text(6);
    h.programme.icon_url = s.Text(7);
    h.channel.stable_key = s.Text(8);
    h.channel.account_id = s.Text(9);
    h.channel.name = s.Text(10);
    h.channel.logo_url = s.Text(11);
    h.channel.category = s.Text(12);
    h.channel.epg_id = s.Text(13);
    out.push_back(std::move(h));
  });
  if (err) return base::Fail(err);
  return out;
}

}  // namespace luram::store
