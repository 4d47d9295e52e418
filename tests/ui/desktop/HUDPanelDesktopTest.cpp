// Runs on a real X server with a window manager (tests/testsupport/run-with-desktop.sh).
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>


#include "platform/qt/QtMainExecutor.h"
#include "testsupport/DesktopDriving.h"
#include "ui/DictationHUDController.h"
#include "ui/DictationHUDPanel.h"
#include "ui/HUDContentView.h"
#include "ui/QtHUDWindowSystem.h"

namespace murmly {
namespace {

using testing::serveEventsUntil;
using testing::xdotool;

TEST(HUDPanelOnADesktop, ClickingItsButtonLeavesTheFocusedWindowFocused) {
  int argc = 1;
  char name[] = "murmly_hud_desktop_test";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  QtMainExecutor main;

  QLineEdit field;
  field.setWindowTitle("focus holder");
  field.setGeometry(100, 100, 320, 40);
  field.show();
  // On a loaded machine the window manager may map the window before it is ready to focus it:
  // ask again until it has.
  ASSERT_TRUE(serveEventsUntil([&] { return field.hasFocus() && QGuiApplication::focusWindow() == field.windowHandle(); },
                      15000, [&] {
                        field.activateWindow();
                        xdotool({"windowactivate", QString::number(field.winId())});
                      }));
  const std::string focusedBefore = xdotool({"getwindowfocus"});

  AppState state(main);
  QtHUDWindowSystem windows;
  std::vector<bool> requests;
  auto controller = DictationHUDController::create(
      main, state, [&](bool cancel) { requests.push_back(cancel); }, windows, true);
  state.transition(AppState::Phase::recording(false));
  ASSERT_TRUE(serveEventsUntil([&] {
    const HUDPanel* shown = controller->panel();
    return shown && shown->isVisible() && shown->alpha() > 0.99;
  }));
  DictationHUDPanel& hud = static_cast<DictationHUDPanel&>(*controller->panel());

  // Bottom centre of the 1280 × 800 screen, 40 px above its bottom edge.
  EXPECT_EQ(hud.geometry(), QRect(510, 716, 260, 44));
  EXPECT_NE(QGuiApplication::focusWindow(), hud.windowHandle());

  HUDCircleButton* confirm = hud.contentView()->trailingButton();
  const QPoint target = confirm->mapToGlobal(confirm->rect().center());
  xdotool({"mousemove", "--sync", QString::number(target.x()), QString::number(target.y()), "click", "1"});
  ASSERT_TRUE(serveEventsUntil([&] { return !requests.empty(); }));
  EXPECT_EQ(requests, std::vector<bool>{false});

  // Still the field's: neither Qt nor the X server moved the focus to the panel.
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 500) QApplication::processEvents(QEventLoop::AllEvents, 20);  // let a focus change arrive
  EXPECT_EQ(QGuiApplication::focusWindow(), field.windowHandle());
  EXPECT_EQ(xdotool({"getwindowfocus"}), focusedBefore);

  controller->hide(true);
  EXPECT_FALSE(hud.isVisible());
}

}  // namespace
}  // namespace murmly
