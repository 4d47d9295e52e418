/*
 * Presents the dictation history in a window whose toolbar and two pages are filled from the view
 * model. The model's content callback leads through scheduleRender() to render(), which drops the
 * old list, picks a page and has buildMoreRows() make the first rows; the scroll bar asks for the
 * later ones. The section snapshot and its two indices tie those two methods together and must be
 * reset as one. The controller holds the model and makes the window on the first show().
 */
#include "ui/DictationHistoryWindow.h"

#include <QAction>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include "ui/DictationHistoryRow.h"
#include "ui/HistoryDateText.h"

namespace murmly {
namespace {

// These indices must match the order in which the constructor adds the pages: the empty state
// first, then the scroll area.
constexpr int kEmptyPage = 0;
constexpr int kListPage = 1;

// A day's rows: the window-background fill in a rectangle with 10 pt corners, a 1 pt separator
// border inside it.
class HistoryCard final : public QWidget {
 public:
  explicit HistoryCard(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // The half-pixel inset centres the 1-wide pen on a row of pixels, so the border stays sharp
    // and inside the widget.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    painter.fillPath(shape, palette().color(QPalette::Base));
    QColor separator = palette().color(QPalette::WindowText);
    separator.setAlphaF(0.15f);
    painter.setPen(QPen(separator, 1));
    painter.drawPath(shape);
  }
};

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  QPalette palette = line->palette();
  QColor separator = palette.color(QPalette::WindowText);
  // A plain frame draws its line in the WindowText colour, so fading that one role tints the
  // divider.
  separator.setAlphaF(0.15f);
  palette.setColor(QPalette::WindowText, separator);
  line->setPalette(palette);
  return line;
}

void setSecondary(QLabel* label) {
  QPalette palette = label->palette();
  QColor color = palette.color(QPalette::WindowText);
  color.setAlphaF(0.55f);
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

}  // namespace

DictationHistoryWindow::DictationHistoryWindow(std::shared_ptr<DictationHistoryViewModel> model, QWidget* parent)
    : QMainWindow(parent), model_(std::move(model)) {
  auto* toolbar = addToolBar(QStringLiteral("History"));
  toolbar->setMovable(false);
  toolbar->setFloatable(false);
  toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  search_ = new QLineEdit(toolbar);
  search_->setPlaceholderText(QStringLiteral("Search"));
  search_->setClearButtonEnabled(true);
  search_->setMaximumWidth(260);
  // Filled before textChanged is connected, so taking over the model's query does not send it back
  // as a new search.
  search_->setText(QString::fromStdString(model_->query()));
  auto* spacer = new QWidget(toolbar);
  // The expanding spacer pushes the search field and Clear History to the far end of the toolbar.
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar->addWidget(spacer);
  toolbar->addWidget(search_);
  clearAction_ = toolbar->addAction(historySymbolIcon("trash", 16), QStringLiteral("Clear History"));
  clearAction_->setToolTip(QStringLiteral("Clear History"));
  QObject::connect(search_, &QLineEdit::textChanged, this,
                   [this](const QString& text) { model_->setQuery(text.toStdString()); });
  QObject::connect(clearAction_, &QAction::triggered, this, [this] { model_->requestClear(); });

  pages_ = new QStackedWidget(this);
  pages_->setMinimumSize(520, 420);

  auto* empty = new QWidget(pages_);
  auto* emptyLayout = new QVBoxLayout(empty);
  emptyLayout->setContentsMargins(40, 40, 40, 40);
  emptyLayout->setSpacing(8);
  emptyLayout->addStretch();
  emptySymbol_ = new QLabel(empty);
  emptySymbol_->setAlignment(Qt::AlignCenter);
  emptyTitle_ = new QLabel(empty);
  emptyTitle_->setAlignment(Qt::AlignCenter);
  QFont titleFont = emptyTitle_->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
  titleFont.setWeight(QFont::DemiBold);
  emptyTitle_->setFont(titleFont);
  emptyMessage_ = new QLabel(empty);
  emptyMessage_->setAlignment(Qt::AlignCenter);
  emptyMessage_->setWordWrap(true);
  emptyMessage_->setTextFormat(Qt::PlainText);
  setSecondary(emptyMessage_);
  emptyLayout->addWidget(emptySymbol_);
  emptyLayout->addWidget(emptyTitle_);
  emptyLayout->addWidget(emptyMessage_);
  emptyLayout->addStretch();
  pages_->addWidget(empty);

  scroll_ = new QScrollArea(pages_);
  // The list takes the viewport's width, which is why the horizontal scroll bar can stay off; only
  // its height grows with the rows.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  pages_->addWidget(scroll_);
  auto nearTheEnd = [this] {
    QScrollBar* bar = scroll_->verticalScrollBar();
    // True within one viewport height of the end: with a maximum of 2000 and a viewport of 500,
    // from 1500 on. A list shorter than the viewport has a maximum of 0 and passes too, so range
    // changes keep adding batches until the view is filled or the entries run out.
    if (bar->value() >= bar->maximum() - scroll_->viewport()->height()) buildMoreRows();
  };
  QObject::connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, nearTheEnd);
  QObject::connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, nearTheEnd);

  setCentralWidget(pages_);

  model_->onContentChange = [this] { scheduleRender(); };
  model_->onCopiedChange = [this](const Uuid& id) { updateCopied(id); };
  model_->onConfirmClearChange = [this](bool show) { showConfirmation(show); };
  render();
}

