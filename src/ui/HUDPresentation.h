#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "support/Clock.h"
#include "support/Published.h"

namespace murmly {

class HUDViewModel;

// A rectangle in desktop coordinates with the origin at the lower left and y growing upwards
// (the window-system adapter converts from its own).
struct HUDRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double maxX() const { return x + width; }
  double midX() const { return x + width / 2; }
  double minY() const { return y; }
  double maxY() const { return y + height; }
  bool contains(double px, double py) const { return px >= minX() && px < maxX() && py >= minY() && py < maxY(); }
  bool operator==(const HUDRect&) const = default;
};

struct HUDScreen {
  HUDRect frame;
  HUDRect visibleFrame;  // without panels and docks
  bool operator==(const HUDScreen&) const = default;
};

// The frame of a panel of `size` (width and height of the rectangle) in `visibleFrame`:
// centred horizontally, its lower edge `margin` above the bottom, shrunk to fit, its origin
// rounded to whole points (halves away from zero).
HUDRect hudPanelFrame(const HUDRect& visibleFrame, double width, double height, double margin);

enum class HUDFadeCurve { easeOut, easeIn };

// The actions the panel's buttons run.
struct HUDActions {
  std::function<void()> onCancel;
  std::function<void()> onConfirm;
  std::function<void()> onDismiss;
};

// The floating panel as the controller drives it. Main thread only.
class HUDPanel {
 public:
  virtual ~HUDPanel() = default;
  virtual bool isVisible() const = 0;
  virtual void setFrame(const HUDRect& frame) = 0;
  // Shows the panel above other windows without activating the application or taking focus.
  virtual void orderFrontRegardless() = 0;
  virtual void orderOut() = 0;
  virtual double alpha() const = 0;
  virtual void setAlpha(double alpha) = 0;
  // Animates the opacity to `alpha`; `completion` runs on the main thread when it ends (also
  // when a later animation or setAlpha interrupts it).
  virtual void animateAlpha(double alpha, Duration duration, HUDFadeCurve curve, std::function<void()> completion) = 0;
};

// The desktop around the panel: screens, pointer, mouse buttons, the reduce-motion setting and
// the notices of their changes. Main thread only.
class HUDWindowSystem {
 public:
  virtual ~HUDWindowSystem() = default;

  // The panel with the content view for `model` and `actions`, created hidden with alpha 0.
  virtual std::unique_ptr<HUDPanel> makePanel(HUDViewModel& model, HUDActions actions) = 0;

  virtual std::optional<HUDScreen> mainScreen() const = 0;
  virtual std::vector<HUDScreen> screens() const = 0;
  virtual std::pair<double, double> mouseLocation() const = 0;
  virtual bool isAnyMouseButtonPressed() const = 0;
  virtual bool reduceMotion() const = 0;

  // Observers; each runs on the main thread until its subscription ends.
  [[nodiscard]] virtual Subscription observeReduceMotion(std::function<void()> changed) = 0;
  [[nodiscard]] virtual Subscription observeScreens(std::function<void()> changed) = 0;
  // The current workspace (virtual desktop) changed.
  [[nodiscard]] virtual Subscription observeActiveSpace(std::function<void()> changed) = 0;
};

}  // namespace murmly
