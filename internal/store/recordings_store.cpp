// Recordings, their part files (segments) and recording rules.
#include <array>

#include <fmt/format.h>

#include "internal/store/columns.h"
#include "internal/store/query.h"
#include "internal/store/records_json.h"
#include "internal/store/store.h"

namespace luram::store {

using detail::Col;
using detail::Column;
using detail::ForEachRow;
using detail::Query;

namespace {

// Incidents are the one field stored as JSON text in a single column, so the column table pairs
// this function with ReadIncidents by hand instead of using Col. The two must agree on the format.
void BindIncidents(Stmt& st, int param, const Recording& r) { st.BindText(param, IncidentsJSON(r.incidents)); }
// Incidents that do not decode read as none: the row stays readable.
bool ReadIncidents(const Stmt& st, int col, Recording& r) {
  // A NULL column is taken as empty text, so it goes down the same path as text that does not
  // decode.
  r.incidents = ParseIncidents(st.TextView(col).value_or(std::string_view()));
  return true;
}

// Passed as a column's second argument. The flag must reach both the UPDATE text and the binding
// of its values, or the placeholders and the bound values would no longer line up.
constexpr bool kKept = false;  // not rewritten by UpdateRecording

// The recording table in column order: the one place that pairs fields and
// columns for insert, update and read.
const std::array<Column<Recording>, 31> kRecordingColumns = {{
    Col<&Recording::id>("id", kKept),
    Col<&Recording::profile_id>("profile_id", kKept),
    Col<&Recording::rule_id>("rule_id"),
    Col<&Recording::channel_key>("channel_key"),
    Col<&Recording::account_id>("account_id"),
    Col<&Recording::epg_id>("epg_id"),
    Col<&Recording::prog_start>("prog_start"),
    Col<&Recording::prog_stop>("prog_stop"),
    Col<&Recording::title>("title"),
    Col<&Recording::sub_title>("sub_title"),
    Col<&Recording::episode_num>("episode_num"),
    Col<&Recording::series_key>("series_key"),
    Col<&Recording::icon_url>("icon_url"),
    Col<&Recording::sport_event_id>("sport_event_id", kKept),
    Col<&Recording::pad_before_s>("pad_before_s"),
    Col<&Recording::pad_after_s>("pad_after_s"),
    Col<&Recording::start_at>("start_at"),
    Col<&Recording::end_at>("end_at"),
    Col<&Recording::follow_epg>("follow_epg"),
    Col<&Recording::state>("state"),
    Col<&Recording::priority>("priority"),
    Col<&Recording::file_rel>("file_rel"),
    Col<&Recording::bytes>("bytes"),
    Col<&Recording::duration_s>("duration_s"),
    Column<Recording>{"incidents", true, &BindIncidents, &ReadIncidents},
    Col<&Recording::soon_notified>("soon_notified"),
    Col<&Recording::started_at>("started_at"),
    Col<&Recording::watched_at>("watched_at"),
    Col<&Recording::created_by>("created_by", kKept),
    Col<&Recording::created_at>("created_at", kKept),
    Col<&Recording::updated_at>("updated_at"),
}};

// The order here fixes the placeholders of the insert and the column positions of the read. No
// column is marked as kept, because the segment updates below spell out their own SQL instead of
// deriving it from this table.
const std::array<Column<Segment>, 7> kSegmentColumns = {{
    Col<&Segment::recording_id>("recording_id"),
    Col<&Segment::seq>("seq"),
    Col<&Segment::file_rel>("file_rel"),
    Col<&Segment::bytes>("bytes"),
    Col<&Segment::started_at>("started_at"),
    Col<&Segment::ended_at>("ended_at"),
    Col<&Segment::closed>("closed"),
}};

// Used for insert and read only; no statement here rewrites a rule, so no column carries the kept
// flag.
const std::array<Column<Rule>, 18> kRuleColumns = {{
    Col<&Rule::id>("id"),
    Col<&Rule::profile_id>("profile_id"),
    Col<&Rule::kind>("kind"),
    Col<&Rule::series_key>("series_key"),
    Col<&Rule::title>("title"),
    Col<&Rule::channel_key>("channel_key"),
    Col<&Rule::new_only>("new_only"),
    Col<&Rule::keep_last>("keep_last"),
    Col<&Rule::team_id>("team_id"),
    Col<&Rule::team_name>("team_name"),
    Col<&Rule::sport>("sport"),
    Col<&Rule::league_id>("league_id"),
    Col<&Rule::country>("country"),
    Col<&Rule::pad_before_s>("pad_before_s"),
    Col<&Rule::pad_after_s>("pad_after_s"),
    Col<&Rule::created_by>("created_by"),
    Col<&Rule::created_at>("created_at"),
    Col<&Rule::enabled>("enabled"),
}};

// Turns a table of any length into the one span type the column helpers take. Template deduction
// does not look through the conversion from array to span, so passing the array itself to ReadAll
// would not compile. The span only points at the array, which is fine for these tables as they
// live as long as the program.
template <typename T, size_t N>
std::span<const Column<T>> Span(const std::array<Column<T>, N>& a) {
  return std::span<const Column<T>>(a.data(), a.size());
}

// Built on the first call and then shared. Callers that need a WHERE clause append to a copy, so
// the shared text stays as it is.
const std::string& RecordingSelect() {
  static const std::string sql = "SELECT " + detail::ColumnList(Span(kRecordingColumns)) + " FROM recording";
  return sql;
}

// Every row, or the first error (a step's, or a row that does not read)
// and no partial list.
template <typename T>
base::Result<std::vector<T>> ReadAll(Stmt& st, std::span<const Column<T>> cols) {
  std::vector<T> out;
  // The lambda returns base::Error on both paths, and that return type is what makes ForEachRow
  // check the result and stop at a row that does not read.
  auto err = ForEachRow(st, [&](const Stmt& s) {
    // A fresh record for each row, since the previous one has been moved into the list.
    T rec;
    if (auto bad = detail::ReadColumns(s, cols, rec)) return bad;
    out.push_back(std::move(rec));
    return base::Error();
  });
  if (err) return base::Fail(err);
  return out;
}

// The filtered recordings, ordered, as a bound statement on c; with the
// channel's name joined as one more column after the table's.
base::Result<Stmt> SelectRecordings(Conn& c, const RecordingFilter& f, bool with_channel_name) {
  // Only fixed fragments and placeholders go into the text; every value is
  // bound below in the same order.
  const std::string_view t = with_channel_name ? "r." : "";
  // Each condition added here has a matching bind further down, under the same test and in the
  // same order. A new filter must be added in both places, or later values land on the wrong
  // placeholder.
  std::vector<std::string> conds;
  if (!f.states.empty()) {
    // One placeholder per state: two states give "state IN (?, ?)", or "r.state IN (?, ?)" with
    // the join. An empty list adds no condition, so it means any state rather than none.
    std::string in = fmt::format("{}state IN (", t);
    for (size_t i = 0; i < f.states.size(); ++i) in += i ? ", ?" : "?";
    conds.push_back(in + ")");
  }
  if (!f.profile_id.empty()) conds.push_back(fmt::format("{}profile_id = ?", t));
  // Zero or a negative time means no bound; a row exactly at the given time is included.
  if (f.updated_since > 0) conds.push_back(fmt::format("{}updated_at >= ?", t));
  if (f.ended_since > 0) conds.push_back(fmt::format("{}end_at >= ?", t));
  if (!f.account_id.empty()) conds.push_back(fmt::format("{}account_id = ?", t));
  if (!f.rule_id.empty()) conds.push_back(fmt::format("{}rule_id = ?", t));
  if (!f.series_key.empty()) conds.push_back(fmt::format("{}series_key = ?", t));
  // The name comes with its row, in the same walk, instead of a second
  // query over every channel key of a library.
  std::string sql = with_channel_name ? "SELECT " + detail::ColumnList(Span(kRecordingColumns), "r.") +
                                            ", c.name FROM recording r LEFT JOIN channel c ON c.stable_key = "
                                            "r.channel_key"
                                      : RecordingSelect();
  // Only the first condition gets WHERE: a profile and a rule give " WHERE profile_id = ? AND
  // rule_id = ?", and no filter at all leaves the whole table.
  for (size_t i = 0; i < conds.size(); ++i) sql += (i ? " AND " : " WHERE ") + conds[i];
  // The prefix is needed here too: under the join, a bare name that both tables had would be
  // ambiguous.
  sql += fmt::format(" ORDER BY {0}start_at, {0}created_at", t);
  if (f.limit > 0) sql += " LIMIT ?";

  // The text depends on which filters are set and on the number of states, not on their values, so
  // calls of the same shape ask for the same statement.
  auto st = c.PrepareCached(sql);
  if (!st) return base::Fail(st.error());
  // Counts placeholders from 1. Two states, a profile and a limit take 1 and 2, then 3, then 4.
  int p = 1;
  for (const auto& s : f.states) st->BindText(p++, s);
  if (!f.profile_id.empty()) st->BindText(p++, f.profile_id);
  if (f.updated_since > 0) st->BindInt(p++, f.updated_since);
  if (f.ended_since > 0) st->BindInt(p++, f.ended_since);
  if (!f.account_id.empty()) st->BindText(p++, f.account_id);
  if (!f.rule_id.empty()) st->BindText(p++, f.rule_id);
  if (!f.series_key.empty()) st->BindText(p++, f.series_key);
  if (f.limit > 0) st->BindInt(p++, f.limit);
  return st;
}

}  // namespace

// ---- Recordings

base::Error Store::InsertRecording(const base::Context& ctx, store::Recording& r) {
  auto c = W(ctx);
  if (!c) return c.error();
  static const std::string sql = detail::InsertSQL("INSERT", "recording", Span(kRecordingColumns));
  auto st = (*c)->Prepare(sql);
  if (!st) return st.error();
  // Read once, so that a new row without a creation time gets the same value in created_at and
  // updated_at.
  int64_t now = NowUnix();
  if (r.id.empty()) r.id = NewID();
  if (r.created_at == 0) r.created_at = now;
  r.updated_at = now;
  // Must come after the id and times are filled in, since it binds what the record holds now. The
  // caller's record keeps those values even if the insert then fails.
  detail::BindColumns(*st, Span(kRecordingColumns), r);
  return st->Run();
}

base::Error Store::UpdateRecording(const base::Context& ctx, store::Recording& r) {
  auto c = W(ctx);
  if (!c) return c.error();
  static const std::string sql = detail::UpdateSQL("recording", Span(kRecordingColumns), "id");
  auto st = (*c)->Prepare(sql);
  if (!st) return st.error();
  r.updated_at = NowUnix();
  // Binds only the columns that the SET list names and returns the next free parameter, which is
  // the id in the WHERE clause. With 5 of the 31 columns kept, the values take 1 to 26 and the id
  // takes 27.
  int next = detail::BindColumns(*st, Span(kRecordingColumns), r, 1, /*updatable_only=*/true);
  st->BindText(next, r.id);
  return st->Run();
}

base::Result<store::Recording> Store::Recording(const base::Context& ctx, std::string_view id) {
  auto c = W(ctx);
  if (!c) return base::Fail(c.error());
  auto st = Query(**c, RecordingSelect() + " WHERE id = ?", id);
  if (!st) return base::Fail(st.error());
  // Three outcomes to keep apart: a failed step, a step that finds no row, and a row to read.
  auto row = st->Step();
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(ErrNotFound());
  store::Recording r;
  if (auto err = detail::ReadColumns(*st, Span(kRecordingColumns), r)) return base::Fail(err);
  return r;
}

base::Result<std::vector<store::Recording>> Store::ListRecordings(const base::Context& ctx, const RecordingFilter& f) {
  auto c = W(ctx);
  if (!c) return base::Fail(c.error());
  auto st = SelectRecordings(**c, f, /*with_channel_name=*/false);
  if (!st) return base::Fail(st.error());
  return ReadAll(*st, Span(kRecordingColumns));
}

base::Error Store::EachCommittedRecording(const base::Context& ctx, const RecordingFilter& f,
                                          const RecordingVisitor& fn) {
  auto c = R(ctx);
  if (!c) return c.error();
  auto st = SelectRecordings(**c, f, /*with_channel_name=*/true);
  if (!st) return st.error();
  // Result columns count from 0, so the table's 31 columns are 0 to 30 and the joined name is 31.
  // It follows the table's size when a column is added.
  constexpr int kName = static_cast<int>(kRecordingColumns.size());
  // Reused for every row; ReadIncidents replaces the whole list, so incidents of one row do not
  // carry over to the next.
  store::Recording row;
  return ForEachRow(*st, [&](const Stmt& s) {
    if (auto bad = detail::ReadColumns(s, Span(kRecordingColumns), row)) return bad;
    // The LEFT JOIN keeps a recording whose channel is not stored and gives NULL for the name,
    // which becomes the empty view.
    fn(row, s.TextView(kName).value_or(std::string_view()));
    return base::Error();
  });
}

base::Error Store::DeleteRecording(const base::Context& ctx, std::string_view id) {
  auto c = W(ctx);
  if (!c) return c.error();
  // Declared after the connection handle, so on every return the transaction ends before the
  // writer is given up. An id that matches nothing deletes no rows and still commits without an
  // error.
  auto tx = (*c)->Begin();
  if (!tx) return tx.error();
  if (auto r = (*c)->Exec("DELETE FROM segment WHERE recording_id = ?", id); !r) return r.error();
  if (auto r = (*c)->Exec("DELETE FROM recording WHERE id = ?", id); !r) return r.error();
  return tx->Commit();
}

int64_t Store::RecordingsBytes(const base::Context& ctx) {
  auto c = R(ctx);
  if (!c) return 0;
  // SUM over an empty table is NULL in SQL, which COALESCE turns into 0; value_or covers a query
  // that fails.
  return detail::QueryInt(**c, "SELECT COALESCE(SUM(bytes), 0) FROM recording").value_or(0);
}

// ---- Segments

base::Error Store::InsertSegment(const base::Context& ctx, const Segment& seg) {
  auto c = W(ctx);
  if (!c) return c.error();
  static const std::string sql = detail::InsertSQL("INSERT", "segment", Span(kSegmentColumns));
  auto st = (*c)->Prepare(sql);
  if (!st) return st.error();
  // Nothing is stamped here, unlike for recordings and rules: the number, path and times are
  // stored as the caller set them.
  detail::BindColumns(*st, Span(kSegmentColumns), seg);
  return st->Run();
}

base::Error Store::UpdateSegment(const base::Context& ctx, const Segment& seg) {
  auto c = W(ctx);
  if (!c) return c.error();
  // The arguments follow the placeholders, with the two key values last. The row count is dropped,
  // so a part that is not stored is no error.
  auto r = (*c)->Exec("UPDATE segment SET bytes = ?, ended_at = ?, closed = ? WHERE recording_id = ? AND seq = ?",
                      seg.bytes, seg.ended_at, seg.closed, seg.recording_id, seg.seq);
  return r ? base::Error() : r.error();
}

base::Error Store::RepointSegments(const base::Context& ctx, std::string_view recording_id, std::string_view file_rel,
                                   const std::map<int64_t, std::string>& paths) {
  auto c = W(ctx);
  if (!c) return c.error();
  // The mover deletes the old files once this returns: the commit must be
  // on the disk by then, not only in the log's cache.
  if (auto r = (*c)->Exec("PRAGMA synchronous=FULL"); !r) return r.error();
  // Restores the setting on every way out. It is declared before the transaction and so destroyed
  // after it, which matters because SQLite does not allow this setting to change inside a
  // transaction. The connection handle is declared earlier still, so the writer is still held when
  // this runs.
  struct Normal {
    Conn* c;
    ~Normal() { (void)c->Exec("PRAGMA synchronous=NORMAL"); }
  } normal{&**c};
  auto tx = (*c)->Begin();
  if (!tx) return tx.error();
  auto st = (*c)->Prepare("UPDATE segment SET file_rel = ? WHERE recording_id = ? AND seq = ?");
  if (!st) return st.error();
  for (const auto& [seq, path] : paths) {
    // SQLite refuses new values on a statement that has been stepped and not reset, and this one
    // is reused for each part.
    st->Reset();
    st->BindAll(path, recording_id, seq);
    if (auto err = st->Run()) return err;
  }
  *st = Stmt();
  // Runs even when the map is empty, so the recording's own path can change alone.
  auto r =
      (*c)->Exec("UPDATE recording SET file_rel = ?, updated_at = ? WHERE id = ?", file_rel, NowUnix(), recording_id);
  if (!r) return r.error();
  return tx->Commit();
}

base::Result<std::vector<Segment>> Store::Segments(const base::Context& ctx, std::string_view recording_id) {
  auto c = W(ctx);
  if (!c) return base::Fail(c.error());
  // A recording without parts, or an unknown id, gives an empty list, not ErrNotFound.
  auto st = Query(
      **c, "SELECT " + detail::ColumnList(Span(kSegmentColumns)) + " FROM segment WHERE recording_id = ? ORDER BY seq",
      recording_id);
  if (!st) return base::Fail(st.error());
  return ReadAll(*st, Span(kSegmentColumns));
}

// ---- Rules

base::Error Store::InsertRule(const base::Context& ctx, Rule& r) {
  auto c = W(ctx);
  if (!c) return c.error();
  static const std::string sql = detail::InsertSQL("INSERT", "rule", Span(kRuleColumns));
  auto st = (*c)->Prepare(sql);
  if (!st) return st.error();
  if (r.id.empty()) r.id = NewID();
  if (r.created_at == 0) r.created_at = NowUnix();
  // Binds after the id and creation time are filled in, so the row and the caller's record agree.
  detail::BindColumns(*st, Span(kRuleColumns), r);
  return st->Run();
}

base::Result<std::vector<Rule>> Store::Rules(const base::Context& ctx) {
  auto c = W(ctx);
  if (!c) return base::Fail(c.error());
  auto st = Query(**c, "SELECT " + detail::ColumnList(Span(kRuleColumns)) + " FROM rule ORDER BY created_at");
  if (!st) return base::Fail(st.error());
  return ReadAll(*st, Span(kRuleColumns));
}

base::Result<bool> Store::DeleteRule(const base::Context& ctx, std::string_view id) {
  auto c = W(ctx);
  if (!c) return base::Fail(c.error());
  // Only the rule row goes; recordings made from it keep its id in rule_id. An unknown id gives
  // false rather than an error.
  auto n = (*c)->Exec("DELETE FROM rule WHERE id = ?", id);
  if (!n) return base::Fail(n.error());
  return *n > 0;
}

}  // namespace luram::store
