// Column tables: one list per wide table says which record field lives in
// which column, and the insert, update and select statements, their
// bindings and the reading of a row are all derived from that list, so the
// three cannot drift apart when a column is added.
//
// Only column names of ours go into the generated SQL; values are bound.
//
// Thread-safety: the tables are constants; the helpers are pure.
#pragma once

#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/store/sqlite.h"

namespace luram::store::detail {

template <typename M>
struct MemberOf;
template <typename C, typename V>
struct MemberOf<V C::*> {
  using Class = C;
  using Value = V;
};

template <typename T>
struct Column {
  const char* name;
  bool updatable;  // rewritten by an update of the row
  void (*bind)(Stmt& st, int param, const T& rec);
  // False when the stored value does not fit the field (NULL, or a text
  // where a number belongs): such a row is refused, not read as zero.
  bool (*read)(const Stmt& st, int col, T& rec);
};

// Whether a column's value reads as an integer (or, with real, a number)
// without loss of meaning. SQLite keeps whatever a raw write put there.
// A value stored as a number is answered from its type alone: rendering
// every number of a long list as text only to parse it back was most of
// the cost of reading the list.
inline bool NumericText(const Stmt& st, int col, bool real) {
  const Stmt::Held held = st.Holds(col);
  if (held == Stmt::Held::kInteger) return true;
  if (held == Stmt::Held::kReal) return real;
  if (held == Stmt::Held::kNull) return false;
  std::string t = st.Text(col);
  const char* b = t.data();
  const char* e = b + t.size();
  if (real) {
    double d;
    auto r = std::from_chars(b, e, d);
    return r.ec == std::errc() && r.ptr == e;
  }
  int64_t i;
  auto r = std::from_chars(b, e, i);
  return r.ec == std::errc() && r.ptr == e;
}

template <auto M>
void BindMember(Stmt& st, int param, const typename MemberOf<decltype(M)>::Class& rec) {
  using V = typename MemberOf<decltype(M)>::Value;
  const V& v = rec.*M;
  if constexpr (std::is_same_v<V, std::string>) {
    st.BindText(param, v);
  } else if constexpr (std::is_same_v<V, bool>) {
    st.BindInt(param, v ? 1 : 0);
  } else if constexpr (std::is_floating_point_v<V>) {
    st.BindReal(param, v);
  } else {
    static_assert(std::is_integral_v<V>);
    st.BindInt(param, static_cast<int64_t>(v));
  }
}

template <auto M>
bool ReadMember(const Stmt& st, int col, typename MemberOf<decltype(M)>::Class& rec) {
  using V = typename MemberOf<decltype(M)>::Value;
  V& v = rec.*M;
  if constexpr (std::is_same_v<V, std::string>) {
    // Assigned in place: a record read again for each row of a list keeps
    // its texts' storage.
    auto text = st.TextView(col);
    if (!text) return false;
    v.assign(*text);
  } else if constexpr (std::is_same_v<V, bool>) {
    const bool ok = NumericText(st, col, false);
    v = st.Int(col) != 0;
    return ok;
  } else if constexpr (std::is_floating_point_v<V>) {
    const bool ok = NumericText(st, col, true);
    v = st.Real(col);
    return ok;
  } else {
    const bool ok = NumericText(st, col, false);
    v = static_cast<V>(st.Int(col));
    return ok;
  }
  return true;
}

// The column for a plain member (text, integer, bool or double).
template <auto M>
constexpr Column<typename MemberOf<decltype(M)>::Class> Col(const char* name, bool updatable = true) {
  return {name, updatable, &BindMember<M>, &ReadMember<M>};
}

// "a, b, c"
template <typename T>
std::string ColumnList(std::span<const Column<T>> cols, std::string_view prefix = "") {
  std::string out;
  for (const auto& c : cols) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += c.name;
  }
  return out;
}

// INSERT INTO table(a, b) VALUES(?, ?)
template <typename T>
std::string InsertSQL(std::string_view verb, std::string_view table, std::span<const Column<T>> cols) {
  std::string out = std::string(verb) + " INTO " + std::string(table) + "(" + ColumnList(cols) + ") VALUES(";
  for (size_t i = 0; i < cols.size(); ++i) out += i ? ", ?" : "?";
  return out + ")";
}

// UPDATE table SET a = ?, b = ? WHERE key = ?  (updatable columns only)
template <typename T>
std::string UpdateSQL(std::string_view table, std::span<const Column<T>> cols, std::string_view key) {
  std::string out = "UPDATE " + std::string(table) + " SET ";
  bool first = true;
  for (const auto& c : cols) {
    if (!c.updatable) continue;
    if (!first) out += ", ";
    first = false;
    out += c.name;
    out += " = ?";
  }
  return out + " WHERE " + std::string(key) + " = ?";
}

// Binds every column from parameter `first`; the next free parameter.
template <typename T>
int BindColumns(Stmt& st, std::span<const Column<T>> cols, const T& rec, int first = 1, bool updatable_only = false) {
  int p = first;
  for (const auto& c : cols) {
    if (updatable_only && !c.updatable) continue;
    c.bind(st, p++, rec);
  }
  return p;
}

// Reads every column of the current row, from result column `first`; the
// first column whose value does not fit fails the row.
template <typename T>
base::Error ReadColumns(const Stmt& st, std::span<const Column<T>> cols, T& rec, int first = 0) {
  int i = first;
  for (const auto& c : cols) {
    if (!c.read(st, i, rec)) return base::Errorf("column {}: unreadable value {}", c.name, base::Quote(st.Text(i)));
    ++i;
  }
  return base::Error();
}

}  // namespace luram::store::detail
