// The self-updater: checks the release feed on a timer, installs a newer
// release by itself when automatic updates are on and nothing is being
// recorded, installs on request, and hands the verified release to the
// Applier that knows how this installation is replaced. What must survive a
// restart (the version handed over, failures per version) is kept in
// update.json of the data directory.
//
// Thread-safety: every public method may be called from any task. mu_ is held
// only briefly and never across network transfers, the host's UpdateBlocked
// or an applier; the log sink is called with mu_ held, so it must not call
// back into the updater. One Updater per process, owned by the server; Close
// (or the destructor) stops its loop and install task and joins them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/thread.h"
#include "internal/update/feed.h"

namespace luram::update {

// "this installation cannot update itself"
const base::Error& ErrCannotUpdate();
// "an update is already in progress"
const base::Error& ErrUpdateInProgress();
// "a recording is running or starts within 10 minutes"
const base::Error& ErrBusyRecording();
// "already up to date"
const base::Error& ErrUpToDate();

// The view sent to clients (JSON in status_json.h); every key always present.
struct Status {
  std::string current;
  std::string available;
  int64_t checked_at = 0;  // Unix seconds, 0 when never
  std::string state;       // "idle", "checking", "downloading", "installing", "failed", "unsupported"
  bool can_apply = false;
  std::string how;  // translated instructions of a manual installation
  bool auto_update = false;
  std::string error;
};

// Where the server runs: the input of Detect and the whole state of the
// Windows setup applier.
struct Env {
  std::string data_dir;
  std::string recordings_dir;
  int port = 0;
  int udp_port = 0;
};

class Updater;

// How this installation is replaced by a verified release.
class Applier {
 public:
  virtual ~Applier() = default;
  // Hands the release over for installation; returns once it is handed over,
  // not when the installation is done.
  virtual base::Error Apply(const base::Context& ctx, Updater& updater, const Release& release) = 0;
  // Whether this installation can update itself.
  virtual bool CanApply() const = 0;
  // Instructions for installations that cannot: a translation key ("" for
  // none) and its arguments.
  virtual std::pair<std::string, std::vector<std::string>> How() const = 0;
  virtual std::string Kind() const = 0;
};

// What the updater asks of the server that holds it (the App implements it).
class Host {
 public:
  virtual ~Host() = default;
  // True while an update must wait: a recording or live view runs, the
  // recordings mover runs, or a recording starts within 10 minutes. Called
  // without the updater's locks, from the loop and from Apply.
  virtual bool UpdateBlocked() = 0;
};

// Zero fields take the defaults in the comments.
struct Config {
  std::string current;               // the running version
  std::string data_dir;              // "" persists nothing
  std::string platform;              // the PlatformName hook, for the User-Agent
  std::unique_ptr<Applier> applier;  // none: every install is refused
  std::optional<Client> client;      // NewClient(current, platform)
  Host* host = nullptr;              // none: never busy
  bool auto_update = false;
  std::function<void(std::string_view line)> logf;  // does nothing
  base::Clock* clock = nullptr;                     // the system clock
  // A random duration drawn uniformly from [0, n); a secure source when empty.
  std::function<base::Duration(base::Duration n)> random;
  base::Duration first_delay{};      // 2 minutes (below 1 ns)
  base::Duration interval{};         // 24 hours (below 1 ns)
  base::Duration jitter{};           // 1 hour when zero; negative: none
  base::Duration postpone{};         // 15 minutes (below 1 ns)
  base::Duration pending_timeout{};  // 20 minutes (below 1 ns)
  int max_auto_fails = 0;            // 3 (below 1)
};

class Updater {
 public:
  // Loads update.json and settles an install handed over before a restart;
  // never fails (file problems are ignored).
  static std::unique_ptr<Updater> New(Config cfg);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The view for clients; "how" in lang.
  Status GetStatus(std::string_view lang) const;
  // Switches automatic updates; switching on wakes the loop for an attempt.
  void SetAuto(bool on);
  // The update loop: first check after first_delay, then every interval ±
  // jitter, automatic installs when allowed. Blocks until ctx ends or Close.
  void Run(const base::Context& ctx);
  // One check of the feed; concurrent checks wait their turn, the wait ending
  // with ctx (the current status and ctx's error, nothing changed). The
  // status has its "how" in English.
  std::pair<Status, base::Error> Check(const base::Context& ctx);
  // Starts an install of the newest release in the background, or refuses
  // with one of the four sentinel errors. The install does not end with ctx.
  base::Error Apply(const base::Context& ctx);
  // Runs Run(ctx) on a task of the Updater's own, joined by Close.
  void StartLoop(const base::Context& ctx);
  // Cancels the install task and the loop and joins them. Idempotent; call
  // before the store and the data folder go away.
  void Close();

