#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace murmly {

// The pictures the status item shows, named after the symbols they stand for.
enum class StatusSymbol { mic, micFill, waveform, exclamationmarkTriangle, micSlash, waveformSlash, clock };

// "mic", "mic.fill", "waveform", "exclamationmark.triangle", "mic.slash", "waveform.slash", "clock".
std::string toString(StatusSymbol symbol);

class StatusMenu;

// One line of a status menu: enabled, unchecked, shown and without action, key or submenu until
// told otherwise. Owned by its menu; a reference to it ends when the menu is emptied.
class StatusMenuItem {
 public:
  virtual ~StatusMenuItem() = default;

  virtual void setTitle(const std::string& title) = 0;
  // A disabled line is shown greyed out and cannot be chosen; its submenu still opens.
  virtual void setEnabled(bool enabled) = 0;
  // A check mark beside the title.
  virtual void setChecked(bool checked) = 0;
  virtual void setHidden(bool hidden) = 0;
  // The letter shown as the item's keyboard shortcut ("y", ","); empty for none.
  virtual void setKeyEquivalent(const std::string& key) = 0;
  // How far the title is set in: 0 for none, 1 for one level.
  virtual void setIndentationLevel(int level) = 0;
  // Runs on the main thread when the user chooses the item; none: choosing does nothing.
  virtual void setAction(std::function<void()> action) = 0;
  // The item's submenu, made empty on first use; from then on the item opens it.
  virtual StatusMenu& submenu() = 0;
};

// A menu of items and separators. Main thread only.
class StatusMenu {
 public:
  virtual ~StatusMenu() = default;

  // A new item at `index` (past the end: at the end); separators count as entries.
  virtual StatusMenuItem& insertItem(std::size_t index, const std::string& title) = 0;
  virtual void insertSeparator(std::size_t index) = 0;
  virtual std::size_t count() const = 0;
  // Removes every entry; references to its items end.
  virtual void removeAll() = 0;
  // Runs on the main thread just before the menu is shown; none: nothing runs.
  virtual void setWillOpen(std::function<void()> handler) = 0;

  StatusMenuItem& addItem(const std::string& title) { return insertItem(count(), title); }
  void addSeparator() { insertSeparator(count()); }
};

// The program's icon in the desktop's status area (the system tray), with its menu. The icon
// is shown for as long as the item exists, whenever the desktop has a status area. Main thread
// only.
class StatusItem {
 public:
  virtual ~StatusItem() = default;

  // The picture, and the text that names it to assistive technology and in the icon's tooltip.
  virtual void setImage(StatusSymbol symbol, const std::string& accessibilityDescription) = 0;
  // The menu that opens from the icon.
  virtual StatusMenu& menu() = 0;
};

// The desktop's status area.
class StatusBar {
 public:
  virtual ~StatusBar() = default;

  // A square item with an empty menu and no picture yet.
  virtual std::unique_ptr<StatusItem> makeStatusItem() = 0;
};

}  // namespace murmly
