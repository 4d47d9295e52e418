#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/statusitem/StatusItem.h"

namespace murmly::testing {

class FakeStatusMenu;

// A menu line that records what it was told; the test chooses it as the user would.
class FakeStatusMenuItem final : public StatusMenuItem {
 public:
  explicit FakeStatusMenuItem(std::string itemTitle) : title(std::move(itemTitle)) {}

  std::string title;
  bool enabled = true;
  bool checked = false;
  bool hidden = false;
  std::string keyEquivalent;
  int indentation = 0;
  std::function<void()> action;
  std::unique_ptr<FakeStatusMenu> sub;

  void setTitle(const std::string& value) override { title = value; }
  void setEnabled(bool value) override { enabled = value; }
  void setChecked(bool value) override { checked = value; }
  void setHidden(bool value) override { hidden = value; }
  void setKeyEquivalent(const std::string& key) override { keyEquivalent = key; }
  void setIndentationLevel(int level) override { indentation = level; }
  void setAction(std::function<void()> value) override { action = std::move(value); }
  StatusMenu& submenu() override;
  FakeStatusMenu& openSubmenu();

  // The user chooses the line: only a shown, enabled line with an action can be chosen.
  void choose() {
    if (hidden || !enabled || !action) throw std::logic_error("\"" + title + "\" cannot be chosen");
    std::function<void()> run = action;
    run();
  }
};

class FakeStatusMenu final : public StatusMenu {
 public:
  StatusMenuItem& insertItem(std::size_t index, const std::string& title) override {
    auto item = std::make_unique<FakeStatusMenuItem>(title);
    StatusMenuItem& result = *item;
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(std::min(index, entries.size())), std::move(item));
    return result;
  }
  void insertSeparator(std::size_t index) override {
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(std::min(index, entries.size())), nullptr);
  }
  std::size_t count() const override { return entries.size(); }
  void removeAll() override {
    entries.clear();
    ++rebuilds;
  }
  void setWillOpen(std::function<void()> handler) override { willOpen = std::move(handler); }

  // The user opens the menu.
  void open() {
    if (willOpen) willOpen();
  }

  // The shown lines: "---" for a separator, "✓ " before a checked title, two spaces per
  // indentation level, " [disabled]" after a disabled one; hidden lines are left out.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    for (const auto& entry : entries) {
      if (!entry) {
        result.push_back("---");
        continue;
      }
      if (entry->hidden) continue;
      result.push_back(std::string(2 * static_cast<std::size_t>(entry->indentation), ' ') +
                       (entry->checked ? "\u2713 " : "") + entry->title + (entry->enabled ? "" : " [disabled]"));
    }
    return result;
  }

  // The first line with this title, hidden or not; fails when there is none.
  FakeStatusMenuItem& item(const std::string& title) const {
    if (FakeStatusMenuItem* found = find(title)) return *found;
    throw std::logic_error("no menu line \"" + title + "\"");
  }
  FakeStatusMenuItem* find(const std::string& title) const {
    for (const auto& entry : entries) {
      if (entry && entry->title == title) return entry.get();
    }
    return nullptr;
  }
  // The first line whose title starts with `prefix`; fails when there is none.
  FakeStatusMenuItem& itemStartingWith(const std::string& prefix) const {
    for (const auto& entry : entries) {
      if (entry && entry->title.rfind(prefix, 0) == 0) return *entry;
    }
    throw std::logic_error("no menu line starting with \"" + prefix + "\"");
  }

  std::vector<std::unique_ptr<FakeStatusMenuItem>> entries;  // null: a separator
  std::function<void()> willOpen;
  int rebuilds = 0;
};

inline StatusMenu& FakeStatusMenuItem::submenu() {
  if (!sub) sub = std::make_unique<FakeStatusMenu>();
  return *sub;
}

inline FakeStatusMenu& FakeStatusMenuItem::openSubmenu() {
  if (!sub) throw std::logic_error("\"" + title + "\" has no submenu");
  return *sub;
}

class FakeStatusItem final : public StatusItem {
 public:
  std::optional<StatusSymbol> symbol;
  std::string accessibilityDescription;
  FakeStatusMenu statusMenu;

  void setImage(StatusSymbol value, const std::string& description) override {
    symbol = value;
    accessibilityDescription = description;
  }
  StatusMenu& menu() override { return statusMenu; }
};

// Hands out status items and keeps a pointer to the last one, which lives as long as its owner.
class FakeStatusBar final : public StatusBar {
 public:
  std::unique_ptr<StatusItem> makeStatusItem() override {
    auto item = std::make_unique<FakeStatusItem>();
    last = item.get();
    ++made;
    return item;
  }

  FakeStatusItem* last = nullptr;
  int made = 0;
};

}  // namespace murmly::testing
