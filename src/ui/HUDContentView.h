#pragma once

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <vector>

#include "support/Published.h"
#include "ui/HUDPresentation.h"
#include "ui/HUDViewModel.h"

class QTimer;
class QVariantAnimation;

namespace murmly {

class HUDCircleButton;

// What the HUD panel draws: a 260 × 44 pill with a round button at each end and, between them,
// the live or frozen waveform, a progress row or a one-line message, as the view model's state
// says. Painted by hand; redraws every displayed frame only while something moves (the live
// waveform, an indeterminate bar). Main thread only.
class HUDContentView final : public QWidget {
 public:
  // `frameTime` answers the display time in seconds (any monotone clock); tests fix it.
  HUDContentView(HUDViewModel& model, HUDActions actions, std::function<double()> frameTime = {},
                 QWidget* parent = nullptr);
  ~HUDContentView() override;

  static constexpr int kWidth = 260;
  static constexpr int kHeight = 44;

  // The two buttons, for tests and assistive technology.
  HUDCircleButton* leadingButton() const { return leading_; }
  HUDCircleButton* trailingButton() const { return trailing_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void stateChanged(const HUDVisualState& state);
  void updateButtons(const HUDVisualState& state);
  void updateFrameTimer();
  void paintCentre(QPainter& painter, const QRectF& area, const HUDVisualState& state);
  void paintWaveform(QPainter& painter, const QRectF& area, const std::vector<double>& heights, const QColor& colour);
  void paintProgressRow(QPainter& painter, const QRectF& area, const QString& text, std::optional<double> progress);

  HUDViewModel& model_;
  HUDActions actions_;
  std::function<double()> frameTime_;
  HUDCircleButton* leading_;
  HUDCircleButton* trailing_;
  QTimer* frameTimer_;
  QVariantAnimation* transition_;
  double centreOpacity_ = 1;
  std::vector<Subscription> subscriptions_;
};

// A round 24 × 24 button drawing a symbol ("xmark", "checkmark") on a filled circle, with a
// circular hit shape. An absent button keeps its place but is invisible and ignores clicks.
class HUDCircleButton final : public QAbstractButton {
 public:
  enum class Symbol { xmark, checkmark };
  HUDCircleButton(Symbol symbol, QWidget* parent);

  void setAction(std::function<void()> action) { action_ = std::move(action); }
  void setPresent(bool present);
  bool isPresent() const { return present_; }
  void setFill(const QColor& fill);

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& position) const override;

 private:
  Symbol symbol_;
  bool present_ = false;
  QColor fill_;
  std::function<void()> action_;
};

}  // namespace murmly
