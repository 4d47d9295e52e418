/*
 * Lays out one dictation as three columns, time, text and action buttons, and passes copying and
 * deleting on to the view model. The buttons show while hovering_ is set or the model reports the
 * entry as copied, and both cases end in refreshActions(). Nothing here listens to the model, so
 * refreshCopied() has to be called when the copied mark changes. The row keeps a plain reference
 * to the model, which must outlive it.
 */
#include "ui/DictationHistoryRow.h"

#include <QContextMenuEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QToolButton>
#include <QVBoxLayout>

#include <map>

#include "ui/DictationHistoryViewModel.h"
#include "ui/HistoryDateText.h"

namespace murmly {
namespace {

constexpr const char* kNotInsertedTooltip = "Murmly couldn’t confirm this text reached the app. Copy it from here.";

QColor secondaryColor(const QWidget& widget) {
  QColor color = widget.palette().color(QPalette::WindowText);
  color.setAlphaF(0.55f);
  return color;
}

}  // namespace

QIcon historySymbolIcon(const std::string& symbol, int size) {
  // The desktop theme's name for each symbol, and a glyph that stands in without a theme.
  static const std::map<std::string, std::pair<const char*, const char*>> symbols = {
      {"doc.on.doc", {"edit-copy", "❐"}},       {"checkmark", {"object-select", "✓"}},
      {"ellipsis", {"view-more", "⋯"}},          {"trash", {"user-trash", "✕"}},
      {"waveform", {"audio-input-microphone", "∿"}}, {"magnifyingglass", {"edit-find", "⌕"}},
      {"clock.badge.xmark", {"appointment-missed", "⊘"}},
  };
  const auto found = symbols.find(symbol);
  // An unknown symbol gives a null icon, which draws nothing.
  if (found == symbols.end()) return {};
  QIcon themed = QIcon::fromTheme(QString::fromUtf8(found->second.first));
  if (!themed.isNull()) return themed;
  // Twice the pixels at a device pixel ratio of 2: size 16 gives a 32 × 32 bitmap that is still
  // painted in 16 × 16 coordinates, so the glyph stays sharp on high-density screens.
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2.0);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::TextAntialiasing);
  QFont font = painter.font();
  font.setPixelSize(size);
  painter.setFont(font);
  painter.setPen(QColor(90, 90, 90));
  painter.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, QString::fromUtf8(found->second.second));
  painter.end();
  return QIcon(pixmap);
}

DictationHistoryRow::DictationHistoryRow(DictationHistoryEntry entry, DictationHistoryViewModel& model, QWidget* parent)
    : QFrame(parent), entry_(std::move(entry)), model_(model) {
  setAttribute(Qt::WA_Hover);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(14, 12, 14, 12);
  layout->setSpacing(16);
  layout->setAlignment(Qt::AlignTop);

  auto* timeColumn = new QWidget(this);
  // The fixed width lines up the text of all rows, with or without a badge.
  timeColumn->setFixedWidth(80);
  auto* timeLayout = new QVBoxLayout(timeColumn);
  timeLayout->setContentsMargins(0, 0, 0, 0);
  timeLayout->setSpacing(4);
  time_ = new QLabel(QString::fromStdString(historyTimeText(entry_.date)), timeColumn);
  QPalette secondary = time_->palette();
  secondary.setColor(QPalette::WindowText, secondaryColor(*this));
  time_->setPalette(secondary);
  timeLayout->addWidget(time_);
  // Otherwise badge_ stays null, so users of badge() must check it.
  if (entry_.inserted == false) {
    badge_ = new QLabel(QStringLiteral("Not inserted"), timeColumn);
    QFont badgeFont = badge_->font();
    badgeFont.setPointSizeF(badgeFont.pointSizeF() * 0.85);
    badgeFont.setWeight(QFont::Medium);
    badge_->setFont(badgeFont);
    QPalette orange = badge_->palette();
    orange.setColor(QPalette::WindowText, QColor(255, 149, 0));
    badge_->setPalette(orange);
    badge_->setToolTip(QString::fromUtf8(kNotInsertedTooltip));
    timeLayout->addWidget(badge_);
  }
  timeLayout->addStretch();
  layout->addWidget(timeColumn, 0, Qt::AlignTop);

  text_ = new QLabel(QString::fromStdString(entry_.text), this);
  // By default a label guesses the format, and dictated text that looks like HTML would be
  // rendered instead of shown as it is.
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QSizePolicy wrapping(QSizePolicy::Expanding, QSizePolicy::Preferred);
  wrapping.setHeightForWidth(true);  // the row grows with the lines the text needs
  text_->setSizePolicy(wrapping);
  layout->addWidget(text_, 1);

  actions_ = new QWidget(this);
  auto* actionsLayout = new QHBoxLayout(actions_);
  actionsLayout->setContentsMargins(0, 0, 0, 0);
  actionsLayout->setSpacing(4);
  // Gets its icon from refreshCopied() at the end of the constructor, since the icon depends on
  // the copied state.
  copyButton_ = new QToolButton(actions_);
  copyButton_->setAutoRaise(true);
  copyButton_->setIconSize(QSize(16, 16));
  copyButton_->setToolTip(QStringLiteral("Copy"));
  QObject::connect(copyButton_, &QToolButton::clicked, this, [this] { copy(); });
  actionsLayout->addWidget(copyButton_, 0, Qt::AlignVCenter);

  moreButton_ = new QToolButton(actions_);
  moreButton_->setAutoRaise(true);
  moreButton_->setIconSize(QSize(16, 16));
  moreButton_->setIcon(historySymbolIcon("ellipsis", 16));
  moreButton_->setPopupMode(QToolButton::InstantPopup);
  moreButton_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
  // setMenu() does not take ownership, so the menu is made a child of the button, which deletes
  // it.
  moreMenu_ = new QMenu(moreButton_);
  QObject::connect(moreMenu_->addAction(QStringLiteral("Copy")), &QAction::triggered, this, [this] { copy(); });
  moreMenu_->addSeparator();
  QObject::connect(moreMenu_->addAction(QStringLiteral("Delete")), &QAction::triggered, this, [this] { remove(); });
  moreButton_->setMenu(moreMenu_);
  actionsLayout->addWidget(moreButton_, 0, Qt::AlignVCenter);
  layout->addWidget(actions_, 0, Qt::AlignTop);

  // Transparent rather than hidden: the column keeps its place and the row does not jump.
  actionsOpacity_ = new QGraphicsOpacityEffect(actions_);
  actions_->setGraphicsEffect(actionsOpacity_);
  // Comes last because it uses both copyButton_ and actionsOpacity_. A row built while its entry
  // is still marked as copied starts with the checkmark.
  refreshCopied();
}

