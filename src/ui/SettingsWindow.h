#pragma once

#include <QWidget>

#include <memory>
#include <vector>

#include "ui/SettingsViewModel.h"
#include "ui/WindowPresenting.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QVBoxLayout;

namespace murmly {

// The settings window's content: the notice, the "General", "Models" and "Privacy" tabs and the
// version footer. It shows SettingsViewState values and hands every control's change to the
// view model; it decides nothing. Refreshes the model while shown (through the view model).
class SettingsView final : public QWidget {
 public:
  explicit SettingsView(std::unique_ptr<SettingsViewModel> viewModel, QWidget* parent = nullptr);
  ~SettingsView() override;

  SettingsViewModel& viewModel() const { return *viewModel_; }
  // Shows `state` now; the view model calls it after every change.
  void apply(const SettingsViewState& state);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct ModelRowWidgets {
    QWidget* box = nullptr;
    QLabel* name = nullptr;
    QLabel* selected = nullptr;
    QLabel* details = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* progressLabel = nullptr;
    QLabel* installed = nullptr;
    QPushButton* redownload = nullptr;
    QPushButton* use = nullptr;
    QPushButton* remove = nullptr;
    QLabel* failure = nullptr;
    QPushButton* download = nullptr;
  };

  QWidget* buildGeneral();
  QWidget* buildModels();
  QWidget* buildPrivacy();
  void rebuildModelRows(const SettingsViewState& state);
  void applyDialogs(const SettingsViewState& state);

  std::unique_ptr<SettingsViewModel> viewModel_;
  QLabel* notice_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QLabel* version_ = nullptr;
  // General.
  QCheckBox* launchAtLogin_ = nullptr;
  QWidget* approvalRow_ = nullptr;
  QComboBox* trigger_ = nullptr;
  QLabel* fnHint_ = nullptr;
  QCheckBox* enterLock_ = nullptr;
  QComboBox* microphone_ = nullptr;
  QLabel* disconnected_ = nullptr;
  // Models.
  QVBoxLayout* modelRowsLayout_ = nullptr;
  std::vector<ModelRowWidgets> modelRows_;
  QCheckBox* editing_ = nullptr;
  QLabel* editingStatus_ = nullptr;
  QProgressBar* editingProgress_ = nullptr;
  QPushButton* editingCancel_ = nullptr;
  QPushButton* editingDownload_ = nullptr;
  QPushButton* editingRetry_ = nullptr;
  QPushButton* editingLoad_ = nullptr;
  QProgressBar* editingLoading_ = nullptr;
  // Privacy.
  QCheckBox* restoreClipboard_ = nullptr;
  QCheckBox* preciseInsertion_ = nullptr;
  QLabel* preciseNote_ = nullptr;
  QWidget* historySection_ = nullptr;
  QCheckBox* history_ = nullptr;
  QPushButton* clearHistory_ = nullptr;
  QLabel* microphoneStatus_ = nullptr;
  QPushButton* microphoneButton_ = nullptr;
  QLabel* accessibilityStatus_ = nullptr;
  // Dialogs, open while their state says so.
  QMessageBox* alert_ = nullptr;
  QMessageBox* deleteConfirmation_ = nullptr;
  QMessageBox* clearConfirmation_ = nullptr;
};

// The settings window itself, made on the first show() and kept (hidden on close) for reuse.
class SettingsWindowController final : public SettingsWindowPresenting {
 public:
  // `versionText`: the footer's text.
  SettingsWindowController(std::shared_ptr<SettingsModel> model, std::string versionText);
  ~SettingsWindowController() override;

  bool canEdit() const override { return model_->canEdit(); }
  // Does nothing while settings cannot be changed.
  void show() override;
  // Replaces the model's snapshot, which the Models tab shows.
  void modelStoreDidChange(const ModelStoreSnapshot& snapshot) override { model_->snapshot.set(snapshot); }
  // The window, once shown; nullptr before.
  SettingsView* window() const { return window_.get(); }

 private:
  std::shared_ptr<SettingsModel> model_;
  std::string versionText_;
  std::unique_ptr<SettingsView> window_;
};

}  // namespace murmly
