#pragma once

#include <memory>
#include <string>

#include <QIcon>

#include "platform/statusitem/StatusItem.h"

class QMenu;
class QSystemTrayIcon;

namespace murmly {

// The status area on Qt: a QSystemTrayIcon, which Qt shows through a StatusNotifierItem on the
// session bus where a watcher runs and in the XEmbed system tray otherwise, with a QMenu that
// opens on either mouse button. Where no tray host runs, one line says so and the program goes
// on without its icon: Qt shows it once a tray appears. Needs a QApplication; main thread only.
class QtStatusBar final : public StatusBar {
 public:
  std::unique_ptr<StatusItem> makeStatusItem() override;
};

class QtStatusMenu;

class QtStatusItem final : public StatusItem {
 public:
  QtStatusItem();
  ~QtStatusItem() override;
  QtStatusItem(const QtStatusItem&) = delete;
  QtStatusItem& operator=(const QtStatusItem&) = delete;

  void setImage(StatusSymbol symbol, const std::string& accessibilityDescription) override;
  StatusMenu& menu() override;

  QSystemTrayIcon& trayIcon() const { return *tray_; }
  QMenu& qmenu() const;

 private:
  std::unique_ptr<QtStatusMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
};

// The picture of `symbol`: a light line drawing with a dark edge, so that it reads on light
// and dark panels alike, at the sizes trays ask for.
QIcon statusSymbolIcon(StatusSymbol symbol);

}  // namespace murmly
