/*
 * Answers the HUD's questions about the desktop from Qt's application, screens and cursor.
 * Positions are converted on the way out, because Qt's y grows downwards and the HUD's upwards.
 * Observers get a Subscription whose end stops the notices, so the caller has to keep it for as
 * long as it wants them.
 */
#include "ui/QtHUDWindowSystem.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include "ui/DictationHUDPanel.h"

namespace murmly {
namespace {

HUDScreen describe(const QScreen& screen) {
  return HUDScreen{hudRectFromQt(screen.geometry()), hudRectFromQt(screen.availableGeometry())};
}

}  // namespace

QtHUDWindowSystem::QtHUDWindowSystem() = default;
QtHUDWindowSystem::~QtHUDWindowSystem() = default;

std::unique_ptr<HUDPanel> QtHUDWindowSystem::makePanel(HUDViewModel& model, HUDActions actions) {
  return std::make_unique<DictationHUDPanel>(model, std::move(actions));
}

std::optional<HUDScreen> QtHUDWindowSystem::mainScreen() const {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) return describe(*screen);
  return std::nullopt;
}

std::vector<HUDScreen> QtHUDWindowSystem::screens() const {
  std::vector<HUDScreen> result;
  for (const QScreen* screen : QGuiApplication::screens()) result.push_back(describe(*screen));
  return result;
}

std::pair<double, double> QtHUDWindowSystem::mouseLocation() const {
  const QPoint position = QCursor::pos();
  // A pointer at Qt position (100, 200) becomes (100, -200).
  return {static_cast<double>(position.x()), -static_cast<double>(position.y())};
}

bool QtHUDWindowSystem::isAnyMouseButtonPressed() const { return QGuiApplication::mouseButtons() != Qt::NoButton; }

bool QtHUDWindowSystem::reduceMotion() const { return reduceMotion_.reduceMotion(); }

Subscription QtHUDWindowSystem::observeReduceMotion(std::function<void()> changed) {
  reduceMotion_.setOnChange(std::move(changed));
  // The closure uses this object, so the subscription has to end before the window system is
  // destroyed.
  return Subscription([this] { reduceMotion_.setOnChange(nullptr); });
}

Subscription QtHUDWindowSystem::observeScreens(std::function<void()> changed) {
  auto* application = qGuiApp;
  // Without an application there are no signals to connect to, and the caller gets an empty
  // subscription.
  if (!application) return Subscription();
  // Owns every connection below; deleting it disconnects them all.
  auto* context = new QObject();
  // Each connection keeps its own copy of the callback, so nothing refers to this function's
  // locals after it returns.
  auto watch = [context, changed](QScreen* screen) {
    QObject::connect(screen, &QScreen::availableGeometryChanged, context, [changed] { changed(); });
    QObject::connect(screen, &QScreen::geometryChanged, context, [changed] { changed(); });
  };
  for (QScreen* screen : QGuiApplication::screens()) watch(screen);
  QObject::connect(application, &QGuiApplication::screenAdded, context, [watch, changed](QScreen* screen) {
    // A screen plugged in later needs its own geometry connections before the notice goes out; the
    // loop above covered only those present at the start.
    watch(screen);
    changed();
  });
  QObject::connect(application, &QGuiApplication::screenRemoved, context, [changed] { changed(); });
  QObject::connect(application, &QGuiApplication::primaryScreenChanged, context, [changed] { changed(); });
  return Subscription([context] { delete context; });
}

// The callback is dropped and never runs.
Subscription QtHUDWindowSystem::observeActiveSpace(std::function<void()>) { return Subscription(); }

}  // namespace murmly
