#include "internal/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <openssl/rand.h>

#include "internal/base/syserr.h"
#include "internal/platform/platform.h"
#include "internal/store/file_errors.h"

namespace luram::store {

const base::Error& ErrNotFound() {
  static const base::Error e = base::Errorf("not found");
  return e;
}

namespace {

std::mutex clock_mu;
std::function<base::Time()>& ClockFn() {
  static std::function<base::Time()> fn;
  return fn;
}

// SQLite makes the log and shared-memory files with the database file's
// mode, so the database must be owner-only before the first connection
// opens it: the log holds settings and rows in clear. Files that an earlier
// run left looser are tightened too. Each must also be writable: SQLite
// would open a file it may not write read-only without a word, and the
// server would then fail at its first write, a recording's among them. A
// link in the last place is left to SQLite.
base::Error PrepareDatabaseFiles(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno != ELOOP) return detail::DataFileError("open", path, errno);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string side = path + suffix;
    int sfd = ::open(side.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (sfd < 0) {
      if (errno == ENOENT || errno == ELOOP) continue;
      return detail::DataFileError("open", side, errno);
    }
    ::fchmod(sfd, 0600);
    ::close(sfd);
  }
  return base::Error();
}

}  // namespace

base::Time Now() {
  std::scoped_lock lock(clock_mu);
  auto& fn = ClockFn();
  return fn ? fn() : std::chrono::system_clock::now();
}

int64_t NowUnix() { return base::UnixSeconds(Now()); }

void SetClock(std::function<base::Time()> now) {
  std::scoped_lock lock(clock_mu);
  ClockFn() = std::move(now);
}

std::string NewID() {
  unsigned char b[16] = {};
  RAND_bytes(b, sizeof(b));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xf]);
  }
  return out;
}

namespace detail {
int (*sync_fd)(int fd) = ::fsync;
}  // namespace detail

namespace {

// The folder's entry for the new file reaches the disk only when the folder
// itself is synced; until then a power loss can bring back the old file (or
// none) although the rename had returned.
base::Error SyncDirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", dir, errno);
  int rc = detail::sync_fd(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return base::ErrnoError("sync", dir, e);
  return base::Error();
}

}  // namespace

base::Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::ErrnoError("open", tmp, errno);
  // The umask must not loosen or tighten what the caller asked for.
  ::fchmod(fd, mode);
  // Where modes count for nothing, a key for the owner alone needs an access
  // list, set before the content is written and the name points at it.
  if ((mode & 077) == 0) {
    if (base::Error err = platform::ProtectPrivateFile(tmp)) {
      ::close(fd);
      return base::Wrap(err, "protect {}", tmp);
    }
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::ErrnoError("write", tmp, e);
    }
    off += static_cast<size_t>(n);
  }
  // The content is on disk before the name points at it, so a power loss
  // never leaves the target empty or partly written.
  if (detail::sync_fd(fd) != 0) {
    int e = errno;
    ::close(fd);
    return base::ErrnoError("sync", tmp, e);
  }
  if (::close(fd) != 0) return base::ErrnoError("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::ErrnoError("rename", tmp + " " + path, errno);
  }
  // A new key that vanished after a power loss while rows sealed with it
  // survived would leave every sealed secret unreadable.
  return SyncDirOf(path);
}

Store::Store(std::string path, Sealer sealer)
    : path_(std::move(path)),
      sealer_(std::move(sealer)),
      w_(std::make_shared<Pool>(path_, false, 1, &writes_)),
      r_(std::make_shared<Pool>(path_, true, 4)) {}

Store::~Store() { Close(); }

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& data_dir) {
  return OpenWithMigrations(data_dir, Migrations());
}

base::Result<std::unique_ptr<Store>> OpenWithMigrations(const std::string& data_dir,
                                                        const std::vector<std::string>& migrations) {
  if (auto err = base::MakeFolders(data_dir, 0700)) return base::Fail(err);
  auto sealer = LoadOrCreateSealer(data_dir);
  if (!sealer) return base::Fail(sealer.error());
  std::string path = data_dir + "/server.db";
  if (auto err = PrepareDatabaseFiles(path)) return base::Fail(err);
  // Opening the pools opens no connection: the first is made by the
  // migrations, so an unusable file surfaces as a migration error.
  std::unique_ptr<Store> s(new Store(path, std::move(*sealer)));
  if (auto err = s->Migrate(migrations)) {
    s->Close();
    return base::Fail(base::Wrap(err, "migrate {}", path));
  }
  return s;
}

base::Error Store::Close() {
  r_->Close();
  return w_->Close();
}

base::Result<Lease> Store::W(const base::Context& ctx) { return w_->Acquire(ctx); }
base::Result<Lease> Store::R(const base::Context& ctx) { return r_->Acquire(ctx); }

base::Result<int> Store::SchemaVersion(const base::Context& ctx) {
  auto c = W(ctx);
  if (!c) return base::Fail(c.error());
  auto st = (*c)->Prepare("PRAGMA user_version");
  if (!st) return base::Fail(st.error());
  auto row = st->Step();
  if (!row) return base::Fail(row.error());
  return *row ? static_cast<int>(st->Int(0)) : 0;
}

base::Error Store::Migrate(const std::vector<std::string>& migrations) {
  base::Context bg;
  auto version = SchemaVersion(bg);
  if (!version) return version.error();
  auto c = W(bg);
  if (!c) return c.error();
  for (int v = *version; v < static_cast<int>(migrations.size()); ++v) {
    auto tx = (*c)->Begin();
    if (!tx) return tx.error();
    if (auto err = (*c)->ExecScript(migrations[v])) {
      tx->Rollback();
      return base::Wrap(err, "migration {}", v + 1);
    }
    // The version is a number of ours, never outside text; PRAGMA takes no
    // bound parameters.
    if (auto err = (*c)->ExecScript(fmt::format("PRAGMA user_version = {}", v + 1))) {
      tx->Rollback();
      return err;
    }
    if (auto err = tx->Commit()) return err;
  }
  return base::Error();
}

}  // namespace luram::store
