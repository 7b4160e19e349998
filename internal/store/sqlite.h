// A thin layer over the SQLite C API: connections, prepared statements with
// bound parameters only, transactions that roll back unless committed, and
// pools that hand a connection to one caller at a time.
//
// Thread-safety: a Conn is used by one task at a time (the one holding its
// Lease); the only call another task makes on it is the interrupt that a
// cancelled Context triggers. Pool methods may be called from any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

struct sqlite3;
struct sqlite3_stmt;

namespace luram::store {

// Bytes bound as a BLOB (a std::string binds as TEXT).
struct Blob {
  std::string_view bytes;
};

// SQL NULL.
struct Null {};

class Conn;

// A prepared statement. Values are only ever bound, never spliced into SQL.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1.
  void BindInt(int i, int64_t v);
  void BindReal(int i, double v);
  void BindText(int i, std::string_view v);
  void BindBlob(int i, std::string_view bytes);
  void BindNull(int i);

  // Binds every argument in order, from parameter 1.
  template <typename... Args>
  void BindAll(const Args&... args) {
    int i = 1;
    (BindOne(i++, args), ...);
  }

  // Runs one step: true when a row is ready, false when done.
  base::Result<bool> Step();
  // Steps to the end, for statements without rows.
  base::Error Run();
  // Ready for new bindings and another run.
  void Reset();

  // Columns of the current row, numbered from 0.
  int64_t Int(int col) const;
  double Real(int col) const;
  bool Bool(int col) const { return Int(col) != 0; }
  std::string Text(int col) const;
  // The text in the statement's own memory, nullopt for NULL: valid until
  // the next step, reset or read of the column in another form. One call
  // where IsNull and Text are two, for rows read by the thousand.
  std::optional<std::string_view> TextView(int col) const;
  std::string BlobBytes(int col) const;
  bool IsNull(int col) const;
  // What the column holds as stored: asked before the value is read in
  // another form.
  enum class Held { kInteger, kReal, kText, kBlob, kNull };
  Held Holds(int col) const;

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* st, bool cached = false) : conn_(conn), st_(st), cached_(cached) {}
  // Finalizes the statement, or hands a cached one back to its connection.
  void Drop();

  void BindOne(int i, int64_t v) { BindInt(i, v); }
  void BindOne(int i, int v) { BindInt(i, v); }
  void BindOne(int i, bool v) { BindInt(i, v ? 1 : 0); }
  void BindOne(int i, double v) { BindReal(i, v); }
  void BindOne(int i, std::string_view v) { BindText(i, v); }
  void BindOne(int i, const std::string& v) { BindText(i, v); }
  void BindOne(int i, const char* v) { BindText(i, v); }
  void BindOne(int i, Blob v) { BindBlob(i, v.bytes); }
  void BindOne(int i, Null) { BindNull(i); }
  template <typename T>
  void BindOne(int i, const std::optional<T>& v) {
    if (v) {
      BindOne(i, *v);
    } else {
      BindNull(i);
    }
  }
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int> &&
           !std::is_same_v<T, int64_t>) void BindOne(int i, T v) {
    BindInt(i, static_cast<int64_t>(v));
  }

  void Check(int rc);

  Conn* conn_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  bool cached_ = false;
  int bind_rc_ = 0;
};

// Rolls back unless Commit was called.
class Tx {
 public:
  Tx() = default;
  Tx(Tx&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();

  base::Error Commit();
  // Explicit rollback (the destructor does the same).
  void Rollback();

 private:
  friend class Conn;
  explicit Tx(Conn* conn) : conn_(conn) {}
  Conn* conn_ = nullptr;
};

class Conn {
 public:
  // Opens the file with the pragmas run on every new connection; the
  // writer's (read_only false) also get its fixed cache and checkpoint
  // settings.
  static base::Result<std::unique_ptr<Conn>> Open(const std::string& path, bool read_only);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Result<Stmt> Prepare(std::string_view sql);
  // A statement kept prepared on this connection for the next use of the
  // same text, for the queries that every request or poll runs: their
  // parsing cost about as much as reading a few hundred rows. The statement
  // must be destroyed while the connection is leased.
  base::Result<Stmt> PrepareCached(std::string_view sql);

