// The Qt status item in a real XEmbed system tray (trayer) on a private desktop
// (run-with-desktop.sh): started before any tray runs it says so and waits; once the tray
// starts the icon is embedded, and a click on it opens the menu, whose items can be chosen.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>


#include "platform/statusitem/QtStatusBar.h"
#include "support/CapturingLogSink.h"
#include "testsupport/DesktopDriving.h"

namespace murmly {
namespace {

using testing::serveEventsUntil;
using testing::xdotool;

void clickAt(QPoint point, int button) {
  xdotool({"mousemove", QString::number(point.x()), QString::number(point.y()), "click", QString::number(button)});
}

TEST(StatusItemOnADesktop, ShowsInTheTrayOnceItStartsAndItsMenuOpensAndChooses) {
  int argc = 1;
  char name[] = "murmly_statusitem_desktop_test";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  ScopedLogCapture logs;

  QtStatusBar bar;
  auto item = bar.makeStatusItem();
  auto& qt = static_cast<QtStatusItem&>(*item);
  item->setImage(StatusSymbol::mic, "Idle");
  int opened = 0;
  int quits = 0;
  item->menu().setWillOpen([&] { ++opened; });
  item->menu().addItem("Idle").setEnabled(false);
  item->menu().addSeparator();
  item->menu().addItem("Quit Murmly").setAction([&] { ++quits; });
  EXPECT_TRUE(logs.containsFragment(LogLevel::notice, "No system tray is running"));

  QProcess tray;
  tray.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                        "--heighttype", "pixel", "--height", "24"});
  ASSERT_TRUE(tray.waitForStarted(5000)) << "trayer is not installed (scripts/install-deps.sh installs it)";
  struct StopTray {
    QProcess& process;
    ~StopTray() {
      process.kill();
      process.waitForFinished(5000);
    }
  } stopTray{tray};

  ASSERT_TRUE(serveEventsUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
  // Embedded: the icon stands in the tray's 24-pixel bar at the top right of the 1280-pixel screen.
  ASSERT_TRUE(serveEventsUntil([&] {
    const QRect where = qt.trayIcon().geometry();
    return where.isValid() && where.width() > 0 && where.top() >= 0 && where.bottom() < 40 && where.left() > 1100;
  })) << "the icon was not embedded; it stands at " << qt.trayIcon().geometry().x() << ","
      << qt.trayIcon().geometry().y();

  // A left click opens the menu.
  clickAt(qt.trayIcon().geometry().center(), 1);
  ASSERT_TRUE(serveEventsUntil([&] { return qt.qmenu().isVisible(); }));
  EXPECT_EQ(opened, 1);

  QAction* quit = qt.qmenu().actions().at(2);
  ASSERT_EQ(quit->text(), "Quit Murmly");
  clickAt(qt.qmenu().mapToGlobal(qt.qmenu().actionGeometry(quit).center()), 1);
  ASSERT_TRUE(serveEventsUntil([&] { return quits == 1 && !qt.qmenu().isVisible(); }));

  // A right click opens it too; Escape closes it without choosing.
  clickAt(qt.trayIcon().geometry().center(), 3);
  ASSERT_TRUE(serveEventsUntil([&] { return qt.qmenu().isVisible(); }));
  EXPECT_EQ(opened, 2);
  xdotool({"key", "Escape"});
  ASSERT_TRUE(serveEventsUntil([&] { return !qt.qmenu().isVisible(); }));
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace murmly
