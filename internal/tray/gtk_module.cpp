// The desktop module, luram-tray-gtk.so: the tray's facility over GTK 3 and
// an Ayatana application indicator, which a desktop's panel shows as a
// StatusNotifierItem with its menu exported over dbusmenu. The program
// loads it only when a session exists, so the server itself never needs
// the toolkit's libraries.
//
// Thread-safety: the toolkit is used on the thread that opened the module
// and runs Loop. Calls from other threads are queued in order and carried
// out on that thread by one idle callback at a time; once the loop has
// ended they are dropped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "internal/tray/facility.h"

namespace luram::tray {
namespace {

constexpr const char* kIconName = "luram-server-tray";
// How long an indicator may take to register with the panel's watcher
// before it is made again, and how often that is tried.
constexpr guint kRecheckSeconds = 2;
constexpr int kRechecks = 5;

// Writes the picture whole under its final name: a panel that reads the
// file while it is written must never see half of it.
bool WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == bytes.size();
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

class GtkFacility final : public Facility {
 public:
  explicit GtkFacility(std::string icon_dir) : icon_dir_(std::move(icon_dir)) {}

  ~GtkFacility() override {
    std::scoped_lock lock(mu_);
    if (idle_ != 0) g_source_remove(idle_);
    ops_.clear();
  }

  void SetIcon(const std::vector<uint8_t>& png) override {
    // Written at once, so that the file is there before the panel first
    // looks the name up in the theme path.
    if (!WriteWhole(icon_dir_ + "/" + kIconName + ".png", png)) return;
    Post([this] { app_indicator_set_icon_full(indicator_, kIconName, "Luram Server"); });
  }

  void SetTooltip(const std::string& text) override {
    // Indicators carry no tooltip; their title is what panels show instead.
    Post([this, text] {
      title_ = text;
      app_indicator_set_title(indicator_, text.c_str());
    });
  }

  Item AddItem(const std::string& title, bool check) override {
    GtkWidget* w =
        check ? gtk_check_menu_item_new_with_label(title.c_str()) : gtk_menu_item_new_with_label(title.c_str());
    return Append(menu_, w, check);
  }

  Item AddSubItem(Item parent, const std::string& title) override {
    Entry* p = Find(parent);
    if (!p) return 0;
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(p->widget));
    if (!sub) {
      sub = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(p->widget), sub);
    }
    return Append(GTK_MENU_SHELL(sub), gtk_menu_item_new_with_label(title.c_str()), false);
  }

  void AddSeparator() override {
    GtkWidget* w = gtk_separator_menu_item_new();
    gtk_menu_shell_append(menu_, w);
    gtk_widget_show(w);
  }

  void SetTitle(Item item, const std::string& title) override {
    Post([this, item, title] {
      if (Entry* e = Find(item)) gtk_menu_item_set_label(GTK_MENU_ITEM(e->widget), title.c_str());
    });
  }
  void SetDisabled(Item item, bool disabled) override {
    Post([this, item, disabled] {
      if (Entry* e = Find(item)) gtk_widget_set_sensitive(e->widget, !disabled);
    });
  }
  void SetChecked(Item item, bool checked) override {
    Post([this, item, checked] {
      Entry* e = Find(item);
      if (!e || !e->check) return;
      e->checked = checked;
      SetActiveQuietly(e->widget, checked);
    });
  }
  void SetHidden(Item item, bool hidden) override {
    Post([this, item, hidden] {
      if (Entry* e = Find(item)) gtk_widget_set_visible(e->widget, !hidden);
    });
  }

