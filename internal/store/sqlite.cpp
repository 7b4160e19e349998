#include "internal/store/sqlite.h"

#include <sqlite3.h>

#include <algorithm>

#include "internal/base/syserr.h"

namespace luram::store {

namespace {

struct SqliteError {
  int code;
  std::string message;
  std::string Message() const { return message; }
};

base::Error ErrorOf(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  std::string text = msg ? msg : sqlite3_errstr(rc);
  // "unable to open database file" alone hides whether the file is
  // missing, forbidden or on a full disk.
  if (db && ((rc & 0xff) == SQLITE_CANTOPEN || (rc & 0xff) == SQLITE_IOERR)) {
    if (int e = sqlite3_system_errno(db); e != 0) text += " (" + base::ErrnoText(e) + ")";
  }
  return base::Make(SqliteError{rc & 0xff, std::move(text)});
}

}  // namespace

bool IsBusy(const base::Error& err) {
  const SqliteError* e = base::As<SqliteError>(err);
  return e && (e->code == SQLITE_BUSY || e->code == SQLITE_LOCKED);
}

// ---- Stmt

Stmt::Stmt(Stmt&& o) noexcept : conn_(o.conn_), st_(o.st_), cached_(o.cached_), bind_rc_(o.bind_rc_) {
  o.st_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Drop();
    conn_ = o.conn_;
    st_ = o.st_;
    cached_ = o.cached_;
    bind_rc_ = o.bind_rc_;
    o.st_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { Drop(); }

void Stmt::Drop() {
  if (!st_) return;
  if (cached_) {
    conn_->Release(st_);
  } else {
    sqlite3_finalize(st_);
  }
  st_ = nullptr;
}

void Stmt::Check(int rc) {
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

void Stmt::BindInt(int i, int64_t v) { Check(sqlite3_bind_int64(st_, i, v)); }
void Stmt::BindReal(int i, double v) { Check(sqlite3_bind_double(st_, i, v)); }
void Stmt::BindText(int i, std::string_view v) {
  Check(sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
void Stmt::BindBlob(int i, std::string_view bytes) {
  // A zero-length blob is still a blob, not NULL.
  Check(sqlite3_bind_blob64(st_, i, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}
void Stmt::BindNull(int i) { Check(sqlite3_bind_null(st_, i)); }

base::Result<bool> Stmt::Step() {
  if (bind_rc_ != SQLITE_OK) return base::Fail(base::Errorf("bind: {}", sqlite3_errstr(bind_rc_)));
  if (auto err = conn_->ContextErr()) return base::Fail(err);
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(conn_->ErrorFor(rc));
}

base::Error Stmt::Run() {
  for (;;) {
    auto more = Step();
    if (!more) return more.error();
    if (!*more) return base::Error();
  }
}

void Stmt::Reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  bind_rc_ = SQLITE_OK;
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::Real(int col) const { return sqlite3_column_double(st_, col); }

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::optional<std::string_view> Stmt::TextView(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (p) return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col)));
  // No text: a NULL, or a value without one (an empty blob).
  if (sqlite3_column_type(st_, col) == SQLITE_NULL) return std::nullopt;
  return std::string_view();
}

std::string Stmt::BlobBytes(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
Stmt::Held Stmt::Holds(int col) const {
  switch (sqlite3_column_type(st_, col)) {
    case SQLITE_INTEGER:
      return Held::kInteger;
    case SQLITE_FLOAT:
      return Held::kReal;
    case SQLITE_TEXT:
      return Held::kText;
    case SQLITE_BLOB:
      return Held::kBlob;
    default:
      return Held::kNull;
  }
}

// ---- Tx

Tx::~Tx() { Rollback(); }

base::Error Tx::Commit() {
  if (!conn_) return base::Errorf("transaction already ended");
  Conn* c = conn_;
  int rc = sqlite3_exec(c->db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = c->ErrorFor(rc);
    // A failed COMMIT can leave the transaction open; end it here so the
    // connection goes back to its pool clean.
    Rollback();
    return err;
  }
  conn_ = nullptr;
  return base::Error();
}

void Tx::Rollback() {
  if (!conn_) return;
  if (!sqlite3_get_autocommit(conn_->db_)) sqlite3_exec(conn_->db_, "ROLLBACK", nullptr, nullptr, nullptr);
  conn_ = nullptr;
}

// ---- Conn

base::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, bool read_only) {
  std::unique_ptr<Conn> c(new Conn());
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &c->db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = ErrorOf(c->db_, rc);
    return base::Fail(err);
  }
  sqlite3_extended_result_codes(c->db_, 0);
  // busy_timeout comes first: the pragmas after it may meet another
  // connection's lock (journal_mode on a database being opened elsewhere) and
  // must wait for it rather than fail at once. 16 KiB pages are taken by a new
  // file only (an existing database keeps its own): a guide batch touches
  // index pages all over the time range, and larger pages make that a quarter
  // as many page writes to the log.
  std::string pragmas =
      "PRAGMA busy_timeout=10000; PRAGMA page_size=16384; PRAGMA journal_mode=WAL; PRAGMA foreign_keys=1; "
      "PRAGMA synchronous=NORMAL;";
  if (read_only) {
    pragmas += " PRAGMA query_only=1;";
  } else {
    // The writer's settings are fixed here, for every write alike. A page
    // cache that holds a whole guide batch keeps the batch from spilling
    // into the log mid-transaction. The automatic checkpoint keeps SQLite's
    // default spacing (1000 pages), so no commit ever copies more than that
    // back; the bulk writers checkpoint after their own batches. The log is
    // cut back to 64 MiB after a checkpoint that let it grow past that.
    pragmas += " PRAGMA cache_size=-65536; PRAGMA wal_autocheckpoint=1000; PRAGMA journal_size_limit=67108864;";
  }
  if (auto err = c->ExecScript(pragmas)) return base::Fail(err);
  // SQLite falls back to reading a file it may not write; the writer must
  // not start on such a file and fail only at its first write.
  if (!read_only && sqlite3_db_readonly(c->db_, "main") == 1) {
    return base::Fail(base::Errorf("{}: opened read-only (the server must be able to write it)", path));
  }
  return c;
}

Conn::~Conn() {
  FinalizeCached();
  if (db_) sqlite3_close_v2(db_);
}

base::Error Conn::Close() {
  if (!db_) return base::Error();
  FinalizeCached();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    base::Error err = ErrorOf(db_, rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return err;
  }
  db_ = nullptr;
  return base::Error();
}

base::Result<Stmt> Conn::PrepareCached(std::string_view sql) {
  if (auto err = ContextErr()) return base::Fail(err);
  for (auto& c : cached_) {
    if (!c.busy && c.sql == sql) {
      c.busy = true;
      return Stmt(this, c.st, /*cached=*/true);
    }
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) return base::Fail(ErrorFor(rc));
  if (cached_.size() >= kCachedMax) {
    // The longest idle one makes room; when every one is in use the new
    // statement is not kept.
    auto idle = std::find_if(cached_.begin(), cached_.end(), [](const Cached& c) { return !c.busy; });
    if (idle == cached_.end()) return Stmt(this, st);
    sqlite3_finalize(idle->st);
    cached_.erase(idle);
  }
  cached_.push_back({std::string(sql), st, true});
  return Stmt(this, st, /*cached=*/true);
}

// A cached statement back from its use: reset, unbound, and the most
// recently used.
void Conn::Release(sqlite3_stmt* st) {
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  auto it = std::find_if(cached_.begin(), cached_.end(), [st](const Cached& c) { return c.st == st; });
  if (it == cached_.end()) {
    sqlite3_finalize(st);
    return;
  }
  Cached c = std::move(*it);
  c.busy = false;
  cached_.erase(it);
  cached_.push_back(std::move(c));
}

void Conn::FinalizeCached() {
  for (auto& c : cached_) {
    if (!c.busy) sqlite3_finalize(c.st);
  }
  std::erase_if(cached_, [](const Cached& c) { return !c.busy; });
}

base::Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (auto err = ContextErr()) return base::Fail(err);
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return base::Fail(ErrorFor(rc));
  return Stmt(this, st);
}

base::Error Conn::ExecScript(const std::string& sql) {
  if (auto err = ContextErr()) return err;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return ErrorFor(rc);
  return base::Error();
}

base::Result<Tx> Conn::Begin() {
  if (auto err = ContextErr()) return base::Fail(err);
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::Fail(ErrorFor(rc));
  return Tx(this);
}

base::Error Conn::CheckpointPassive() {
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // A reader still on an older snapshot makes it stop short: not an error,
  // the next checkpoint copies the rest.
  if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY) return ErrorFor(rc);
  return base::Error();
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }
int64_t Conn::TotalChanges() const { return sqlite3_total_changes64(db_); }
int64_t Conn::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
void Conn::Interrupt() { sqlite3_interrupt(db_); }

base::Error Conn::ContextErr() const { return ctx_ ? ctx_->Err() : base::Error(); }

base::Error Conn::ErrorFor(int rc) const {
  if ((rc & 0xff) == SQLITE_INTERRUPT) {
    if (auto err = ContextErr()) return err;
  }
  return ErrorOf(db_, rc);
}

// ---- Lease and Pool

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    conn_ = o.conn_;
    ctx_ = std::move(o.ctx_);
    interrupt_ = std::move(o.interrupt_);
    changes_at_lend_ = o.changes_at_lend_;
    o.conn_ = nullptr;
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (!conn_) return;
  // After this no interrupt can reach the connection's next user.
  interrupt_.Reset();
  conn_->SetContext(nullptr);
  // Every transaction of the lease has ended by now, so a reader that sees
  // the new count reads rows at least as new as these changes.
  if (pool_->writes_ && conn_->TotalChanges() != changes_at_lend_) {
    pool_->writes_->fetch_add(1, std::memory_order_acq_rel);
  }
  pool_->Return(conn_);
  conn_ = nullptr;
  pool_.reset();
  ctx_.reset();
}

