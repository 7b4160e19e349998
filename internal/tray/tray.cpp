/*
 * Shows the tray and keeps its menu in step with the server. Run takes the instance lock and gives
 * the calling thread to the facility's loop; Ready builds the items and starts the menu loop,
 * which takes queued clicks and ticks one at a time and reacts or refreshes. Most actions arm a
 * delayed refresh on its own thread. Hiding, handing over and the caller's context all end in the
 * cancelled ctx_: the menu loop leaves and quits the facility, and the remaining threads are
 * joined. mu_ guards the status and slot ids, q_mu_ the events and timers.
 */
#include "internal/tray/tray.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/i18n/i18n.h"
#include "internal/tray/launching.h"

namespace luram::tray {

namespace {

using Item = Facility::Item;

// The two items are made once in Ready, while id follows each refresh and ties a click on stop to
// a recording.
struct Slot {
  Item item = 0;
  Item stop = 0;
  std::string id;  // "" while hidden
};

class Controller {
 public:
  // hooks is kept by reference and must outlive the controller. f_ is bound from deps_, so deps_
  // has to stay declared before it, and the facility must not be null.
  Controller(const base::Context& ctx, const platform::TrayHooks& hooks, Deps deps)
      : hooks_(hooks), deps_(std::move(deps)), f_(*deps_.facility) {
    // A child context, so that hiding the tray does not end the caller's.
    std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  }

  void Run() {
    f_.Loop([this] { Ready(); }, [this](Item item) { Click(item); }, [] {});
    cancel_();
    // The menu loop is joined before the timers are collected, because it is the one that adds
    // them; afterwards the list is final.
    if (menu_loop_.joinable()) menu_loop_.join();
    std::vector<Timer> timers;
    {
      std::scoped_lock lock(q_mu_);
      timers.swap(timers_);
    }
    for (Timer& t : timers) t.thread.join();
  }

 private:
  // The thread sets done as its last step, so joining a timer that is done does not wait out a
  // sleep.
  struct Timer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::string T(std::string_view key) const { return i18n::T(deps_.lang, key); }

  void Ready() {
    f_.SetIcon(deps_.icon);
    f_.SetTooltip("Luram Server");
    status_item_ = f_.AddItem(T("tray.starting"), false);
    f_.SetDisabled(status_item_, true);
    // Refresh retitles, shows and hides items but adds none, so the slots get their place in the
    // menu here.
    for (Slot& s : slots_) {
      s.item = f_.AddItem("", false);
      s.stop = f_.AddSubItem(s.item, T("tray.rec_stop"));
      f_.SetHidden(s.item, true);
    }
    manage_ = f_.AddItem(T("tray.manage"), false);
    f_.AddSeparator();
    pair_ = f_.AddItem(T("tray.pair"), false);
    folder_ = f_.AddItem(T("tray.folder"), false);
    f_.AddSeparator();
    autostart_ = f_.AddItem(T(deps_.autostart_key), true);
    f_.SetChecked(autostart_, false);
    start_stop_ = f_.AddItem(T("tray.stop"), false);
    f_.AddSeparator();
    update_check_ = f_.AddItem(T("tray.update_check"), false);
    update_to_ = f_.AddItem(i18n::T(deps_.lang, "tray.update_to", ""), false);
    f_.SetHidden(update_to_, true);
    f_.AddSeparator();
    quit_ = f_.AddItem(T("tray.quit"), false);
    // Started last, because the loop reads the item handles without a lock.
    menu_loop_ = std::thread([this] { MenuLoop(); });
  }

  // Only queues the item, so that hooks and elevation do not hold up the facility's loop.
  void Click(Item item) {
    std::scoped_lock lock(q_mu_);
    clicks_.push_back(item);
    cv_.notify_all();
  }

