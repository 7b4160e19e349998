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

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/sealer.h"
#include "internal/store/sqlite.h"

namespace luram::store {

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

// Writes data to path + ".tmp" (created with mode, then set to it), syncs it
// and renames it over path, so a reader sees the old or the new content.
// After a failure the temporary file is left where it is.
base::Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// Booleans are stored as 1 or 0.
inline int64_t b2i(bool b) { return b ? 1 : 0; }

// The number of schema migrations; a database at this version is current.
inline constexpr int kSchemaVersion = 3;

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

  // The writer connection, once free; fails with ctx's error when ctx ends
  // first.
  base::Result<Lease> W(const base::Context& ctx);
  // A read-only connection of the pool.
  base::Result<Lease> R(const base::Context& ctx);

  const Sealer& sealer() const { return sealer_; }
  const std::string& path() const { return path_; }

  // PRAGMA user_version, read through the writer.
  base::Result<int> SchemaVersion(const base::Context& ctx);

 private:
  friend base::Result<std::unique_ptr<Store>> OpenWithMigrations(
      const std::string& data_dir, const std::vector<std::string>& migrations);
  Store(std::string path, Sealer sealer);
  base::Error Migrate(const std::vector<std::string>& migrations);

  std::string path_;
  Sealer sealer_;
  std::shared_ptr<Pool> w_;
  std::shared_ptr<Pool> r_;
};

// The schema, one script per migration, applied in order.
const std::vector<std::string>& Migrations();

// Open with another migration list; lets tests make a migration fail.
base::Result<std::unique_ptr<Store>> OpenWithMigrations(const std::string& data_dir,
                                                        const std::vector<std::string>& migrations);

}  // namespace luram::store