  // Prepares, binds args and runs a statement without rows; the number of
  // rows it changed.
  template <typename... Args>
  base::Result<int64_t> Exec(std::string_view sql, const Args&... args) {
    auto st = Prepare(sql);
    if (!st) return base::Fail(st.error());
    st->BindAll(args...);
    if (auto err = st->Run()) return base::Fail(err);
    return Changes();
  }

  // Runs a script of several statements. For fixed texts only (the schema):
  // nothing can be bound.
  base::Error ExecScript(const std::string& sql);

  // BEGIN IMMEDIATE: the one writer takes the write lock at once.
  base::Result<Tx> Begin();

  // Copies what the log holds back into the database without waiting for
  // readers (those on an older snapshot keep their pages in the log for the
  // next one). For the bulk writers, right after their own commits.
  base::Error CheckpointPassive();

  int64_t Changes() const;
  // Rows changed on this connection since it opened, by every statement.
  int64_t TotalChanges() const;
  int64_t LastInsertRowid() const;

  // Ends a running statement from another task.
  void Interrupt();

  // Closes the connection; the result of sqlite3_close.
  base::Error Close();

  // The error for a failed call: the context's error when an interrupt
  // caused it, else SQLite's message.
  base::Error ErrorFor(int rc) const;

  // The context of the current lease; statements interrupted because it
  // ended report its error.
  void SetContext(const base::Context* ctx) { ctx_ = ctx; }

 private:
  friend class Tx;
  friend class Stmt;
  Conn() = default;
  base::Error ContextErr() const;
  void Release(sqlite3_stmt* st);
  void FinalizeCached();
  struct Cached {
    std::string sql;
    sqlite3_stmt* st = nullptr;
    bool busy = false;
  };
  static constexpr size_t kCachedMax = 16;
  sqlite3* db_ = nullptr;
  const base::Context* ctx_ = nullptr;
  std::vector<Cached> cached_;
};

// SQLite's busy error, to recognise a lock wait that ran out.
bool IsBusy(const base::Error& err);

class Pool;

// A connection lent by a pool; it goes back when the lease ends.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept { *this = std::move(o); }
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  ~Lease();

  Conn* operator->() const { return conn_; }
  Conn& operator*() const { return *conn_; }
  Conn* get() const { return conn_; }

 private:
  friend class Pool;
  void Release();
  std::shared_ptr<Pool> pool_;
  Conn* conn_ = nullptr;
  std::unique_ptr<base::Context> ctx_;
  base::Registration interrupt_;
  int64_t changes_at_lend_ = 0;
};

// Up to `max` connections to one file, opened when first needed.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // A pool given `writes` adds one to it whenever a connection that changed
  // rows during its lease comes back: after the lease's commit (or
  // rollback, which costs a reader a needless fresh read, never a stale
  // one).
  Pool(std::string path, bool read_only, int max, std::atomic<uint64_t>* writes = nullptr);
  ~Pool();

  // Waits for a free connection or opens a new one; the context's error when
  // it ends first, "store closed" after Close.
  base::Result<Lease> Acquire(const base::Context& ctx);

  // Closes the idle connections and every one returned later; the first
  // close error.
  base::Error Close();

 private:
  friend class Lease;
  void Return(Conn* c);

  const std::string path_;
  const bool read_only_;
  const int max_;
  std::atomic<uint64_t>* const writes_;
  base::Queue<Conn*> idle_;
  base::Signal slot_freed_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> all_;
  int opening_ = 0;  // connections being opened outside mu_
  bool closed_ = false;
};

}  // namespace luram::store
