// An in-memory notification area: keeps the icon, tooltip and menu it is
// given, and lets a test click items.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/tray/tray.h"

namespace luram::tray {

// Loop parks its thread on cv_ until Quit, while a test clicks items and takes copies of the state
// from another thread. mu_ guards every field and is not recursive, so on_ready, click handlers
// and on_exit run with it released: they may call the facility again.
class FakeFacility final : public Facility {
 public:
  struct Entry {
    std::string title{};
    bool separator = false;
    bool check = false;
    bool checked = false;
    bool disabled = false;
    bool hidden = false;
    Item parent = 0;  // 0: a top-level item
  };

  void SetIcon(const std::vector<uint8_t>& ico) override {
    std::scoped_lock l(mu_);
    icon_ = ico;
  }
  void SetTooltip(const std::string& text) override {
    std::scoped_lock l(mu_);
    tooltip_ = text;
  }
  Item AddItem(const std::string& title, bool check) override {
    std::scoped_lock l(mu_);
    entries_.push_back({.title = title, .check = check});
    // The number is the size after the push, so the first entry gets 1 and 0 stays free for "no
    // parent" and "not found".
    return static_cast<Item>(entries_.size());
  }
  Item AddSubItem(Item parent, const std::string& title) override {
    std::scoped_lock l(mu_);
    entries_.push_back({.title = title, .parent = parent});
    return static_cast<Item>(entries_.size());
  }
  void AddSeparator() override {
    std::scoped_lock l(mu_);
    // A separator uses up a number as well: item, separator, item are 1, 2 and 3.
    entries_.push_back({.separator = true});
  }
  void SetTitle(Item i, const std::string& t) override {
    Edit(i, [&](Entry& e) { e.title = t; });
  }
  void SetDisabled(Item i, bool v) override {
    Edit(i, [&](Entry& e) { e.disabled = v; });
  }
  void SetChecked(Item i, bool v) override {
    Edit(i, [&](Entry& e) { e.checked = v; });
  }
  void SetHidden(Item i, bool v) override {
    Edit(i, [&](Entry& e) { e.hidden = v; });
  }

  void Loop(std::function<void()> on_ready, std::function<void(Item)> on_click,
            std::function<void()> on_exit) override {
    {
      std::scoped_lock l(mu_);
      ++loops_;
      // Stored before on_ready runs, so that an item can be clicked as soon as it is added.
      on_click_ = std::move(on_click);
    }
    on_ready();
    std::unique_lock l(mu_);
    // The predicate is tested before the first wait, so a Quit made before or during on_ready is
    // not lost. quit_ is never reset.
    cv_.wait(l, [this] { return quit_; });
    // From here on Click returns false and ClickItem does nothing.
    on_click_ = nullptr;
    l.unlock();
    if (on_exit) on_exit();
  }
  void Quit() override {
    std::scoped_lock l(mu_);
    quit_ = true;
    cv_.notify_all();
  }

  // Clicks the first item whose title is `title`; false when none is.
  bool Click(const std::string& title) {
    std::function<void(Item)> click;
    Item item = 0;
    {
      std::scoped_lock l(mu_);
      for (size_t i = 0; i < entries_.size(); ++i) {
        // Separators have an empty title and are skipped, so a search for "" cannot land on one.
        // Disabled and hidden items still match.
        if (!entries_[i].separator && entries_[i].title == title) {
          item = static_cast<Item>(i + 1);
          break;
        }
      }
      click = on_click_;
    }
    if (item == 0 || !click) return false;
    click(item);
    return true;
  }
  // Clicks the sub-item of the n-th item (from 1).
  void ClickItem(Item item) {
    std::function<void(Item)> click;
    {
      std::scoped_lock l(mu_);
      click = on_click_;
    }
    if (click) click(item);
  }

  std::vector<Entry> Entries() {
    std::scoped_lock l(mu_);
    return entries_;
  }
  std::string Tooltip() {
    std::scoped_lock l(mu_);
    return tooltip_;
  }
  std::vector<uint8_t> Icon() {
    std::scoped_lock l(mu_);
    return icon_;
  }
  int Loops() {
    std::scoped_lock l(mu_);
    return loops_;
  }
  bool Quitted() {
    std::scoped_lock l(mu_);
    return quit_;
  }

 private:
  // Valid numbers run from 1 to the entry count; others are ignored. fn runs under mu_, so it must
  // not call the facility.
  void Edit(Item i, const std::function<void(Entry&)>& fn) {
    std::scoped_lock l(mu_);
    if (i >= 1 && static_cast<size_t>(i) <= entries_.size()) fn(entries_[i - 1]);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  std::string tooltip_;
  std::vector<uint8_t> icon_;
  std::function<void(Item)> on_click_;
  int loops_ = 0;
  bool quit_ = false;
};

}  // namespace luram::tray