// The callbacks capture this window, while the model is shared and may live longer, so they are
// taken off before the window goes.
DictationHistoryWindow::~DictationHistoryWindow() {
  model_->onContentChange = nullptr;
  model_->onCopiedChange = nullptr;
  model_->onConfirmClearChange = nullptr;
}

std::vector<QLabel*> DictationHistoryWindow::sectionHeaders() const { return headers_; }

bool DictationHistoryWindow::isShowingDayList() const { return pages_->currentIndex() == kListPage; }

void DictationHistoryWindow::scheduleRender() {
  // Several changes in one turn share one queued render. A direct render() lowers the flag, and
  // the queued call then does nothing.
  if (renderScheduled_) return;
  renderScheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    if (renderScheduled_) render();
  });
}

void DictationHistoryWindow::render() {
  // Lowered first, so a change reported while rendering can queue another pass.
  renderScheduled_ = false;
  clearAction_->setEnabled(model_->isClearEnabled());
  const QString query = QString::fromStdString(model_->query());
  // While the user types, both texts are equal and the field is left alone; setting it again would
  // move the cursor to the end.
  if (search_->text() != query) search_->setText(query);

  // These are plain pointers into the old list, so they are dropped before its widgets go.
  rows_.clear();
  headers_.clear();
  sections_.clear();
  currentCard_ = nullptr;
  if (list_) {
    // Later: a row may be running the slot that led here.
    list_->hide();
    list_->deleteLater();
    // With no list, buildMoreRows() returns at once, so scroll bar signals do no harm while the
    // empty state shows.
    list_ = nullptr;
  }

  if (auto state = model_->emptyState()) {
    emptySymbol_->setPixmap(historySymbolIcon(state->symbol, 34).pixmap(34, 34));
    emptyTitle_->setText(QString::fromStdString(state->title));
    emptyMessage_->setText(QString::fromStdString(state->message));
    pages_->setCurrentIndex(kEmptyPage);
    return;
  }

  // Later batches read this snapshot rather than the model, so the two indices stay valid until
  // the next render.
  sections_ = model_->sections();
  nextSection_ = 0;
  nextEntry_ = 0;
  list_ = new QWidget;
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(20, 20, 20, 20);
  listLayout_->setSpacing(20);
  listLayout_->addStretch();
  // The layout and the indices must be ready here: the scroll area expects a widget with its
  // layout set, and a range change may already call buildMoreRows().
  scroll_->setWidget(list_);
  pages_->setCurrentIndex(kListPage);
  buildMoreRows();
}

