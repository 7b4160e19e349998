// Small helpers shared by the store's operations: preparing a bound query,
// walking its rows, escaping a LIKE pattern.
//
// Thread-safety: used on a connection the caller holds.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/base/error.h"
#include "internal/store/sqlite.h"

namespace luram::store::detail {

// Prepares sql on c and binds args from parameter 1.
template <typename... Args>
base::Result<Stmt> Query(Conn& c, std::string_view sql, const Args&... args) {
  auto st = c.Prepare(sql);
  if (!st) return base::Fail(st.error());
  st->BindAll(args...);
  return st;
}

// Calls f(stmt) for each row; the first step error, or the first error f
// returns (when it returns one), ends the walk.
template <typename F>
base::Error ForEachRow(Stmt& st, F&& f) {
  for (;;) {
    auto more = st.Step();
    if (!more) return more.error();
    if (!*more) return base::Error();
    if constexpr (std::is_same_v<std::invoke_result_t<F&, Stmt&>, base::Error>) {
      if (auto err = f(st)) return err;
    } else {
      f(st);
    }
  }
}

// Runs a query for at most one row and reads that row with read(stmt);
// not_found when there is none.
template <typename Read, typename... Args>
auto QueryOne(Conn& c, const base::Error& not_found, Read read, std::string_view sql, const Args&... args)
    -> base::Result<std::invoke_result_t<Read&, const Stmt&>> {
  auto st = Query(c, sql, args...);
  if (!st) return base::Fail(st.error());
  auto row = st->Step();
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(not_found);
  return read(*st);
}

// The integer in the first column of the first row; 0 when there is no row.
template <typename... Args>
base::Result<int64_t> QueryInt(Conn& c, std::string_view sql, const Args&... args) {
  auto st = Query(c, sql, args...);
  if (!st) return base::Fail(st.error());
  auto row = st->Step();
  if (!row) return base::Fail(row.error());
  return *row ? st->Int(0) : 0;
}

// The text as a LIKE pattern that matches it literally, with "\" as the
// escape character: "\" -> "\\", "%" -> "\%", "_" -> "\_".
inline std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (ch == '\\' || ch == '%' || ch == '_') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

// A search limit: the given one when it lies in 1 to max, else fallback.
inline int64_t ClampLimit(int64_t limit, int64_t max, int64_t fallback) {
  return limit >= 1 && limit <= max ? limit : fallback;
}

}  // namespace luram::store::detail