  // For appliers. Downloads a release file into the updates folder of the
  // data directory, which is first cleared of every other file.
  base::Result<std::string> Download(const base::Context& ctx, const Release& release, const std::string& name);
  // Records that version was handed over; arms the time-out for it.
  void MarkInstalling(const std::string& version);
  const std::string& data_dir() const { return cfg_.data_dir; }
  void Logf(std::string_view line) const;

 private:
  struct Persisted {
    std::string current, available;
    int64_t checked_at = 0;
    bool auto_update = false;
    std::string pending;
    int64_t pending_since = 0;
    std::string error, failed_version;
    int64_t failed_attempts = 0;
  };

  explicit Updater(Config cfg);
  Status StatusLocked(std::string_view lang) const;
  void PersistLocked();
  void FailLocked(const std::string& version, const std::string& text);
  base::Duration MaybeAuto(const base::Context& ctx);
  void Start(const base::Context& ctx, const std::string& version);
  void Install(const base::Context& ctx, std::string version);
  base::Duration NextInterval();
  bool Busy();
  // Sends without blocking: the loop's two capacity-one wake-ups.
  void WakeAuto();
  void SendPendingLocked(base::Duration d);
  template <typename... Args>
  void Log(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(fmt::format(f, std::forward<Args>(args)...));
  }

  static std::string Encode(const Persisted& p);
  static std::optional<Persisted> Decode(std::string_view data);

  Config cfg_;
  base::Clock* clock_;
  base::Signal check_token_;  // held by the running check: a lock whose wait takes a Context

  mutable std::mutex mu_;
  Persisted p_;
  std::string state_ = "idle";
  std::optional<base::Context> run_ctx_;
  base::Time post_log_{};
  // The loop's wake-ups; its sleep is cancelled through wake_cancel_.
  bool auto_now_ = false;
  std::optional<base::Time> pending_;  // when the armed hand-over times out
  base::CancelFunc wake_cancel_;

  // The context of installs requested before Run, and what Close cancels.
  base::Context own_ctx_;
  base::CancelFunc own_cancel_;
  std::mutex task_mu_;
  std::condition_variable task_cv_;
  bool closed_ = false;
  int running_ = 0;  // calls of Run under way
  base::Thread install_;
  base::Thread loop_;
};

// How this installation is replaced, by the PlatformName hook, the IsService
// hook and the environment; root ("/" in the program) is where the systemd
// unit folders are looked up.
std::unique_ptr<Applier> Detect(const Env& env, const std::string& root = "/");

// Whether "luram-server-update.path" is installed in one of the systemd unit
// folders under root.
bool UpdateUnitInstalled(const std::string& root = "/");

// Writes version and a line feed to update-request in data_dir, atomically.
base::Error WriteRequest(const std::string& data_dir, const std::string& version);

// The silent setup's command line (Windows).
std::string SetupCommandLine(const std::string& setup_path, const std::string& data_dir,
                             const std::string& recordings_dir, int port, int udp_port, bool autostart);

}  // namespace luram::update
