/*
 * Puts the HUD's content in a top-level window that refuses focus and fades it with one animation
 * of the window opacity. The window starts at opacity 0, so orderFrontRegardless() alone shows
 * nothing until setAlpha() or animateAlpha() raises it. One fade and one completion are held at a
 * time: setting the opacity or starting another fade first stops the running one and runs its
 * completion.
 */
#include "ui/DictationHUDPanel.h"

#include <QPropertyAnimation>

#include <chrono>
#include <cmath>

#include "ui/HUDContentView.h"

namespace murmly {

// A rect at Qt y 100 with height 44 has its lower edge at 144, so its HUD y is -144;
// qtRectFromHud() turns that back into -(-144 + 44) = 100.
HUDRect hudRectFromQt(const QRect& rect) {
  return HUDRect{static_cast<double>(rect.x()), -static_cast<double>(rect.y() + rect.height()),
                 static_cast<double>(rect.width()), static_cast<double>(rect.height())};
}

QRect qtRectFromHud(const HUDRect& rect) {
  return QRect(static_cast<int>(std::lround(rect.x)), static_cast<int>(std::lround(-(rect.y + rect.height))),
               static_cast<int>(std::lround(rect.width)), static_cast<int>(std::lround(rect.height)));
}

DictationHUDPanel::DictationHUDPanel(HUDViewModel& model, HUDActions actions, std::function<double()> frameTime)
    : QWidget(nullptr,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                  Qt::NoDropShadowWindowHint),
      content_(new HUDContentView(model, std::move(actions), std::move(frameTime), this)),
      fade_(new QPropertyAnimation(this, "windowOpacity", this)) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_X11DoNotAcceptFocus);
  setFocusPolicy(Qt::NoFocus);
  setWindowTitle("Murmly");
  setFixedSize(HUDContentView::kWidth, HUDContentView::kHeight);
  content_->move(0, 0);
  setWindowOpacity(0);
  QObject::connect(fade_, &QPropertyAnimation::finished, this, [this] {
    // Emptied before the call, so a completion that starts another fade can store its own without
    // losing it.
    if (auto completion = std::exchange(fadeCompletion_, nullptr)) completion();
  });
}

DictationHUDPanel::~DictationHUDPanel() { fadeCompletion_ = nullptr; }

void DictationHUDPanel::setFrame(const HUDRect& frame) {
  const QRect rect = qtRectFromHud(frame);
  // The content keeps its 260 × 44; a smaller frame (a tiny screen) clips it.
  setFixedSize(rect.size());
  move(rect.topLeft());
}

void DictationHUDPanel::orderFrontRegardless() {
  if (!QWidget::isVisible()) show();
  raise();
}

void DictationHUDPanel::orderOut() { hide(); }

void DictationHUDPanel::stopAnimation() {
  if (fade_->state() == QAbstractAnimation::Running) {
    fade_->stop();  // stop() does not emit finished: run the completion as promised
    if (auto completion = std::exchange(fadeCompletion_, nullptr)) completion();
  }
}

void DictationHUDPanel::setAlpha(double alpha) {
  stopAnimation();
  setWindowOpacity(alpha);
}

void DictationHUDPanel::animateAlpha(double alpha, Duration duration, HUDFadeCurve curve,
                                     std::function<void()> completion) {
  // Comes before the new completion is stored, because it runs the old one.
  stopAnimation();
  fadeCompletion_ = std::move(completion);
  fade_->setDuration(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
  fade_->setEasingCurve(curve == HUDFadeCurve::easeOut ? QEasingCurve::OutQuad : QEasingCurve::InQuad);
  // Starts from the opacity reached so far: a fade-in that interrupts a fade-out at 0.4 goes on
  // from 0.4 without a jump.
  fade_->setStartValue(windowOpacity());
  fade_->setEndValue(alpha);
  fade_->start();
}

}  // namespace murmly
