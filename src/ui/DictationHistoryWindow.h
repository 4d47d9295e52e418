#pragma once

#include <QMainWindow>

#include <memory>
#include <vector>

#include "ui/DictationHistoryViewModel.h"
#include "ui/WindowPresenting.h"

class QLineEdit;
class QAction;
class QMessageBox;
class QScrollArea;
class QStackedWidget;
class QLabel;
class QVBoxLayout;

namespace murmly {

class DictationHistoryRow;

// The history window's content, bound to its view model: a toolbar with the search field and
// Clear History, then either an empty state or the day list in a scroll view. Rows are built in
// batches as the list scrolls towards its end, so a long history costs only what is seen.
// Every change of the model renders again on the next turn of the event loop (so a row may
// delete its own entry from inside its menu). Main thread only.
class DictationHistoryWindow final : public QMainWindow {
 public:
  // Rows built per batch of the day list.
  static constexpr int kRowBatch = 40;

  explicit DictationHistoryWindow(std::shared_ptr<DictationHistoryViewModel> model, QWidget* parent = nullptr);
  ~DictationHistoryWindow() override;

  DictationHistoryViewModel& model() const { return *model_; }
  QLineEdit* searchField() const { return search_; }
  QAction* clearAction() const { return clearAction_; }
  // The clear confirmation while it shows.
  QMessageBox* clearConfirmation() const { return confirmation_; }
  // The rows built so far, in list order; and the section headers.
  const std::vector<DictationHistoryRow*>& rows() const { return rows_; }
  std::vector<QLabel*> sectionHeaders() const;
  // The empty state's title and message labels (shown while there is no day list).
  QLabel* emptyTitle() const { return emptyTitle_; }
  QLabel* emptyMessage() const { return emptyMessage_; }
  bool isShowingDayList() const;
  // Renders now instead of on the next turn.
  void render();

 private:
  void scheduleRender();
  void buildMoreRows();
  void showConfirmation(bool show);
  void updateCopied(const Uuid& id);

  std::shared_ptr<DictationHistoryViewModel> model_;
  QLineEdit* search_;
  QAction* clearAction_;
  QStackedWidget* pages_;
  QLabel* emptySymbol_;
  QLabel* emptyTitle_;
  QLabel* emptyMessage_;
  QScrollArea* scroll_;
  QWidget* list_ = nullptr;
  QVBoxLayout* listLayout_ = nullptr;
  QVBoxLayout* currentCard_ = nullptr;
  QMessageBox* confirmation_ = nullptr;
  std::vector<DictationHistoryRow*> rows_;
  std::vector<QLabel*> headers_;
  // What is still to be built of the current day list: section index, entry index.
  std::vector<HistoryDaySection> sections_;
  std::size_t nextSection_ = 0;
  std::size_t nextEntry_ = 0;
  bool renderScheduled_ = false;
};

// Opens the history window over the application's history store: one window, made on first use
// and kept, so the search text survives closing it. Title "Dictation History", 680 × 640.
class DictationHistoryWindowController final : public HistoryWindowPresenting {
 public:
  DictationHistoryWindowController(Executor& main, DictationHistoryStore& store, PasteboardWriting& pasteboard);
  ~DictationHistoryWindowController() override;

  void show() override;
  // The window once shown.
  DictationHistoryWindow* window() const { return window_.get(); }

 private:
  std::shared_ptr<DictationHistoryViewModel> model_;
  std::unique_ptr<DictationHistoryWindow> window_;
};

}  // namespace murmly