Pool::Pool(std::string path, bool read_only, int max, std::atomic<uint64_t>* writes)
    : path_(std::move(path)), read_only_(read_only), max_(max), writes_(writes), idle_(static_cast<size_t>(max)) {}

Pool::~Pool() { Close(); }

base::Result<Lease> Pool::Acquire(const base::Context& ctx) {
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(err);
    std::optional<Conn*> got = idle_.TryPop();
    if (!got) {
      bool open_one = false;
      {
        std::scoped_lock lock(mu_);
        if (closed_) return base::Fail(base::Errorf("store closed"));
        if (static_cast<int>(all_.size()) + opening_ < max_) {
          ++opening_;
          open_one = true;
        }
      }
      // The file open and the pragmas run without the pool's lock: they may
      // wait on a busy database, and other callers must still be able to
      // take and return connections meanwhile.
      if (open_one) {
        auto c = Conn::Open(path_, read_only_);
        std::scoped_lock lock(mu_);
        --opening_;
        if (!c) {
          // A caller that waited for this connection tries its own open.
          slot_freed_.Notify();
          return base::Fail(c.error());
        }
        if (closed_) {
          (*c)->Close();
          return base::Fail(base::Errorf("store closed"));
        }
        all_.push_back(std::move(*c));
        got = all_.back().get();
      }
    }
    if (!got) {
      // A returned connection, a failed open that freed its slot, or the
      // pool's close: each sends us round again.
      if (base::WaitAny(ctx, base::kForever, {&idle_, &slot_freed_}) == base::kWaitDone) {
        return base::Fail(ctx.Err());
      }
      continue;
    }
    Lease lease;
    lease.pool_ = shared_from_this();
    lease.conn_ = *got;
    lease.ctx_ = std::make_unique<base::Context>(ctx);
    lease.conn_->SetContext(lease.ctx_.get());
    Conn* c = *got;
    lease.interrupt_ = ctx.OnDone([c] { c->Interrupt(); });
    if (writes_) lease.changes_at_lend_ = c->TotalChanges();
    return lease;
  }
}

void Pool::Return(Conn* c) {
  {
    std::scoped_lock lock(mu_);
    if (closed_) {
      c->Close();
      return;
    }
  }
  idle_.TryPush(c);
}

base::Error Pool::Close() {
  base::Error first;
  std::scoped_lock lock(mu_);
  if (closed_) return first;
  closed_ = true;
  idle_.Close();
  while (auto c = idle_.TryPop()) {
    if (auto err = (*c)->Close(); err && !first) first = err;
  }
  return first;
}

}  // namespace luram::store
