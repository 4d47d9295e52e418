#pragma once

#include <memory>

#include "platform/desktop/ReduceMotionSetting.h"
#include "ui/HUDPresentation.h"

namespace murmly {

// The HUD's desktop on Qt: screens from QGuiApplication (the primary screen stands for the
// main screen), the pointer from QCursor, buttons from Qt's own mouse state (buttons pressed on
// our windows, which is where a press can meet a hide), reduce motion from the desktop setting.
// The active workspace has no portable change notice; panels of Qt::Tool windows follow the
// window manager's placement there. Needs a QApplication; main thread only.
class QtHUDWindowSystem final : public HUDWindowSystem {
 public:
  QtHUDWindowSystem();
  ~QtHUDWindowSystem() override;

  std::unique_ptr<HUDPanel> makePanel(HUDViewModel& model, HUDActions actions) override;
  std::optional<HUDScreen> mainScreen() const override;
  std::vector<HUDScreen> screens() const override;
  std::pair<double, double> mouseLocation() const override;
  bool isAnyMouseButtonPressed() const override;
  bool reduceMotion() const override;

  Subscription observeReduceMotion(std::function<void()> changed) override;
  Subscription observeScreens(std::function<void()> changed) override;
  Subscription observeActiveSpace(std::function<void()> changed) override;

 private:
  ReduceMotionSetting reduceMotion_;
};

}  // namespace murmly
