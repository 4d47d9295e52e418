#pragma once

#include <QFrame>

#include "pipeline/DictationHistoryEntry.h"

class QGraphicsOpacityEffect;
class QLabel;
class QToolButton;
class QMenu;

namespace murmly {

class DictationHistoryViewModel;

// One entry of the day list: the time (and "Not inserted" when the insertion was not
// confirmed), the text, selectable and wrapped, and the Copy and ellipsis buttons, visible while
// the pointer is over the row or the entry was just copied. A secondary click opens Copy and
// Delete.
class DictationHistoryRow final : public QFrame {
 public:
  DictationHistoryRow(DictationHistoryEntry entry, DictationHistoryViewModel& model, QWidget* parent = nullptr);

  const DictationHistoryEntry& entry() const { return entry_; }
  bool isHovering() const { return hovering_; }
  // Whether the action column shows (hovering or copied).
  bool actionsVisible() const;
  QLabel* timeLabel() const { return time_; }
  QLabel* badge() const { return badge_; }
  QLabel* textLabel() const { return text_; }
  QToolButton* copyButton() const { return copyButton_; }
  QToolButton* moreButton() const { return moreButton_; }
  QMenu* moreMenu() const { return moreMenu_; }
  // Builds the context menu a secondary click shows.
  QMenu* makeContextMenu(QWidget* parent);

  // Shows the copied mark (or not) as the model says.
  void refreshCopied();
  void setHovering(bool hovering);

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void copy();
  void remove();
  void refreshActions();

  DictationHistoryEntry entry_;
  DictationHistoryViewModel& model_;
  bool hovering_ = false;
  QLabel* time_;
  QLabel* badge_ = nullptr;
  QLabel* text_;
  QWidget* actions_;
  QGraphicsOpacityEffect* actionsOpacity_;
  QToolButton* copyButton_;
  QToolButton* moreButton_;
  QMenu* moreMenu_;
};

// The icon for a symbol name of the history window: the desktop theme's counterpart when the
// theme has one, else the symbol drawn as a glyph of the interface font.
QIcon historySymbolIcon(const std::string& symbol, int size);

}  // namespace murmly
