/*
 * Paints the HUD pill and runs its two round buttons from the view model's state. A published
 * state goes to stateChanged(), which sets the buttons, starts or stops the frame timer and fades
 * the centre in; paintEvent() later reads the stored state and has paintCentre() draw the
 * waveform, a progress row or a message. Moving parts take their position from frameTime_ at paint
 * time, so the timer does no more than ask for repaints.
 */
#include "ui/HUDContentView.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace murmly {
namespace {

constexpr double kPadding = 10;
constexpr double kSpacing = 8;
constexpr double kButton = 24;
constexpr double kBadgeWidth = 68;
constexpr double kBadgeSpacing = 6;
constexpr double kBarWidth = 2;
constexpr double kBarSpacing = 2;
constexpr double kRowHeight = 20;

QColor primaryColour() { return QColor(28, 28, 30); }
QColor secondaryColour() { return QColor(28, 28, 30, 140); }
QColor accentColour() { return QColor(10, 122, 255); }
QColor withAlpha(QColor colour, double alpha) {
  // Scales the alpha the colour already has and caps it at 1: a fill of 0.08 times 1.8 becomes
  // 0.144, while an opaque colour times 0.1 becomes 0.1.
  colour.setAlphaF(static_cast<float>(std::min(1.0, colour.alphaF() * alpha)));
  return colour;
}

QColor toneColour(HUDVisualState::Tone tone) {
  switch (tone) {
    case HUDVisualState::Tone::neutral: return primaryColour();
    case HUDVisualState::Tone::warning: return QColor(255, 149, 0);
    case HUDVisualState::Tone::error: return QColor(255, 59, 48);
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new tone is not handled.
  return primaryColour();
}

QFont systemFont(int pixelSize, QFont::Weight weight) {
  QFont font;
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  return font;
}

double steadySeconds() {
  // The steady clock does not jump when the system time is changed, so animations run on evenly.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The finite check comes first because clamp would pass NaN through. Infinity also gives 0, not 1.
double unitInterval(double value) { return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0; }

}  // namespace

// --- HUDCircleButton -----------------------------------------------------------------------

HUDCircleButton::HUDCircleButton(Symbol symbol, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol), fill_(withAlpha(primaryColour(), 0.08)) {
  setFixedSize(static_cast<int>(kButton), static_cast<int>(kButton));
  // A click must not move the keyboard focus to the button.
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  QObject::connect(this, &QAbstractButton::clicked, this, [this] {
    if (present_ && action_) action_();
  });
  // Starts absent; updateButtons() brings the button in when a state calls for it.
  setPresent(false);
}

// An absent button keeps its place and stays a visible widget to Qt, but it paints nothing, is
// disabled and lets mouse events through to the view beneath.
void HUDCircleButton::setPresent(bool present) {
  present_ = present;
  setEnabled(present);
  setAttribute(Qt::WA_TransparentForMouseEvents, !present);
  update();
}

void HUDCircleButton::setFill(const QColor& fill) {
  fill_ = fill;
  update();
}

bool HUDCircleButton::hitButton(const QPoint& position) const {
  const QPointF d = QPointF(position) - QPointF(kButton / 2, kButton / 2);
  // Only the disc takes clicks, not the square around it: the point (2, 2) lies about 14.1 from
  // the centre (12, 12), beyond the radius of 12, and misses.
  return std::hypot(d.x(), d.y()) <= kButton / 2;
}

void HUDCircleButton::paintEvent(QPaintEvent*) {
  if (!present_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // The pressed look is the same fill with a stronger alpha, so it follows whatever setFill()
  // chose.
  painter.setBrush(isDown() ? withAlpha(fill_, 1.8) : fill_);
  painter.drawEllipse(QRectF(0, 0, kButton, kButton));
  QPen pen(primaryColour(), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  const QPointF c(kButton / 2, kButton / 2);
  if (symbol_ == Symbol::xmark) {
    const double d = 3.6;
    painter.drawLine(c + QPointF(-d, -d), c + QPointF(d, d));
    painter.drawLine(c + QPointF(-d, d), c + QPointF(d, -d));
  } else {
    // Offsets are from the centre with y growing downwards: the tick runs from (7.8, 12.2) down to
    // (10.8, 15.2) and up to (16.4, 8.6).
    QPainterPath tick;
    tick.moveTo(c + QPointF(-4.2, 0.2));
    tick.lineTo(c + QPointF(-1.2, 3.2));
    tick.lineTo(c + QPointF(4.4, -3.4));
    painter.drawPath(tick);
  }
}

// --- HUDContentView ------------------------------------------------------------------------

HUDContentView::HUDContentView(HUDViewModel& model, HUDActions actions, std::function<double()> frameTime,
                               QWidget* parent)
    : QWidget(parent),
      model_(model),
      actions_(std::move(actions)),
      frameTime_(frameTime ? std::move(frameTime) : std::function<double()>(steadySeconds)),
      leading_(new HUDCircleButton(HUDCircleButton::Symbol::xmark, this)),
      trailing_(new HUDCircleButton(HUDCircleButton::Symbol::checkmark, this)),
      frameTimer_(new QTimer(this)),
      transition_(new QVariantAnimation(this)) {
  setFixedSize(kWidth, kHeight);
  setAttribute(Qt::WA_TranslucentBackground);
  const int buttonY = static_cast<int>((kHeight - kButton) / 2);
  leading_->move(static_cast<int>(kPadding), buttonY);
  trailing_->move(static_cast<int>(kWidth - kPadding - kButton), buttonY);
  trailing_->setAccessibleName("Stop and insert");
  trailing_->setAction([this] {
    if (actions_.onConfirm) actions_.onConfirm();
  });
  // The leading button decides between dismissing and cancelling when it is pressed.
  leading_->setAction([this] {
    // Only a message is dismissed; every other kind cancels. updateButtons() makes the same split
    // for the accessible name, so change both together.
    const auto& action =
        model_.state->kind() == HUDVisualState::Kind::message ? actions_.onDismiss : actions_.onCancel;
    if (action) action();
  });

  frameTimer_->setTimerType(Qt::PreciseTimer);
  // About 62 repaints a second. A late tick drops a frame but does not slow the motion, as
  // positions come from the clock.
  frameTimer_->setInterval(16);
  QObject::connect(frameTimer_, &QTimer::timeout, this, [this] { update(); });

  transition_->setDuration(180);
  transition_->setEasingCurve(QEasingCurve::InOutQuad);
  transition_->setStartValue(0.0);
  transition_->setEndValue(1.0);
  QObject::connect(transition_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    // Only the centre fades; the pill and the buttons are drawn without this opacity.
    centreOpacity_ = value.toDouble();
    update();
  });

  // Subscribed last, so that a delivery finds the buttons, the timer and the transition set up.
  subscriptions_.push_back(model_.state.subscribe([this](const HUDVisualState& state) { stateChanged(state); }));
  subscriptions_.push_back(model_.reduceMotion.subscribe([this](bool) { update(); }));
}

HUDContentView::~HUDContentView() = default;

void HUDContentView::stateChanged(const HUDVisualState& state) {
  // Published delivers before storing: work from the value handed in.
  updateButtons(state);
  // Frames are needed where the picture changes with time alone. A download's bar depends on the
  // fraction carried by the state, so the repaint at the end of this method is enough for it.
  const bool moving = state.kind() == HUDVisualState::Kind::listening ||
                      (state.isLoader() && !(state.kind() == HUDVisualState::Kind::preparingModel &&
                                             state.progress().kind() == HUDVisualState::ProgressKind::Kind::downloading));
  if (moving) {
    frameTimer_->start();
  } else {
    frameTimer_->stop();
  }
  if (model_.reduceMotion.get() || state.kind() == HUDVisualState::Kind::hidden) {
    transition_->stop();
    // Stopping the animation leaves the opacity where it was, say at 0.4, so it is set to full by
    // hand.
    centreOpacity_ = 1;
  } else {
    // Starting a running animation has no effect; stopping it first makes the fade begin again
    // from 0.
    transition_->stop();
    transition_->start();
  }
  // The repaint waits for the event loop, by which time the new state is stored and paintEvent()
  // can read it from the model.
  update();
}

void HUDContentView::updateButtons(const HUDVisualState& state) {
  using Kind = HUDVisualState::Kind;
  // Leaves the leading button in listening, preparing, transcribing and message states; the
  // trailing one belongs to listening alone.
  const bool leadingPresent = state.kind() != Kind::hidden && state.kind() != Kind::inserting;
  leading_->setPresent(leadingPresent);
  leading_->setAccessibleName(state.kind() == Kind::message ? "Dismiss message" : "Cancel dictation");
  trailing_->setPresent(state.kind() == Kind::listening);
  trailing_->setFill(state.kind() == Kind::listening && state.handsFree() ? withAlpha(accentColour(), 0.22)
                                                                          : withAlpha(primaryColour(), 0.08));
}

void HUDContentView::paintEvent(QPaintEvent*) {
  const HUDVisualState& state = model_.state.get();
  // Nothing is painted, and with the translucent background the widget is then fully transparent.
  if (state.kind() == HUDVisualState::Kind::hidden) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The pill: a capsule with a translucent light fill and a hairline edge.
  QPainterPath pill;
  // The half-pixel inset keeps the 1-wide edge sharp, and a radius of half the inset height makes
  // the ends full half circles.
  pill.addRoundedRect(QRectF(0.5, 0.5, kWidth - 1, kHeight - 1), (kHeight - 1) / 2.0, (kHeight - 1) / 2.0);
  painter.setPen(QPen(QColor(0, 0, 0, 38), 1));
  painter.setBrush(QColor(246, 246, 248, 238));
  painter.drawPath(pill);

  // Keeps 10 + 24 + 8 = 42 free on both sides, so the centre clears the buttons and stays in the
  // middle even when one is absent.
  const double centreX = kPadding + kButton + kSpacing;
  const QRectF centre(centreX, 0, kWidth - 2 * centreX, kHeight);
  // Set after the pill is drawn, so that the fade touches only what follows.
  painter.setOpacity(centreOpacity_);
  paintCentre(painter, centre, state);
}

void HUDContentView::paintCentre(QPainter& painter, const QRectF& area, const HUDVisualState& state) {
  using Kind = HUDVisualState::Kind;
  WaveformDriver& driver = model_.waveform();
  switch (state.kind()) {
    case Kind::listening: {
      // Only listening takes a new sample; the inserting branch below reuses the last heights.
      const std::vector<double> heights = driver.sample(frameTime_());
      // Twenty bars give 68 + 6 + 20 * 2 + 19 * 2 = 152. The empty check matters because size() -
      // 1 is unsigned and would wrap round to a huge number.
      const double rowWidth = kBadgeWidth + kBadgeSpacing + heights.size() * kBarWidth +
                              (heights.empty() ? 0 : (heights.size() - 1) * kBarSpacing);
      const double x = area.center().x() - rowWidth / 2;
      const QColor colour = state.handsFree() ? accentColour() : secondaryColour();
      if (state.handsFree()) {
        // The badge: a small padlock and "Hands-free"; invisible, but in place, otherwise.
        painter.save();
        painter.setPen(QPen(colour, 1.1));
        painter.setBrush(Qt::NoBrush);
        const double cy = area.center().y();
        // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock, so this is
        // the upper half: the shackle above the body drawn next.
        painter.drawArc(QRectF(x + 1.2, cy - 4.6, 4.6, 5.2), 0, 180 * 16);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawRoundedRect(QRectF(x, cy - 1.6, 7, 5.4), 1, 1);
        painter.setPen(colour);
        painter.setFont(systemFont(9, QFont::DemiBold));
        // The text starts 10 from the badge's left edge, which leaves a gap of 3 after the lock
        // body of width 7.
        painter.drawText(QRectF(x + 10, area.top(), kBadgeWidth - 10, area.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, "Hands-free");
        painter.restore();
      }
      paintWaveform(painter, QRectF(x + kBadgeWidth + kBadgeSpacing, area.center().y() - kRowHeight / 2,
                                    rowWidth - kBadgeWidth - kBadgeSpacing, kRowHeight),
                    heights, colour);
      return;
    }
    case Kind::preparingModel:
      if (state.progress().kind() == HUDVisualState::ProgressKind::Kind::downloading) {
        paintProgressRow(painter, area, "Downloading the speech model", state.progress().fraction());
      } else {
        paintProgressRow(painter, area, QString::fromUtf8("Preparing the speech model — first run only"), std::nullopt);
      }
      return;
    case Kind::transcribing:
      // Without the loader this kind falls through and shows the last waveform, just as inserting
      // does.
      if (state.showsLoader()) {
        paintProgressRow(painter, area, QString::fromUtf8("Transcribing…"), std::nullopt);
        return;
      }
      [[fallthrough]];
    case Kind::inserting: {
      const std::vector<double>& heights = driver.lastHeights();
      // No badge space is counted here, so the bars alone are centred; twenty of them take 78.
      const double width = heights.size() * kBarWidth + (heights.empty() ? 0 : (heights.size() - 1) * kBarSpacing);
      paintWaveform(painter, QRectF(area.center().x() - width / 2, area.center().y() - kRowHeight / 2, width, kRowHeight),
                    heights, secondaryColour());
      return;
    }
    case Kind::message: {
      painter.setPen(toneColour(state.tone()));
      painter.setFont(systemFont(11, QFont::Medium));
      // At most two lines, centred; longer text is cut at the end of the second line.
      const QFontMetricsF metrics(painter.font());
      QString text = QString::fromStdString(state.text());
      const QRectF box(area.left(), area.top() + 2, area.width(), area.height() - 4);
      const double twoLines = metrics.lineSpacing() * 2;
      const QRectF needed = metrics.boundingRect(box, Qt::AlignCenter | Qt::TextWordWrap, text);
      // The half pixel allows for rounding in the font metrics, so text of exactly two lines is
      // not cut.
      if (needed.height() > twoLines + 0.5) {
        // Measures with the ellipsis added, since it can itself push the text onto a third line.
        // One character is always kept, so the loop ends even if nothing fits.
        while (text.size() > 1 &&
               metrics.boundingRect(box, Qt::AlignCenter | Qt::TextWordWrap, text + QString::fromUtf8("…")).height() >
                   twoLines + 0.5) {
          text.chop(1);
        }
        text += QString::fromUtf8("…");
      }
      painter.drawText(box, Qt::AlignCenter | Qt::TextWordWrap, text);
      return;
    }
    // paintEvent() has already returned for this kind; the case keeps the switch complete.
    case Kind::hidden: return;
  }
}

void HUDContentView::paintWaveform(QPainter& painter, const QRectF& area, const std::vector<double>& heights,
                                   const QColor& colour) {
  painter.save();
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  double x = area.left();
  for (double height : heights) {
    // Heights are fractions of the 20 high row, with a floor of 2: 0.5 gives 10, while 0.05 would
    // give 1 and becomes 2. A silent bar thus remains as a round dot.
    const double h = std::max(kRowHeight * unitInterval(height), 2.0);
    // Each bar is centred on the row's middle line, so it grows up and down alike.
    painter.drawRoundedRect(QRectF(x, area.center().y() - h / 2, kBarWidth, h), kBarWidth / 2, kBarWidth / 2);
    x += kBarWidth + kBarSpacing;
  }
  painter.restore();
}

void HUDContentView::paintProgressRow(QPainter& painter, const QRectF& area, const QString& text,
                                      std::optional<double> progress) {
  painter.save();
  const QFont font = systemFont(10, QFont::Medium);
  const QFontMetricsF metrics(font);
  const double textHeight = metrics.height();
  // Centres text, gap and track as one block: a text height of 12 makes 18 in all, so the top lies
  // 9 above the middle.
  const double top = area.center().y() - (textHeight + 3 + 3) / 2;
  painter.setFont(font);
  painter.setPen(secondaryColour());
  painter.drawText(QRectF(area.left(), top, area.width(), textHeight), Qt::AlignCenter,
                   metrics.elidedText(text, Qt::ElideRight, area.width()));
  const QRectF track(area.left() + 4, top + textHeight + 3, area.width() - 8, 3);
  painter.setPen(Qt::NoPen);
  painter.setBrush(withAlpha(primaryColour(), 0.1));
  painter.drawRoundedRect(track, 1.5, 1.5);
  painter.setBrush(accentColour());
  if (progress) {
    QRectF filled = track;
    // A fraction of 0.25 on a track of 120 fills 30; values outside 0 to 1 are clamped, so the
    // fill cannot leave the track.
    filled.setWidth(track.width() * unitInterval(*progress));
    if (filled.width() > 0) painter.drawRoundedRect(filled, 1.5, 1.5);
  } else {
    // Indeterminate: a segment of a third of the track sweeping across once a second.
    const double phase = std::fmod(frameTime_(), 1.0);
    const double segment = track.width() / 3;
    // On a track of 120 starting at 0, the segment is 40 wide and starts at -40 for phase 0, at 0
    // for 0.25 and at 40 for 0.5, nearing 120 as the phase nears 1. It begins and ends out of
    // sight, so the jump back does not show.
    const double start = track.left() - segment + phase * (track.width() + segment);
    // Cuts off the part beyond either end of the track; at phase 0 nothing is left to draw.
    const QRectF moving = QRectF(start, track.top(), segment, track.height()).intersected(track);
    if (moving.width() > 0) painter.drawRoundedRect(moving, 1.5, 1.5);
  }
  painter.restore();
}

}  // namespace murmly