  void Loop(std::function<void()> on_ready, std::function<void(Item)> on_click,
            std::function<void()> on_exit) override {
    on_click_ = std::move(on_click);
    loop_ = g_main_loop_new(nullptr, FALSE);
    menu_ = GTK_MENU_SHELL(gtk_menu_new());
    g_object_ref_sink(menu_);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    {
      std::scoped_lock lock(mu_);
      running_ = true;
    }
    on_ready();
    MakeIndicator();
    guint recheck = g_timeout_add_seconds(kRecheckSeconds, &GtkFacility::Recheck, this);
    StartHostWatch();
    g_main_loop_run(loop_);
    StopHostWatch();
    {
      std::scoped_lock lock(mu_);
      running_ = false;
      ops_.clear();
    }
    if (recheck_left_ > 0) g_source_remove(recheck);
    DropIndicator();
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
    menu_ = nullptr;
    entries_.clear();
    // What the bus still has to send (the item's unregistering) goes out
    // before this thread leaves the toolkit.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    // A dropped indicator that outlives this loop must not write to it.
    if (dropped_) g_object_remove_weak_pointer(G_OBJECT(dropped_), reinterpret_cast<gpointer*>(&dropped_));
    dropped_ = nullptr;
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    if (bus_) g_object_unref(bus_);
    bus_ = nullptr;
    on_click_ = nullptr;
    if (on_exit) on_exit();
  }

  void Quit() override {
    Post([this] { g_main_loop_quit(loop_); });
  }

  void WatchHost(std::function<void(bool present)> on_change) override { on_host_ = std::move(on_change); }

 private:
  struct Entry {
    GtkWidget* widget = nullptr;
    bool check = false;
    bool checked = false;
  };

  // The indicator over the built menu (it shows nothing without one). Its
  // id names its object on the bus: one made again while the dropped one
  // still lives (a registration of its own still pending) takes a new id,
  // as the old one's objects still hold the first path.
  void MakeIndicator() {
    const std::string id = dropped_ ? "luram-server-" + std::to_string(++made_) : std::string("luram-server");
    indicator_ = app_indicator_new_with_path(id.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon_dir_.c_str());
    if (!title_.empty()) app_indicator_set_title(indicator_, title_.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  // Passive, then gone: the panel drops the item when its object leaves
  // the bus with the indicator.
  void DropIndicator() {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    if (dropped_) g_object_remove_weak_pointer(G_OBJECT(dropped_), reinterpret_cast<gpointer*>(&dropped_));
    dropped_ = indicator_;
    g_object_add_weak_pointer(G_OBJECT(dropped_), reinterpret_cast<gpointer*>(&dropped_));
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }

  // The indicator library takes the session bus and watches for the
  // panel's watcher at once; when the watcher's answer comes first, it never
  // registers with it, for as long as the process lives, and a registration
  // the watcher refused or left unanswered is not tried again (the library's
  // "connected" stays true through both). The watcher's own list is what
  // counts: while a watcher is on the bus without our item, the indicator
  // is made again.
  static gboolean Recheck(gpointer self_ptr) {
    auto* self = static_cast<GtkFacility*>(self_ptr);
    if (self->Listed() || --self->recheck_left_ <= 0) {
      self->recheck_left_ = 0;
      return G_SOURCE_REMOVE;
    }
    self->DropIndicator();
    self->MakeIndicator();
    return G_SOURCE_CONTINUE;
  }

  // True when the watcher lists an item of this connection, or when there
  // is no watcher to ask (nothing to register with, so nothing to redo).
  bool Listed() {
    if (!bus_) return true;
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    if (!r) return true;
    GVariant* value = nullptr;
    g_variant_get(r, "(v)", &value);
    g_variant_unref(r);
    bool listed = true;  // a watcher that answers otherwise cannot be judged
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("as"))) {
      // Entries are a bus name, with the object's path behind it or not.
      const std::string_view self_name = g_dbus_connection_get_unique_name(bus_);
      listed = false;
      GVariantIter it;
      g_variant_iter_init(&it, value);
      const gchar* entry = nullptr;
      while (!listed && g_variant_iter_next(&it, "&s", &entry)) {
        const std::string_view e(entry);
        listed = e.starts_with(self_name) && (e.size() == self_name.size() || e[self_name.size()] == '/');
      }
    }
    g_variant_unref(value);
    return listed;
  }