  void MenuLoop() {
    if (deps_.ensure_service_running) deps_.ensure_service_running();
    // The first refresh runs before the ticker exists, so the menu does not wait a tick for its
    // first status.
    Refresh();
    // The end of the context does not signal cv_ by itself. Taking q_mu_ here keeps the wake-up
    // from falling between the wait's check and its sleep.
    base::Registration wake = ctx_.OnDone([this] {
      std::scoped_lock lock(q_mu_);
      cv_.notify_all();
    });
    std::thread ticker([this] {
      while (deps_.clock->Sleep(ctx_, kTick)) {
        std::scoped_lock lock(q_mu_);
        tick_ = true;  // a tick that falls due while one waits is not queued
        cv_.notify_all();
      }
    });
    int ticks = 0;
    for (;;) {
      Item click = 0;
      bool tick = false;
      {
        std::unique_lock lock(q_mu_);
        cv_.wait(lock, [this] { return ctx_.IsDone() || tick_ || !clicks_.empty(); });
        if (ctx_.IsDone()) break;
        // A waiting tick goes before queued clicks. Clicks still queued when the context ends are
        // dropped.
        if (tick_) {
          tick = true;
          tick_ = false;
        } else {
          click = clicks_.front();
          clicks_.pop_front();
        }
      }
      if (tick) {
        // Counting before the test makes the sixth tick the first hit; at 5 s a tick, that is
        // every 30 s.
        if (++ticks % kEnsureEvery == 0 && deps_.ensure_service_running) {
          deps_.ensure_service_running();
        }
        Refresh();
      } else {
        React(click);
      }
    }
    // Run is still blocked in the facility's loop, and this lets it go on to join this thread.
    f_.Quit();
    ticker.join();
    wake.Reset();
  }

  // Elevates the command. Those that talk to the server carry the tray's
  // own data folder and port, so that they work the server this tray
  // watches; the others act on this computer's service alone.
  bool Elevate(std::string command, std::vector<std::string> rest = {}) {
    // True means that the command was started without an error; having no way to elevate counts as
    // a failure.
    if (!deps_.elevate) return false;
    bool to_server = command == "update" || command == "stop-recording";
    std::vector<std::string> args{std::move(command)};
    if (to_server) args.insert(args.end(), deps_.location_args.begin(), deps_.location_args.end());
    args.insert(args.end(), rest.begin(), rest.end());
    return !deps_.elevate(args);
  }

  // Runs on the menu loop's thread. mu_ is held just long enough to copy a field, so a slow hook
  // or prompt does not block a delayed refresh.
  void React(Item item) {
    if (item == pair_) {
      if (hooks_.open_pairing) (void)hooks_.open_pairing();
    } else if (item == folder_) {
      OpenFolder();
    } else if (item == autostart_) {
      bool ticked;
      {
        std::scoped_lock lock(mu_);
        ticked = autostart_ticked_;
      }
      // A declined elevation changes nothing, so no refresh is armed.
      if (Elevate("autostart", {ticked ? "off" : "on"})) RefreshLater();
    } else if (item == start_stop_) {
      bool running;
      {
        std::scoped_lock lock(mu_);
        running = status_.running;
      }
      if (Elevate(running ? "stop" : "start")) RefreshLater();
    } else if (item == update_check_) {
      // A missing hook or an error from it falls back to the elevated command. The refresh follows
      // either way.
      if (!hooks_.check_update || hooks_.check_update()) Elevate("update");
      RefreshLater();
    } else if (item == update_to_) {
      if (!hooks_.apply_update || hooks_.apply_update()) Elevate("update", {"--apply"});
      RefreshLater();
    } else if (item == quit_) {
      cancel_();
    } else if (item == manage_) {
      if (hooks_.open_web) (void)hooks_.open_web();
    } else {
      for (size_t k = 0; k < slots_.size(); ++k) {
        if (item != slots_[k].stop) continue;
        std::string id;
        {
          std::scoped_lock lock(mu_);
          id = slots_[k].id;
        }
        StopSlot(id);
      }
    }
  }

  // The folder the server reported wins over the default one: a server set
  // to record elsewhere would otherwise show an empty folder.
  void OpenFolder() {
    std::string reported;
    {
      std::scoped_lock lock(mu_);
      if (status_.running) reported = status_.recordings_dir;
    }
    if (!reported.empty() && deps_.open_path) {
      (void)deps_.open_path(reported);
    } else if (hooks_.open_folder) {
      (void)hooks_.open_folder();
    } else if (deps_.open_path && deps_.default_recordings_dir) {
      (void)deps_.open_path(deps_.default_recordings_dir());
    }
  }

  void StopSlot(const std::string& id) {
    // An empty id means that the slot was emptied or its recording came without one, so there is
    // nothing to name to the server.
    if (id.empty() || !hooks_.stop_recording) return;
    if (hooks_.stop_recording(id)) Elevate("stop-recording", {id});
    RefreshLater();
  }

