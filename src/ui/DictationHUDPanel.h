#pragma once

#include <QWidget>

#include <functional>

#include "ui/HUDPresentation.h"

class QPropertyAnimation;

namespace murmly {

class HUDContentView;

// The HUD's window: frameless, translucent, above other windows, never activated and never
// given the keyboard focus, so clicking its buttons leaves the focused application focused.
class DictationHUDPanel final : public QWidget, public HUDPanel {
 public:
  DictationHUDPanel(HUDViewModel& model, HUDActions actions, std::function<double()> frameTime = {});
  ~DictationHUDPanel() override;

  HUDContentView* contentView() const { return content_; }

  bool isVisible() const override { return QWidget::isVisible(); }
  void setFrame(const HUDRect& frame) override;
  void orderFrontRegardless() override;
  void orderOut() override;
  double alpha() const override { return windowOpacity(); }
  void setAlpha(double alpha) override;
  void animateAlpha(double alpha, Duration duration, HUDFadeCurve curve, std::function<void()> completion) override;

 private:
  void stopAnimation();

  HUDContentView* content_;
  QPropertyAnimation* fade_;
  std::function<void()> fadeCompletion_;
};

// Desktop coordinates of the HUD (origin lower left, y up) from Qt's (origin upper left, y down)
// and back: y is mirrored about the top of the virtual desktop.
HUDRect hudRectFromQt(const QRect& rect);
QRect qtRectFromHud(const HUDRect& rect);

}  // namespace murmly