  // A panel shows indicators through the session's StatusNotifierWatcher,
  // which the panel itself runs; without one (GNOME without its
  // AppIndicator extension) the icon is on the bus but nowhere to be seen.
  void StartHostWatch() {
    if (!on_host_) return;
    if (!bus_) {
      TellHost(false);
      return;
    }
    host_watch_ = g_bus_watch_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          static_cast<GtkFacility*>(self)->TellHost(true);
        },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<GtkFacility*>(self)->TellHost(false); }, this,
        nullptr);
  }

  void StopHostWatch() {
    if (host_watch_ != 0) g_bus_unwatch_name(host_watch_);
    host_watch_ = 0;
  }

  void TellHost(bool present) {
    if (host_known_ && host_present_ == present) return;
    host_known_ = true;
    host_present_ = present;
    if (on_host_) on_host_(present);
  }

  Item Append(GtkMenuShell* shell, GtkWidget* w, bool check) {
    gtk_menu_shell_append(shell, w);
    gtk_widget_show(w);
    entries_.push_back({w, check, false});
    Item item = static_cast<Item>(entries_.size());
    g_object_set_data(G_OBJECT(w), "luram-item", GINT_TO_POINTER(item));
    g_signal_connect(w, "activate", G_CALLBACK(&GtkFacility::Activated), this);
    return item;
  }

  Entry* Find(Item item) {
    if (item < 1 || static_cast<size_t>(item) > entries_.size()) return nullptr;
    return &entries_[static_cast<size_t>(item) - 1];
  }

  static void Activated(GtkMenuItem* w, gpointer self_ptr) {
    auto* self = static_cast<GtkFacility*>(self_ptr);
    Item item = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "luram-item"));
    Entry* e = self->Find(item);
    if (!e) return;
    // A check item shows what the last refresh said, never its own click:
    // the toolkit has toggled it already, so it is put back.
    if (self->quiet_) return;
    if (e->check && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)) != e->checked) {
      self->SetActiveQuietly(GTK_WIDGET(w), e->checked);
    }
    // A parent of a sub-menu is activated when its sub-menu opens; that
    // is no choice of the user's.
    if (gtk_menu_item_get_submenu(w)) return;
    if (self->on_click_) self->on_click_(item);
  }

  // The toolkit activates a check item whose state is set, as if clicked:
  // such an activation is ours, not the user's.
  void SetActiveQuietly(GtkWidget* w, bool active) {
    quiet_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), active);
    quiet_ = false;
  }

  // Runs op on the loop's thread, after every op posted before it.
  void Post(std::function<void()> op) {
    std::scoped_lock lock(mu_);
    if (!running_) return;
    ops_.push_back(std::move(op));
    if (idle_ == 0) idle_ = g_idle_add(&GtkFacility::Drain, this);
  }

  static gboolean Drain(gpointer self_ptr) {
    auto* self = static_cast<GtkFacility*>(self_ptr);
    for (;;) {
      std::function<void()> op;
      {
        std::scoped_lock lock(self->mu_);
        if (self->ops_.empty()) {
          self->idle_ = 0;
          return G_SOURCE_REMOVE;
        }
        op = std::move(self->ops_.front());
        self->ops_.pop_front();
      }
      op();
    }
  }

  const std::string icon_dir_;
  // The toolkit's objects: touched on the loop's thread only.
  GMainLoop* loop_ = nullptr;
  GtkMenuShell* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  AppIndicator* dropped_ = nullptr;  // the last one dropped, while it lives
  int made_ = 1;
  GDBusConnection* bus_ = nullptr;
  std::string title_;
  int recheck_left_ = kRechecks;
  std::vector<Entry> entries_;
  std::function<void(Item)> on_click_;
  std::function<void(bool)> on_host_;
  guint host_watch_ = 0;
  bool host_known_ = false, host_present_ = false;
  bool quiet_ = false;

  std::mutex mu_;
  bool running_ = false;
  std::deque<std::function<void()>> ops_;
  guint idle_ = 0;
};

}  // namespace
}  // namespace luram::tray

extern "C" __attribute__((visibility("default"))) luram::tray::Facility* luram_tray_open(int abi,
                                                                                         const char* icon_dir) {
  if (abi != luram::tray::kModuleAbi || !icon_dir) return nullptr;
  // The toolkit would set the locale from the environment, and with it how
  // the server writes and reads numbers.
  gtk_disable_setlocale();
  // No display to reach (or a broken one): the tray is not shown, which
  // the program takes as a machine without a desktop.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return new luram::tray::GtkFacility(icon_dir);
}
