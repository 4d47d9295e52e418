/*
 * Builds the tray icon, its menu tree and its pictures with Qt. The status item owns the tray icon
 * and the top QMenu, while each QtStatusMenu only borrows its QMenu and keeps an entry list in the
 * same order as the actions it inserted there, so that an index means the same place in both. A
 * choice travels from QAction::triggered to the handler stored in the item, and an opening menu
 * from QMenu::aboutToShow to the handler stored in the menu. Teardown order matters throughout,
 * because the wrappers disconnect from Qt objects that must still exist at that moment.
 */
#include "platform/statusitem/QtStatusBar.h"

#include <QAction>
#include <QCursor>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>

#include <utility>
#include <vector>

#include "support/Logger.h"

namespace murmly {
namespace {

const Logger& logger() {
  static const Logger& log = appLogger("statusitem");
  return log;
}

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Qt reads "&" in a menu title as the mark of a keyboard accelerator; titles here are plain text
// (a model's message, the last edit's status), so every "&" is shown as itself.
QString menuText(const std::string& title, int indentationLevel) {
  QString text = fromUtf8(title);
  text.replace(QLatin1Char('&'), QStringLiteral("&&"));
  // Four spaces per level, and a negative level counts as none: "A & B" at level 1 becomes four
  // spaces followed by "A && B".
  return QString(4 * std::max(indentationLevel, 0), QLatin1Char(' ')) + text;
}

}  // namespace

// Wraps a QMenu that it does not own. The QMenu must outlive the wrapper, whose destructor still
// reaches the QMenu's actions.
class QtStatusMenu final : public StatusMenu {
 public:
  explicit QtStatusMenu(QMenu& menu) : menu_(menu) {}
  ~QtStatusMenu() override;
  QtStatusMenu(const QtStatusMenu&) = delete;
  QtStatusMenu& operator=(const QtStatusMenu&) = delete;

  StatusMenuItem& insertItem(std::size_t index, const std::string& title) override;
  void insertSeparator(std::size_t index) override;
  std::size_t count() const override { return entries_.size(); }
  void removeAll() override;
  void setWillOpen(std::function<void()> handler) override;

  QMenu& qmenu() const { return menu_; }

 private:
  struct Entry {
    // A child of the QMenu, which frees it at the latest; the entry owns only the item beside it.
    QAction* action;
    std::unique_ptr<StatusMenuItem> item;  // none for a separator
  };
  // Null past the end, which QMenu::insertAction takes as "append".
  QAction* actionAt(std::size_t index) const { return index < entries_.size() ? entries_[index].action : nullptr; }

  QMenu& menu_;
  std::vector<Entry> entries_;
  std::function<void()> willOpen_;
  // Kept so that the lambda behind it, which captures this object, can be cut off when the handler
  // changes or the wrapper goes.
  QMetaObject::Connection willOpenConnection_;
};

namespace {

class QtStatusMenuItem final : public StatusMenuItem {
 public:
  QtStatusMenuItem(QMenu& menu, QAction& action, std::string title) : menu_(menu), action_(action), title_(std::move(title)) {
    action_.setText(menuText(title_, indentation_));
    // A chosen item whose action rebuilds this very menu destroys the item: the handler is
    // copied out before it runs, and nothing of the item is touched afterwards.
    QObject::connect(&action_, &QAction::triggered, &action_, [this] {
      // Qt flips a checkable action's mark by itself; the mark shows the model's state.
      action_.setChecked(checked_);
      std::function<void()> run = handler_;
      if (run) run();
    });
  }
  // The action can outlive the item, as removeAll() only schedules its deletion; without the
  // disconnect a late signal would run the lambda on a destroyed item.
  ~QtStatusMenuItem() override { QObject::disconnect(&action_, nullptr, nullptr, nullptr); }
  QtStatusMenuItem(const QtStatusMenuItem&) = delete;
  QtStatusMenuItem& operator=(const QtStatusMenuItem&) = delete;

  void setTitle(const std::string& title) override {
    title_ = title;
    action_.setText(menuText(title_, indentation_));
  }
  void setEnabled(bool enabled) override { action_.setEnabled(enabled); }
  void setChecked(bool checked) override {
    checked_ = checked;
    // An unchecked item is not checkable at all, so that styles draw no empty box beside it.
    action_.setCheckable(checked);
    action_.setChecked(checked);
  }
  void setHidden(bool hidden) override { action_.setVisible(!hidden); }
  void setKeyEquivalent(const std::string& key) override {
    // "y" becomes Ctrl+Y and "," becomes Ctrl+,; an empty key clears the shortcut.
    action_.setShortcut(key.empty() ? QKeySequence() : QKeySequence(QStringLiteral("Ctrl+") + fromUtf8(key).toUpper()));
    // Asked for explicitly, because Qt may leave shortcuts out of context menus, and the tray
    // shows this menu as one.
    action_.setShortcutVisibleInContextMenu(!key.empty());
  }
  void setIndentationLevel(int level) override {
    indentation_ = level;
    action_.setText(menuText(title_, indentation_));
  }
  void setAction(std::function<void()> action) override { handler_ = std::move(action); }
  StatusMenu& submenu() override {
    if (!submenu_) {
      // A child of its menu, so that it is freed with it; still a popup of its own.
      auto* menu = new QMenu(&menu_);
      action_.setMenu(menu);
      submenu_ = std::make_unique<QtStatusMenu>(*menu);
    }
    return *submenu_;
  }