bool DictationHistoryRow::actionsVisible() const { return hovering_ || model_.isCopied(entry_.id); }

void DictationHistoryRow::refreshCopied() {
  copyButton_->setIcon(historySymbolIcon(model_.isCopied(entry_.id) ? "checkmark" : "doc.on.doc", 16));
  refreshActions();
}

void DictationHistoryRow::refreshActions() { actionsOpacity_->setOpacity(actionsVisible() ? 1.0 : 0.0); }

void DictationHistoryRow::setHovering(bool hovering) {
  if (hovering_ == hovering) return;
  hovering_ = hovering;
  refreshActions();
  // The hover tint is drawn in paintEvent(), so the change needs a repaint as well as the new
  // button opacity.
  update();
}

void DictationHistoryRow::enterEvent(QEnterEvent* event) {
  QFrame::enterEvent(event);
  setHovering(true);
}

void DictationHistoryRow::leaveEvent(QEvent* event) {
  QFrame::leaveEvent(event);
  setHovering(false);
}

// The row is the context of both connections, so Qt drops them when the row goes, even if `parent`
// keeps the menu longer.
QMenu* DictationHistoryRow::makeContextMenu(QWidget* parent) {
  auto* menu = new QMenu(parent);
  QObject::connect(menu->addAction(QStringLiteral("Copy")), &QAction::triggered, this, [this] { copy(); });
  QObject::connect(menu->addAction(QStringLiteral("Delete")), &QAction::triggered, this, [this] { remove(); });
  return menu;
}

void DictationHistoryRow::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = makeContextMenu(this);
  // Each secondary click builds a new menu, and popup() returns while it is still open, so the
  // menu has to free itself on closing; otherwise menus would pile up as children of the row.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

void DictationHistoryRow::paintEvent(QPaintEvent* event) {
  // The tint lies beneath the child widgets and is 4% of the text colour, so it follows light and
  // dark palettes.
  if (hovering_) {
    QPainter painter(this);
    QColor tint = palette().color(QPalette::WindowText);
    tint.setAlphaF(0.04f);
    painter.fillRect(rect(), tint);
  }
  QFrame::paintEvent(event);
}

// The icon does not change here: the model records the copy, and the checkmark appears with the
// next refreshCopied().
void DictationHistoryRow::copy() { model_.copy(entry_); }

// The model's content change re-renders the list on the next turn, after this slot returns.
void DictationHistoryRow::remove() { model_.deleteEntry(entry_.id); }

}  // namespace murmly