  void RefreshLater() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([this, done] {
      if (deps_.clock->Sleep(ctx_, kAfterAction)) Refresh();
      *done = true;
    });
    std::scoped_lock lock(q_mu_);
    // Finished threads are joined here, at the next action, so the list does not grow with every
    // click.
    std::erase_if(timers_, [](Timer& old) {
      if (!*old.done) return false;
      old.thread.join();
      return true;
    });
    timers_.push_back({std::move(t), std::move(done)});
  }

  // mu_ is held through the poll and the whole redraw, so that a tick and a delayed refresh cannot
  // mix their menus.
  void Refresh() {
    std::scoped_lock lock(mu_);
    if (hooks_.poll) status_ = hooks_.poll();
    const platform::TrayStatus& s = status_;
    std::string text;
    if (s.running) {
      // The name is the user's own setting and may hold a line break.
      std::string name = platform::OneMenuLine(s.name);
      text = s.recording < 1 ? i18n::T(deps_.lang, "status.ready", name)
                             : i18n::T(deps_.lang, "status.recording", name, s.recording);
      f_.SetTitle(start_stop_, T("tray.stop"));
      autostart_ticked_ = s.autostart;
      f_.SetChecked(autostart_, s.autostart);
      f_.SetDisabled(autostart_, false);
    } else {
      // Autostart is not known from a stopped server, so its tick stays as the last running status
      // left it.
      text = T("status.stopped");
      f_.SetTitle(start_stop_, T("tray.start"));
    }
    f_.SetTitle(status_item_, text);
    f_.SetTooltip("Luram Server \u2014 " + text);
    for (size_t k = 0; k < slots_.size(); ++k) {
      Slot& slot = slots_[k];
      if (s.running && s.in_progress.size() > k) {
        slot.id = s.in_progress[k].id;
        f_.SetTitle(slot.item, s.in_progress[k].Line());
        f_.SetHidden(slot.item, false);
      } else {
        slot.id.clear();
        f_.SetHidden(slot.item, true);
      }
    }
    // An offer that cannot be applied stays hidden; one being downloaded or installed shows but
    // cannot be clicked.
    if (s.running && !s.update_available.empty() && s.update_can_apply) {
      bool installing = s.update_state == "downloading" || s.update_state == "installing";
      f_.SetTitle(update_to_,
                  i18n::T(deps_.lang, installing ? "tray.update_installing" : "tray.update_to", s.update_available));
      f_.SetDisabled(update_to_, installing);
      f_.SetHidden(update_to_, false);
    } else {
      f_.SetHidden(update_to_, true);
    }
    // For example, a 1.0.33 tray beside a 1.0.34 server hands over if its own binary is also
    // stale. Success ends this tray, and an error leaves it showing.
    if (s.running && !s.version.empty() && deps_.own_version != "dev" && deps_.own_version != s.version &&
        !handed_over_ && deps_.running_stale_binary && deps_.running_stale_binary()) {
      handed_over_ = true;  // a failed relaunch is not tried again
      if (deps_.relaunch_tray && !deps_.relaunch_tray()) cancel_();
    }
  }

  const platform::TrayHooks& hooks_;
  Deps deps_;
  Facility& f_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  // Refreshes, and the reads of the status and the slot ids.
  std::mutex mu_;
  platform::TrayStatus status_;
  bool autostart_ticked_ = false;
  bool handed_over_ = false;
  std::array<Slot, kSlots> slots_;

  // Items, set once in Ready before the menu loop starts.
  Item status_item_ = 0, manage_ = 0, pair_ = 0, folder_ = 0, autostart_ = 0, start_stop_ = 0, update_check_ = 0,
       update_to_ = 0, quit_ = 0;

  // The menu loop's events and the delayed refreshes.
  std::mutex q_mu_;
  std::condition_variable cv_;
  std::deque<Item> clicks_;
  bool tick_ = false;
  std::vector<Timer> timers_;
  std::thread menu_loop_;
};

}  // namespace

void Run(const base::Context& ctx, const platform::TrayHooks& hooks, Deps deps) {
  // Declared before the controller, so the lock is let go after the controller is gone.
  std::unique_ptr<InstanceLock> lock;
  if (deps.acquire_lock) {
    lock = deps.acquire_lock();
    if (!lock) return;  // another tray of this logon shows already
  }
  if (!deps.facility) return;
  // This has to happen before deps is moved into the controller.
  if (deps.location_args.empty()) deps.location_args = LocationArgs(hooks.data_dir, hooks.port);
  Controller c(ctx, hooks, std::move(deps));
  c.Run();
}

}  // namespace luram::tray