 private:
  QMenu& menu_;
  QAction& action_;
  std::string title_;
  int indentation_ = 0;
  bool checked_ = false;
  std::function<void()> handler_;
  // Only the wrapper is owned here; the QMenu behind it belongs to menu_, and removeAll() frees it
  // sooner.
  std::unique_ptr<QtStatusMenu> submenu_;
};

}  // namespace

// Leaves the QMenu and its actions in place and only cuts the ties to them: first the opening
// signal, then each item's own through its destructor.
QtStatusMenu::~QtStatusMenu() {
  QObject::disconnect(willOpenConnection_);
  entries_.clear();
}

StatusMenuItem& QtStatusMenu::insertItem(std::size_t index, const std::string& title) {
  // An index past the end is clamped: 9 in a menu of 3 entries becomes 3, where actionAt() gives
  // null and the action is appended.
  index = std::min(index, entries_.size());
  auto* action = new QAction(&menu_);
  // Done before entries_ changes, since the new action goes in front of the one that holds this
  // index now.
  menu_.insertAction(actionAt(index), action);
  auto item = std::make_unique<QtStatusMenuItem>(menu_, *action, title);
  // The item lives on the heap, so this reference stays good when the vector grows or shifts its
  // entries.
  StatusMenuItem& result = *item;
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(index), Entry{action, std::move(item)});
  return result;
}

void QtStatusMenu::insertSeparator(std::size_t index) {
  index = std::min(index, entries_.size());
  auto* action = new QAction(&menu_);
  action->setSeparator(true);
  menu_.insertAction(actionAt(index), action);
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(index), Entry{action, nullptr});
}

void QtStatusMenu::removeAll() {
  // Taken out first, so that count() is already 0 during the teardown and the loop runs over a
  // list that nothing else can reach.
  std::vector<Entry> entries = std::move(entries_);
  entries_.clear();
  for (Entry& entry : entries) {
    menu_.removeAction(entry.action);
    // The menu may be on screen, or this may run from one of its items' own triggered signal:
    // the action and its submenu go once the event loop is back.
    if (QMenu* submenu = entry.action->menu()) submenu->deleteLater();
    // Destroyed at once, while the action and the submenu still exist, because the destructors of
    // the item and of any nested items disconnect from them.
    entry.item.reset();
    entry.action->deleteLater();
  }
}

void QtStatusMenu::setWillOpen(std::function<void()> handler) {
  willOpen_ = std::move(handler);
  // Drops the earlier connection, so that repeated calls do not make the handler run several times
  // per opening.
  QObject::disconnect(willOpenConnection_);
  willOpenConnection_ = QObject::connect(&menu_, &QMenu::aboutToShow, &menu_, [this] {
    // Run from a copy, so that a handler which sets another one does not destroy the function it
    // is running in.
    std::function<void()> run = willOpen_;
    if (run) run();
  });
}

std::unique_ptr<StatusItem> QtStatusBar::makeStatusItem() { return std::make_unique<QtStatusItem>(); }

QtStatusItem::QtStatusItem() {
  // Without a parent, since QSystemTrayIcon::setContextMenu takes no ownership; the destructor
  // deletes it.
  auto* menu = new QMenu();
  menu_ = std::make_unique<QtStatusMenu>(*menu);
  tray_ = std::make_unique<QSystemTrayIcon>();
  tray_->setContextMenu(menu);
  // The menu opens on a left click as on a right one: it is the icon's only use.
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, menu, [menu](QSystemTrayIcon::ActivationReason reason) {
    // Trigger is the plain click; the context click is served by setContextMenu. A menu that is
    // already open stays where it is.
    if (reason == QSystemTrayIcon::Trigger && !menu->isVisible()) menu->popup(QCursor::pos());
  });
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    logger().notice("No system tray is running: the status icon and its menu are not shown until one starts; "
                   "dictation works without them");
  }
  // A starting picture, set before show() so that the icon has something to display until
  // setImage() replaces it.
  tray_->setIcon(statusSymbolIcon(StatusSymbol::mic));
  tray_->show();
}

// The tray icon goes first because it points to the menu, then the wrapper, which disconnects from
// the menu's actions, and the QMenu last. Its address is fetched beforehand, as only the wrapper
// knows it.
QtStatusItem::~QtStatusItem() {
  tray_->hide();
  tray_.reset();
  QMenu* menu = &menu_->qmenu();
  menu_.reset();
  delete menu;
}

void QtStatusItem::setImage(StatusSymbol symbol, const std::string& accessibilityDescription) {
  tray_->setIcon(statusSymbolIcon(symbol));
  tray_->setToolTip(QStringLiteral("Murmly \u2014 ") + fromUtf8(accessibilityDescription));
}

