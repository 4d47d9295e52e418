// The Qt status item offscreen (no tray host): the menu it builds from the interface's calls, its
// actions and opening notice, the pictures, and the one line that says no tray is running.

#include "platform/statusitem/QtStatusBar.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>

#include <set>
#include <string>

#include "support/CapturingLogSink.h"

namespace murmly {
namespace {

QApplication& application() {
  static int argc = 1;
  static char name[] = "murmly_statusitem_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

class QtStatusBarTest : public ::testing::Test {
 protected:
  void SetUp() override { application(); }
  ScopedLogCapture logs_;
};

TEST_F(QtStatusBarTest, TheMenuFollowsTheCallsMadeOnIt) {
  QtStatusBar bar;
  auto item = bar.makeStatusItem();
  auto& qt = static_cast<QtStatusItem&>(*item);
  StatusMenu& menu = item->menu();
  int chosen = 0;
  int opened = 0;

  StatusMenuItem& phase = menu.addItem("Idle");
  phase.setEnabled(false);
  menu.addSeparator();
  StatusMenuItem& toggle = menu.addItem("Improve Text (Experimental)");
  toggle.setChecked(true);
  toggle.setAction([&] { ++chosen; });
  StatusMenuItem& quit = menu.addItem("Quit Murmly");
  quit.setKeyEquivalent("q");
  StatusMenuItem& grant = menu.insertItem(1, "Grant Accessibility\u2026");
  grant.setHidden(true);
  StatusMenuItem& models = menu.addItem("Speech model: Balanced \u2014 ready");
  StatusMenuItem& model = models.submenu().addItem("Use Rock & Roll");
  model.setIndentationLevel(1);
  menu.setWillOpen([&] { ++opened; });

  const QList<QAction*> actions = qt.qmenu().actions();
  ASSERT_EQ(actions.size(), 6);
  EXPECT_EQ(actions[0]->text(), "Idle");
  EXPECT_FALSE(actions[0]->isEnabled());
  EXPECT_EQ(actions[1]->text(), QString::fromUtf8("Grant Accessibility\u2026"));
  EXPECT_FALSE(actions[1]->isVisible());
  EXPECT_TRUE(actions[2]->isSeparator());
  EXPECT_TRUE(actions[3]->isCheckable());
  EXPECT_TRUE(actions[3]->isChecked());
  EXPECT_EQ(actions[4]->shortcut(), QKeySequence("Ctrl+Q"));
  ASSERT_NE(actions[5]->menu(), nullptr);
  // "&" is shown as itself, not taken as an accelerator mark.
  EXPECT_EQ(actions[5]->menu()->actions().at(0)->text(), "    Use Rock && Roll");

  // Choosing runs the action and leaves the check mark as the model set it.
  actions[3]->trigger();
  EXPECT_EQ(chosen, 1);
  EXPECT_TRUE(actions[3]->isChecked());
  toggle.setChecked(false);
  EXPECT_FALSE(actions[3]->isChecked());

  Q_EMIT qt.qmenu().aboutToShow();
  EXPECT_EQ(opened, 1);

  phase.setTitle("Recording");
  EXPECT_EQ(actions[0]->text(), "Recording");
}

// An item whose action rebuilds its own menu (the speech-model submenu after "Use …") must not
// touch the destroyed item.
TEST_F(QtStatusBarTest, AnActionMayEmptyTheMenuItIsIn) {
  QtStatusBar bar;
  auto item = bar.makeStatusItem();
  auto& qt = static_cast<QtStatusItem&>(*item);
  StatusMenu& submenu = item->menu().addItem("Speech model").submenu();
  int rebuilds = 0;
  std::function<void()> rebuild;
  rebuild = [&] {
    ++rebuilds;
    submenu.removeAll();
    submenu.addItem("Use Balanced").setAction(rebuild);
    submenu.addItem("Nested").submenu().addItem("inside");
  };
  rebuild();
  for (int round = 0; round < 3; ++round) {
    QMenu* menu = qt.qmenu().actions().at(0)->menu();
    ASSERT_NE(menu, nullptr);
    menu->actions().at(0)->trigger();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  EXPECT_EQ(rebuilds, 4);
  EXPECT_EQ(submenu.count(), 2u);
  EXPECT_EQ(qt.qmenu().actions().at(0)->menu()->actions().size(), 2);
}

TEST_F(QtStatusBarTest, EverySymbolHasAPictureOfItsOwn) {
  std::set<QByteArray> seen;
  for (StatusSymbol symbol : {StatusSymbol::mic, StatusSymbol::micFill, StatusSymbol::waveform,
                              StatusSymbol::exclamationmarkTriangle, StatusSymbol::micSlash,
                              StatusSymbol::waveformSlash, StatusSymbol::clock}) {
    SCOPED_TRACE(toString(symbol));
    const QImage image = statusSymbolIcon(symbol).pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(22, 22));
    int light = 0;
    int dark = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        if (pixel.alpha() < 128) continue;
        (pixel.lightness() > 160 ? light : dark)++;
      }
    }
    // Light lines on a dark edge, so the picture reads on light and dark panels.
    EXPECT_GT(light, 10);
    EXPECT_GT(dark, 10);
    seen.insert(QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()));
  }
  EXPECT_EQ(seen.size(), 7u);
}

TEST_F(QtStatusBarTest, WithoutATrayOneLineSaysSoAndTheItemStillWorks) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  QtStatusBar bar;
  auto item = bar.makeStatusItem();
  item->setImage(StatusSymbol::micFill, "Recording");
  EXPECT_TRUE(logs_.containsFragment(LogLevel::notice, "No system tray is running"));
  EXPECT_EQ(static_cast<QtStatusItem&>(*item).trayIcon().toolTip(), QString::fromUtf8("Murmly \u2014 Recording"));
}

}  // namespace
}  // namespace murmly
