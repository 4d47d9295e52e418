/*
 * Stands in for the platform side of the HUD, so controller tests can run without real windows,
 * screens or animation time. The window system hands out a recording panel and keeps a raw pointer
 * to it, along with the actions it was given. Tests set the public fields to describe the
 * environment, call the stored change handlers to announce a change, and end fades with
 * finishFade().
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui/HUDPresentation.h"

namespace murmly {

// A panel that records what the controller asks of it. Fades finish only when the test says.
class FakeHUDPanel final : public HUDPanel {
 public:
  struct Fade {
    double alpha;
    Duration duration;
    HUDFadeCurve curve;
  };

  bool isVisible() const override { return visible; }
  void setFrame(const HUDRect& rect) override { frame = rect; }
  void orderFrontRegardless() override {
    visible = true;
    ++ordersFront;
  }
  void orderOut() override { visible = false; }
  double alpha() const override { return alphaValue; }
  void setAlpha(double value) override {
    // A running fade is completed first, so its callback runs before the new value is set and
    // cannot overwrite it. Setting 0.5 during a fade to 1 passes through 1 and ends at 0.5.
    finishFade();
    alphaValue = value;
  }
  void animateAlpha(double value, Duration duration, HUDFadeCurve curve, std::function<void()> done) override {
    finishFade();
    fades.push_back({value, duration, curve});
    // alpha() keeps its old value while the fade is pending; the target is applied only by
    // finishFade(). The stored completion doubles as the sign that a fade is running.
    pendingAlpha = value;
    completion = std::move(done);
  }
  // Ends the running fade at its target and runs its completion.
  void finishFade() {
    if (!completion) return;
    alphaValue = pendingAlpha;
    // The member is emptied before the call, so the callback sees no running fade and may start a
    // new one, whose completion then stays stored.
    auto done = std::exchange(completion, nullptr);
    done();
  }
  bool isFading() const { return static_cast<bool>(completion); }

  bool visible = false;
  double alphaValue = 0;
  HUDRect frame;
  int ordersFront = 0;
  std::vector<Fade> fades;
  double pendingAlpha = 0;
  std::function<void()> completion;
};

class FakeHUDWindowSystem final : public HUDWindowSystem {
 public:
  std::unique_ptr<HUDPanel> makePanel(HUDViewModel&, HUDActions panelActions) override {
    ++panelsMade;
    actions = std::move(panelActions);
    auto made = std::make_unique<FakeHUDPanel>();
    // Ownership goes to the caller. This pointer is only a view for the test: it is null before
    // the first makePanel(), follows the latest panel and is valid only while the caller keeps
    // that panel.
    panel = made.get();
    return made;
  }
  std::optional<HUDScreen> mainScreen() const override { return main; }
  std::vector<HUDScreen> screens() const override { return allScreens; }
  std::pair<double, double> mouseLocation() const override { return mouse; }
  bool isAnyMouseButtonPressed() const override { return buttonPressed; }
  bool reduceMotion() const override { return reduce; }

  // Holds one handler at a time, so a second observer replaces the first. Ending the subscription
  // clears the handler through this, so the fake must outlive it. The two observers below work the
  // same way.
  Subscription observeReduceMotion(std::function<void()> changed) override {
    reduceMotionChanged = std::move(changed);
    return Subscription([this] { reduceMotionChanged = nullptr; });
  }
  Subscription observeScreens(std::function<void()> changed) override {
    screensChanged = std::move(changed);
    return Subscription([this] { screensChanged = nullptr; });
  }
  Subscription observeActiveSpace(std::function<void()> changed) override {
    spaceChanged = std::move(changed);
    return Subscription([this] { spaceChanged = nullptr; });
  }

  std::optional<HUDScreen> main = HUDScreen{{0, 0, 1280, 800}, {0, 0, 1280, 776}};
  // Separate from main, though both start with the same screen; a test that changes one has to
  // change the other to keep them in step.
  std::vector<HUDScreen> allScreens{HUDScreen{{0, 0, 1280, 800}, {0, 0, 1280, 776}}};
  std::pair<double, double> mouse{10, 10};
  bool buttonPressed = false;
  bool reduce = false;
  int panelsMade = 0;
  FakeHUDPanel* panel = nullptr;
  HUDActions actions;
  std::function<void()> reduceMotionChanged;
  std::function<void()> screensChanged;
  std::function<void()> spaceChanged;
};

}  // namespace murmly
