// The notification-area facility the tray draws on: one icon with a menu.
// Each system binds it (the Linux desktop module, luram-tray-gtk.so, is
// built against this header alone, so it names nothing else of ours);
// tests use an in-memory one.
//
// Thread-safety: Loop runs on the thread that calls it and keeps it until
// Quit. Items are added from on_ready, on that thread; the Set calls and
// Quit may come from any thread and take effect in the order they were made.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace luram::tray {

// The notification-area facility: one icon with a menu. Items are numbered
// by the facility in the order they were added.
class Facility {
 public:
  using Item = int;
  virtual ~Facility() = default;

  // The icon's picture file: an ICO on Windows, a PNG on Linux.
  virtual void SetIcon(const std::vector<uint8_t>& ico) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  virtual Item AddItem(const std::string& title, bool check) = 0;
  virtual Item AddSubItem(Item parent, const std::string& title) = 0;
  virtual void AddSeparator() = 0;
  virtual void SetTitle(Item item, const std::string& title) = 0;
  virtual void SetDisabled(Item item, bool disabled) = 0;
  virtual void SetChecked(Item item, bool checked) = 0;
  virtual void SetHidden(Item item, bool hidden) = 0;
  // Blocks until Quit: calls on_ready once the icon can be built, on_click
  // (from the loop's thread) for each click, on_exit when it ends.
  virtual void Loop(std::function<void()> on_ready, std::function<void(Item)> on_click,
                    std::function<void()> on_exit) = 0;
  // Ends Loop; callable from any thread.
  virtual void Quit() = 0;
  // Tells on_change, on the loop's thread, whether a notification area is
  // there to show the icon: once Loop has looked, then at each change.
  // Call before Loop. A facility that always shows ignores it.
  virtual void WatchHost(std::function<void(bool present)> on_change) { (void)on_change; }
};

// The desktop module's one entry, looked up by kModuleEntry: the facility
// of the session (the module's toolkit set up on the calling thread, which
// then runs Loop), or nullptr when no desktop can be reached or the module
// was built for another abi. The icon's picture is written into icon_dir,
// a folder that only this user can write. The module is never unloaded: a
// toolkit, once set up, cannot be.
inline constexpr int kModuleAbi = 2;
inline constexpr const char* kModuleEntry = "luram_tray_open";
using ModuleOpenFunc = Facility* (*)(int abi, const char* icon_dir);

}  // namespace luram::tray