StatusMenu& QtStatusItem::menu() { return *menu_; }

QMenu& QtStatusItem::qmenu() const { return menu_->qmenu(); }

namespace {

// The symbols on a 24-unit grid.
QPainterPath microphone() {
  QPainterPath path;
  // The corner radius is half the width of 6, so both ends are half circles. The outline is closed
  // and can therefore be stroked or filled.
  path.addRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
  return path;
}

QPainterPath microphoneStand() {
  QPainterPath path;
  const QRectF arc(5.5, 6.5, 13, 10.5);
  path.arcMoveTo(arc, 180);
  // Qt counts angles counter-clockwise from three o'clock, so this runs from the left end through
  // the bottom to the right end: a cup whose lowest point, 6.5 + 10.5 = 17, is where the post
  // begins.
  path.arcTo(arc, 180, 180);
  path.moveTo(12, 17);
  path.lineTo(12, 20.5);
  path.moveTo(8.5, 20.5);
  path.lineTo(15.5, 20.5);
  return path;
}

QPainterPath waveform() {
  QPainterPath path;
  // Bar lengths, each centred on y = 12: the first runs from 9.5 to 14.5, the tallest from 3.5 to
  // 20.5. With a step of 3.4 the bars stand from x = 3.5 to x = 20.5.
  const double heights[] = {5, 11, 17, 9, 13, 5};
  for (int i = 0; i < 6; ++i) {
    const double x = 3.5 + 3.4 * i;
    path.moveTo(x, 12 - heights[i] / 2);
    path.lineTo(x, 12 + heights[i] / 2);
  }
  return path;
}

QPainterPath slash() {
  QPainterPath path;
  path.moveTo(4, 3.5);
  path.lineTo(20, 20.5);
  return path;
}

// Both outlines in one path (operator+ would unite their areas, which open lines do not have).
QPainterPath joined(QPainterPath first, const QPainterPath& second) {
  first.addPath(second);
  return first;
}

// What paint() draws: `lines` is only stroked, while `filled` is stroked and filled. Either may be
// empty.
struct Drawing {
  QPainterPath lines;
  QPainterPath filled;
};

Drawing drawingOf(StatusSymbol symbol) {
  Drawing drawing;
  switch (symbol) {
    case StatusSymbol::mic:
      drawing.lines = joined(microphone(), microphoneStand());
      break;
    case StatusSymbol::micFill:
      // The body moves from the stroked path to the filled one; the stand stays as in the plain
      // microphone.
      drawing.lines = microphoneStand();
      drawing.filled = microphone();
      break;
    case StatusSymbol::micSlash:
      drawing.lines = joined(joined(microphone(), microphoneStand()), slash());
      break;
    case StatusSymbol::waveform:
      drawing.lines = waveform();
      break;
    case StatusSymbol::waveformSlash:
      drawing.lines = joined(waveform(), slash());
      break;
    case StatusSymbol::exclamationmarkTriangle: {
      QPainterPath triangle;
      triangle.moveTo(12, 3);
      triangle.lineTo(21.5, 20);
      triangle.lineTo(2.5, 20);
      triangle.closeSubpath();
      triangle.moveTo(12, 9);
      triangle.lineTo(12, 14);
      drawing.lines = triangle;
      drawing.filled.addEllipse(QPointF(12, 17), 1.2, 1.2);
      break;
    }
    case StatusSymbol::clock: {
      QPainterPath clock;
      clock.addEllipse(QPointF(12, 12), 8.5, 8.5);
      clock.moveTo(12, 12);
      clock.lineTo(12, 6.5);
      clock.moveTo(12, 12);
      clock.lineTo(15.5, 14);
      drawing.lines = clock;
      break;
    }
  }
  return drawing;
}

QPixmap paint(const Drawing& drawing, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // From here on everything is in grid units, pen widths included: at 48 pixels a unit is 2
  // pixels, so the 1.8 pen draws 3.6 pixels wide.
  painter.scale(size / 24.0, size / 24.0);
  const QColor edge(0, 0, 0, 170);
  const QColor ink(245, 245, 245);
  // The dark edge first, then the light drawing over it.
  painter.setBrush(Qt::NoBrush);
  // Twice as wide as the light pen below, which leaves (3.6 - 1.8) / 2 = 0.9 units of dark edge on
  // either side of a line.
  painter.setPen(QPen(edge, 3.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPath(drawing.lines);
  painter.setBrush(edge);
  painter.drawPath(drawing.filled);
  // Back to no brush, or drawPath would also fill the area that the open lines enclose.
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(ink, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPath(drawing.lines);
  painter.setBrush(ink);
  painter.drawPath(drawing.filled);
  return pixmap;
}

}  // namespace

QIcon statusSymbolIcon(StatusSymbol symbol) {
  const Drawing drawing = drawingOf(symbol);
  QIcon icon;
  // Each size is drawn anew from the paths, so that a small icon is not a shrunken bitmap of a
  // large one.
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(paint(drawing, size));
  return icon;
}

}  // namespace murmly