// Resumes where the last batch stopped, even within a day. With days of 30 and 25 entries, the
// first call builds 30 + 10 rows and leaves the indices at section 1, entry 10; the next skips the
// header and adds the other 15 to the same card.
void DictationHistoryWindow::buildMoreRows() {
  if (!list_) return;
  int built = 0;
  while (nextSection_ < sections_.size() && built < kRowBatch) {
    const HistoryDaySection& section = sections_[nextSection_];
    if (nextEntry_ == 0) {
      auto* block = new QWidget(list_);
      auto* blockLayout = new QVBoxLayout(block);
      blockLayout->setContentsMargins(0, 0, 0, 0);
      blockLayout->setSpacing(8);
      auto* header = new QLabel(QString::fromStdString(historyDayTitle(section.day)), block);
      QFont font = header->font();
      font.setPointSizeF(font.pointSizeF() * 0.85);
      font.setWeight(QFont::DemiBold);
      header->setFont(font);
      setSecondary(header);
      headers_.push_back(header);
      blockLayout->addWidget(header);
      auto* card = new HistoryCard(block);
      currentCard_ = new QVBoxLayout(card);
      currentCard_->setContentsMargins(0, 0, 0, 0);
      currentCard_->setSpacing(0);
      blockLayout->addWidget(card);
      // Before the trailing stretch.
      listLayout_->insertWidget(listLayout_->count() - 1, block);
    }
    QWidget* card = currentCard_->parentWidget();
    if (nextEntry_ > 0) currentCard_->addWidget(divider(card));
    // The entry is read before the count is compared, so each section must hold at least one.
    auto* row = new DictationHistoryRow(section.entries[nextEntry_], *model_, card);
    currentCard_->addWidget(row);
    rows_.push_back(row);
    ++built;
    if (++nextEntry_ == section.entries.size()) {
      ++nextSection_;
      nextEntry_ = 0;
    }
  }
}

void DictationHistoryWindow::updateCopied(const Uuid& id) {
  for (DictationHistoryRow* row : rows_) {
    if (row->entry().id == id) row->refreshCopied();
  }
}

void DictationHistoryWindow::showConfirmation(bool show) {
  if (!show) {
    if (confirmation_) {
      QMessageBox* box = confirmation_;
      // Cleared before close(), because closing a visible box emits finished, and the handler
      // below must then see that the box is no longer current.
      confirmation_ = nullptr;
      box->close();
      // Deferred, since this may run inside the box's own finished signal.
      box->deleteLater();
    }
    return;
  }
  if (confirmation_) return;
  confirmation_ = new QMessageBox(this);
  confirmation_->setIcon(QMessageBox::Warning);
  confirmation_->setWindowTitle(QStringLiteral("Clear all dictation history?"));
  confirmation_->setText(QStringLiteral("Clear all dictation history?"));
  confirmation_->setInformativeText(QString::fromUtf8("This can’t be undone."));
  QPushButton* clear = confirmation_->addButton(QStringLiteral("Clear History"), QMessageBox::DestructiveRole);
  confirmation_->addButton(QMessageBox::Cancel);
  // Return therefore picks Cancel, and clearing takes a deliberate choice.
  confirmation_->setDefaultButton(QMessageBox::Cancel);
  QMessageBox* box = confirmation_;
  QObject::connect(box, &QMessageBox::finished, this, [this, box, clear] {
    if (confirmation_ != box) return;
    // Only the destructive button clears; Cancel, Escape and closing the box all end in the other
    // branch.
    if (box->clickedButton() == clear) {
      model_->clearHistory();
    } else {
      model_->dismissClearConfirmation();
    }
  });
  // Returns at once and blocks only this window, so the answer arrives through the handler above.
  box->open();
}

DictationHistoryWindowController::DictationHistoryWindowController(Executor& main, DictationHistoryStore& store,
                                                                   PasteboardWriting& pasteboard)
    : model_(DictationHistoryViewModel::create(main, store, pasteboard)) {}

DictationHistoryWindowController::~DictationHistoryWindowController() = default;

void DictationHistoryWindowController::show() {
  // Closing merely hides the window, as delete-on-close is not set here. Size and position are
  // thus given once, and a reopened window keeps what the user chose.
  if (!window_) {
    window_ = std::make_unique<DictationHistoryWindow>(model_);
    window_->setWindowTitle(QStringLiteral("Dictation History"));
    window_->resize(680, 640);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame = window_->frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      window_->move(frame.topLeft());
    }
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace murmly
