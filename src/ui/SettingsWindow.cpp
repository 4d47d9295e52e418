/*
 * Builds the Qt widgets of the settings window and keeps them in step with a SettingsViewState.
 * The view constructs its three tab pages once; after that each state from the view model goes to
 * apply(), which writes it to the widgets and opens or closes the message boxes. User input runs
 * the other way: handlers call the view model, which answers later with another state. The
 * controls' handlers listen to clicked and activated, which updates from code do not emit, so
 * applying a state does not come back as input. The controller creates the window on its first
 * permitted show() and reuses it afterwards.
 */
#include "ui/SettingsWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include <utility>

namespace murmly {
namespace {

// fromStdString() reads the bytes as UTF-8, which texts such as "Downloading — 45%" depend on.
QString q(const std::string& text) { return QString::fromStdString(text); }

// A secondary note in a smaller size, as under each control of a grouped form.
QLabel* note(const QString& text, QWidget* parent, const char* name = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  // The size is relative to the label's inherited font, so it follows the desktop's setting: 10 pt
  // becomes 9.2 pt.
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.92);
  label->setFont(font);
  label->setForegroundRole(QPalette::PlaceholderText);
  if (name != nullptr) label->setObjectName(name);
  return label;
}

// Callers add their widgets through layout(). The layout must stay a QVBoxLayout, because
// buildPrivacy() casts it back to that type to pass an alignment.
QGroupBox* section(const QString& header, QWidget* parent) {
  auto* box = new QGroupBox(header, parent);
  box->setLayout(new QVBoxLayout);
  return box;
}

// The object name lets findChild() and style sheets address the box; it is not shown.
QCheckBox* toggle(const QString& text, QWidget* parent, const char* name) {
  auto* box = new QCheckBox(text, parent);
  box->setObjectName(name);
  return box;
}

QPushButton* button(const QString& text, QWidget* parent, const char* name) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  return b;
}

// A label and its value on one line.
QWidget* labelledValue(const QString& label, QLabel* value, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new QLabel(label, row));
  // The stretch takes the free width and so pushes the value to the right edge.
  layout->addStretch();
  // Adding the value to this layout makes the row its parent, whatever parent it was created with.
  layout->addWidget(value);
  return row;
}

// Keeps toggled from being emitted while a state is applied. The blocker restores the former
// signal setting when it leaves scope.
void setChecked(QCheckBox* box, bool checked) {
  const QSignalBlocker blocker(box);
  box->setChecked(checked);
}

// Refills the list only when a count, label or tag differs. States keep arriving while the window
// is shown, and each would otherwise rebuild the list while the user may be working with it. The
// tag goes into the item data, where the activated handlers read it.
void setChoices(QComboBox* combo, const std::vector<SettingsViewState::Choice>& choices, int selected) {
  const QSignalBlocker blocker(combo);
  // Equal counts are required before the loop runs, so choices[i] stays in range; the loop ends at
  // the first difference.
  bool same = combo->count() == static_cast<int>(choices.size());
  for (int i = 0; same && i < combo->count(); ++i) {
    same = combo->itemText(i) == q(choices[i].label) && combo->itemData(i).toString() == q(choices[i].tag);
  }
  if (!same) {
    combo->clear();
    for (const auto& choice : choices) combo->addItem(q(choice.label), q(choice.tag));
  }
  // Needed in both cases: a refill loses the previous selection, and an unchanged list may still
  // have a new one.
  combo->setCurrentIndex(selected);
}

}  // namespace

// The order matters: the build functions create the widgets that apply() dereferences, so the
// callback is registered only after them. viewModel_ is already set by the initialiser list when
// they connect their handlers.
SettingsView::SettingsView(std::unique_ptr<SettingsViewModel> viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(std::move(viewModel)) {
  setObjectName("settingsView");
  setMinimumSize(580, 540);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  notice_ = note("Settings can be changed after this dictation finishes.", this, "notice");
  notice_->setAlignment(Qt::AlignHCenter);
  notice_->setContentsMargins(0, 8, 0, 0);
  column->addWidget(notice_);

  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("tabs");
  // The build functions return pages without a parent; addTab() takes ownership of them.
  tabs_->addTab(buildGeneral(), QIcon::fromTheme("preferences-system"), "General");
  tabs_->addTab(buildModels(), QIcon::fromTheme("audio-input-microphone"), "Models");
  tabs_->addTab(buildPrivacy(), QIcon::fromTheme("security-high"), "Privacy");
  auto* tabsMargin = new QWidget(this);
  auto* tabsLayout = new QVBoxLayout(tabsMargin);
  tabsLayout->setContentsMargins(12, 12, 12, 12);
  tabsLayout->addWidget(tabs_);
  // Stretch 1 gives spare height to the tabs, so the notice and the footer keep their natural
  // height.
  column->addWidget(tabsMargin, 1);

  auto* footer = new QWidget(this);
  auto* footerLayout = new QHBoxLayout(footer);
  footerLayout->setContentsMargins(24, 0, 24, 14);
  version_ = note("", footer, "version");
  footerLayout->addWidget(version_);
  footerLayout->addStretch();
  column->addWidget(footer);

  viewModel_->setOnChange([this](const SettingsViewState& state) { apply(state); });
  // The first state is applied directly, because the view model's constructor swallows the initial
  // notifications and schedules no delivery.
  apply(viewModel_->state());
}

// Cuts the callback before the members and child widgets go, so apply() is not called on a
// half-destroyed view.
SettingsView::~SettingsView() { viewModel_->setOnChange(nullptr); }

// Spontaneous events come from the window system, for example when a minimised window is restored.
// Only a show made by the program starts the refresh.
void SettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) viewModel_->appeared();
}

// Closing the window hides it and so ends up here, which stops the refresh. Minimising is
// spontaneous and does not, so a minimised window goes on refreshing.
void SettingsView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!event->spontaneous()) viewModel_->disappeared();
}

// Creates the widgets with fixed texts only; choices, check marks and visibility come from
// apply(). Widgets that later states change are kept in members, while unchanging ones, such as
// the login-items button, stay local.
QWidget* SettingsView::buildGeneral() {
  auto* page = new QWidget;
  page->setObjectName("generalTab");
  auto* layout = new QVBoxLayout(page);

  auto* login = section("", page);
  launchAtLogin_ = toggle("Launch Murmly at login", login, "launchAtLogin");
  login->layout()->addWidget(launchAtLogin_);
  // A container of its own, so that one setVisible() shows or hides the label and the button
  // together.
  approvalRow_ = new QWidget(login);
  auto* approval = new QHBoxLayout(approvalRow_);
  approval->setContentsMargins(0, 0, 0, 0);
  approval->addWidget(new QLabel("Approval needed", approvalRow_));
  approval->addStretch();
  auto* openLoginItems = button("Open Login Items…", approvalRow_, "openLoginItems");
  approval->addWidget(openLoginItems);
  login->layout()->addWidget(approvalRow_);
  layout->addWidget(login);

  auto* dictation = section("Dictation", page);
  auto* triggerRow = new QWidget(dictation);
  auto* triggerForm = new QFormLayout(triggerRow);
  triggerForm->setContentsMargins(0, 0, 0, 0);
  trigger_ = new QComboBox(triggerRow);
  trigger_->setObjectName("triggerKey");
  triggerForm->addRow("Trigger Key", trigger_);
  dictation->layout()->addWidget(triggerRow);
  dictation->layout()->addWidget(
      note("Hold to talk. Double-tap to start hands-free dictation; tap again to finish.", dictation));
  fnHint_ = note("For Fn / Globe, set “Press 🌐 key to” to “Do Nothing” in System Settings → Keyboard.", dictation,
                 "fnHint");
  dictation->layout()->addWidget(fnHint_);
  enterLock_ = toggle("Return while holding locks hands-free", dictation, "enterLock");
  enterLock_->setToolTip("Optional. Double-tap works without this setting.");
  dictation->layout()->addWidget(enterLock_);
  layout->addWidget(dictation);

  // In a group box title a doubled ampersand shows as one; a single one would mark a keyboard
  // shortcut.
  auto* audio = section("Audio && language", page);
  auto* microphoneRow = new QWidget(audio);
  auto* microphoneForm = new QFormLayout(microphoneRow);
  microphoneForm->setContentsMargins(0, 0, 0, 0);
  microphone_ = new QComboBox(microphoneRow);
  microphone_->setObjectName("microphone");
  microphoneForm->addRow("Microphone", microphone_);
  audio->layout()->addWidget(microphoneRow);
  disconnected_ = new QLabel("Reconnect this microphone or choose another before dictating.", audio);
  disconnected_->setObjectName("disconnectedWarning");
  disconnected_->setStyleSheet("color: #e67e00;");
  disconnected_->setWordWrap(true);
  audio->layout()->addWidget(disconnected_);
  // A fixed text: no state feeds this row and it offers no choice.
  audio->layout()->addWidget(labelledValue("Language", new QLabel("Automatic", audio), audio));
  audio->layout()->addWidget(
      note("Murmly recognizes the languages supported by your speech model, including mixed-language dictation.", audio));
  layout->addWidget(audio);
  layout->addStretch();

  // clicked passes the check state after the user's click. The box has already flipped by then,
  // and the next state either confirms it or flips it back.
  connect(launchAtLogin_, &QCheckBox::clicked, this, [this](bool on) { viewModel_->setLaunchAtLogin(on); });
  connect(openLoginItems, &QPushButton::clicked, this, [this] { viewModel_->openLoginItems(); });
  // The tag comes from the item data rather than from the index, so this handler does not depend
  // on how the list is ordered. activated also fires when the user picks the item that is already
  // selected.
  connect(trigger_, &QComboBox::activated, this,
          [this](int index) { viewModel_->chooseTrigger(trigger_->itemData(index).toString().toStdString()); });
  connect(enterLock_, &QCheckBox::clicked, this, [this](bool on) { viewModel_->setEnterLockEnabled(on); });
  // The first entry's empty tag passes through as an empty uid, which selects the system default.
  connect(microphone_, &QComboBox::activated, this,
          [this](int index) { viewModel_->chooseMicrophone(microphone_->itemData(index).toString().toStdString()); });
  return page;
}

// The speech rows are not built here but in rebuildModelRows(), once a state names the models. The
// editing controls all exist from the start and share one line, where apply() shows those that fit
// the state.
QWidget* SettingsView::buildModels() {
  auto* page = new QWidget;
  page->setObjectName("modelsTab");
  auto* layout = new QVBoxLayout(page);

  auto* speech = section("Speech recognition", page);
  auto* rows = new QWidget(speech);
  // Kept as a member because rebuildModelRows() adds rows to it and finds their parent widget
  // through it.
  modelRowsLayout_ = new QVBoxLayout(rows);
  modelRowsLayout_->setContentsMargins(0, 0, 0, 0);
  speech->layout()->addWidget(rows);
  speech->layout()->addWidget(
      note("Downloads start only when you choose Download. Recognition runs on your Mac.", speech));
  layout->addWidget(speech);

  auto* editing = section("Text editing", page);
  editing_ = toggle("Improve Text (Experimental)", editing, "improveText");
  editing->layout()->addWidget(editing_);
  editing->layout()->addWidget(note(
      "Fix grammar, punctuation and paragraphs with a local model. When unavailable, Murmly uses basic cleanup.",
      editing));
  editingStatus_ = new QLabel(editing);
  editingStatus_->setObjectName("editingStatus");
  editing->layout()->addWidget(labelledValue("Qwen3.5 2B", editingStatus_, editing));
  auto* actions = new QWidget(editing);
  auto* actionsLayout = new QHBoxLayout(actions);
  actionsLayout->setContentsMargins(0, 0, 0, 0);
  editingProgress_ = new QProgressBar(actions);
  editingProgress_->setObjectName("editingProgress");
  // Whole percents, the unit of editingPercent. The bar's own text is switched off below, since
  // the status label already gives the number.
  editingProgress_->setRange(0, 100);
  editingProgress_->setTextVisible(false);
  editingCancel_ = button("Cancel Download", actions, "editingCancel");
  editingDownload_ = button("Download Editing Model (1.75 GB)", actions, "editingDownload");
  editingRetry_ = button("Retry Model Download", actions, "editingRetry");
  editingLoad_ = button("Load Model", actions, "editingLoad");
  editingLoading_ = new QProgressBar(actions);
  editingLoading_->setObjectName("editingLoading");
  // A range of 0 to 0 makes Qt show a busy indicator without an amount, as the loading state
  // carries no percentage.
  editingLoading_->setRange(0, 0);
  editingLoading_->setTextVisible(false);
  editingLoading_->setMaximumWidth(80);
  // The element type is spelled out because the pointers have different types and have to meet in
  // QWidget*. The order of the list is the order on screen.
  for (QWidget* w : std::initializer_list<QWidget*>{editingProgress_, editingCancel_, editingDownload_, editingRetry_,
                                                    editingLoad_, editingLoading_}) {
    actionsLayout->addWidget(w);
  }
  actionsLayout->addStretch();
  editing->layout()->addWidget(actions);
  layout->addWidget(editing);
  layout->addStretch();

  connect(editing_, &QCheckBox::clicked, this, [this](bool on) { viewModel_->setEditingEnabled(on); });
  connect(editingCancel_, &QPushButton::clicked, this, [this] { viewModel_->cancelEditingDownload(); });
  connect(editingDownload_, &QPushButton::clicked, this, [this] { viewModel_->downloadEditingModel(); });
  // Retry starts the same download as the first attempt; the two buttons differ only in label and
  // in the state that shows them.
  connect(editingRetry_, &QPushButton::clicked, this, [this] { viewModel_->downloadEditingModel(); });
  connect(editingLoad_, &QPushButton::clicked, this, [this] { viewModel_->loadEditingModel(); });
  return page;
}

// The precise-insertion note and the microphone button start blank, because their wording depends
// on the state.
QWidget* SettingsView::buildPrivacy() {
  auto* page = new QWidget;
  page->setObjectName("privacyTab");
  auto* layout = new QVBoxLayout(page);

  auto* insertion = section("Insertion", page);
  restoreClipboard_ = toggle("Restore clipboard after insertion", insertion, "restoreClipboard");
  insertion->layout()->addWidget(restoreClipboard_);
  insertion->layout()->addWidget(note("When off, the dictated text stays on your clipboard.", insertion));
  preciseInsertion_ = toggle("Precise insertion in verified apps", insertion, "preciseInsertion");
  insertion->layout()->addWidget(preciseInsertion_);
  preciseNote_ = note("", insertion, "preciseNote");
  insertion->layout()->addWidget(preciseNote_);
  layout->addWidget(insertion);

  auto* history = section("History", page);
  // Kept so that apply() can hide the whole box when there is no history store, instead of each
  // control in it.
  historySection_ = history;
  history_ = toggle("Save dictation history", history, "saveHistory");
  history->layout()->addWidget(history_);
  history->layout()->addWidget(note(
      "Keeps the text of past dictations on this Mac so you can copy them again. Turning this off deletes the history.",
      history));
  clearHistory_ = button("Clear History…", history, "clearHistory");
  // layout() returns a plain QLayout, whose addWidget() takes no alignment, hence the cast to the
  // type section() installs. AlignLeft keeps the button at its natural width instead of stretching
  // it across the box.
  static_cast<QVBoxLayout*>(history->layout())->addWidget(clearHistory_, 0, Qt::AlignLeft);
  layout->addWidget(history);

  auto* permissions = section("Permissions", page);
  microphoneStatus_ = new QLabel(permissions);
  microphoneStatus_->setObjectName("microphoneStatus");
  permissions->layout()->addWidget(labelledValue("Microphone", microphoneStatus_, permissions));
  microphoneButton_ = button("", permissions, "microphoneButton");
  static_cast<QVBoxLayout*>(permissions->layout())->addWidget(microphoneButton_, 0, Qt::AlignLeft);
  accessibilityStatus_ = new QLabel(permissions);
  accessibilityStatus_->setObjectName("accessibilityStatus");
  permissions->layout()->addWidget(labelledValue("Accessibility", accessibilityStatus_, permissions));
  auto* accessibilityButton = button("Accessibility Settings…", permissions, "accessibilityButton");
  static_cast<QVBoxLayout*>(permissions->layout())->addWidget(accessibilityButton, 0, Qt::AlignLeft);
  layout->addWidget(permissions);

  auto* yourData = section("Your data", page);
  auto* statement = new QWidget(yourData);
  auto* statementLayout = new QHBoxLayout(statement);
  statementLayout->setContentsMargins(0, 0, 0, 0);
  auto* icon = new QLabel(statement);
  icon->setPixmap(QIcon::fromTheme("security-high").pixmap(16, 16));
  statementLayout->addWidget(icon);
  statementLayout->addWidget(new QLabel("Your voice and text stay on this Mac.", statement));
  statementLayout->addStretch();
  yourData->layout()->addWidget(statement);
  yourData->layout()->addWidget(note(
      "Speech recognition and text editing run locally. This version sends no app analytics. The network is used "
      "only to download the models you choose.",
      yourData));
  layout->addWidget(yourData);
  layout->addStretch();

  connect(restoreClipboard_, &QCheckBox::clicked, this, [this](bool on) { viewModel_->setRestoreClipboard(on); });
  connect(preciseInsertion_, &QCheckBox::clicked, this, [this](bool on) { viewModel_->setPreciseInsertion(on); });
  connect(history_, &QCheckBox::clicked, this, [this](bool on) { viewModel_->setHistoryEnabled(on); });
  // Only raises the question. The history is cleared from the confirmation box that applyDialogs()
  // opens for the resulting state.
  connect(clearHistory_, &QPushButton::clicked, this, [this] { viewModel_->requestClearHistory(); });
  connect(microphoneButton_, &QPushButton::clicked, this, [this] { viewModel_->openMicrophoneSettings(); });
  connect(accessibilityButton, &QPushButton::clicked, this, [this] { viewModel_->openAccessibilitySettings(); });
  return page;
}

// Creates the row widgets when the number of rows changes, then writes the state into them on each
// call. Comparing counts is enough because the view model offers a fixed list in a fixed order, so
// row i keeps standing for the same model. If the list could change at equal length, the names
// would update but the buttons would still act on the old ids.
void SettingsView::rebuildModelRows(const SettingsViewState& state) {
  if (modelRows_.size() != state.modelRows.size()) {
    // Deleting a box also deletes the labels and buttons inside it and takes it out of the layout.
    for (auto& row : modelRows_) delete row.box;
    modelRows_.clear();
    for (const auto& model : state.modelRows) {
      ModelRowWidgets row;
      row.box = new QWidget(modelRowsLayout_->parentWidget());
      // Button names such as "useModel" repeat in each row, so the id in the box's name is what
      // tells the rows apart.
      row.box->setObjectName(q("modelRow:" + model.id.rawValue));
      auto* lines = new QVBoxLayout(row.box);
      lines->setContentsMargins(0, 4, 0, 4);
      lines->setSpacing(8);
      auto* header = new QHBoxLayout;
      row.name = new QLabel(row.box);
      QFont bold = row.name->font();
      bold.setBold(true);
      row.name->setFont(bold);
      row.selected = new QLabel("✔ Selected", row.box);
      row.selected->setForegroundRole(QPalette::PlaceholderText);
      header->addWidget(row.name);
      header->addWidget(row.selected);
      header->addStretch();
      lines->addLayout(header);
      row.details = new QLabel(row.box);
      row.details->setForegroundRole(QPalette::PlaceholderText);
      lines->addWidget(row.details);
      row.progressLabel = new QLabel(row.box);
      lines->addWidget(row.progressLabel);
      row.progress = new QProgressBar(row.box);
      // Thousandths, finer than the whole percent in the label: a fraction of 0.456 sets the bar
      // to 456 while the label says 45%.
      row.progress->setRange(0, 1000);
      row.progress->setTextVisible(false);
      lines->addWidget(row.progress);
      row.failure = new QLabel(row.box);
      row.failure->setStyleSheet("color: #c0392b;");
      row.failure->setWordWrap(true);
      lines->addWidget(row.failure);
      // Holds the controls of all areas side by side; the visibility set further down picks those
      // that fit the row.
      auto* buttons = new QHBoxLayout;
      row.installed = new QLabel("Installed", row.box);
      row.installed->setForegroundRole(QPalette::PlaceholderText);
      row.redownload = button("Re-download", row.box, "redownload");
      row.use = button("Use Model", row.box, "useModel");
      row.remove = button("Delete…", row.box, "deleteModel");
      row.download = button("", row.box, "download");
      buttons->addWidget(row.installed);
      buttons->addWidget(row.use);
      buttons->addWidget(row.remove);
      buttons->addWidget(row.download);
      // Separates the re-download button, at the right edge, from the controls on the left.
      buttons->addStretch();
      buttons->addWidget(row.redownload);
      lines->addLayout(buttons);
      modelRowsLayout_->addWidget(row.box);
      // Copied because `model` refers into the state, which need not outlive this call, while the
      // handlers live as long as the buttons.
      const SpeechModelID id = model.id;
      connect(row.redownload, &QPushButton::clicked, this, [this, id] { viewModel_->redownload(id); });
      connect(row.use, &QPushButton::clicked, this, [this, id] { viewModel_->useModel(id); });
      connect(row.remove, &QPushButton::clicked, this, [this, id] { viewModel_->requestDelete(id); });
      connect(row.download, &QPushButton::clicked, this, [this, id] { viewModel_->download(id); });
      modelRows_.push_back(row);
    }
  }
  using Area = SettingsViewState::ModelRow::Area;
  // Both lists have the same length here, since a mismatch was resolved above, so one index serves
  // both.
  for (std::size_t i = 0; i < modelRows_.size(); ++i) {
    const auto& model = state.modelRows[i];
    ModelRowWidgets& row = modelRows_[i];
    row.name->setText(q(model.displayName));
    row.selected->setVisible(model.selected);
    row.details->setText(q(model.details));
    row.progressLabel->setVisible(model.area == Area::progress);
    row.progressLabel->setText(q(model.progressLabel));
    row.progress->setVisible(model.area == Area::progress);
    row.progress->setValue(static_cast<int>(model.fraction * 1000));
    row.installed->setVisible(model.area == Area::installedActive);
    row.redownload->setVisible(model.area == Area::installedActive);
    row.redownload->setEnabled(model.redownloadEnabled);
    row.use->setVisible(model.area == Area::installedOther);
    row.remove->setVisible(model.area == Area::installedOther);
    row.failure->setVisible(model.area == Area::failed);
    row.failure->setText(q(model.failureMessage));
    // After a failure the download button appears together with the message and serves as the
    // retry.
    row.download->setVisible(model.area == Area::failed || model.area == Area::download);
    row.download->setText(q(model.downloadLabel));
    row.download->setEnabled(model.downloadEnabled);
  }
}

// Writes the whole state on each call rather than the differences, so it keeps no copy of the last
// one. Applying an equal state again leaves the combo lists, the model rows and the open boxes in
// place.
void SettingsView::apply(const SettingsViewState& state) {
  notice_->setVisible(state.showsNotice);
  // Disabling a page disables everything on it, while the user can still switch tabs. Qt remembers
  // a child's own disabled setting separately, so the setEnabled() calls further down still hold
  // once the page is enabled again.
  for (int i = 0; i < tabs_->count(); ++i) tabs_->widget(i)->setEnabled(state.formsEnabled);
  version_->setText(q(state.versionText));

  setChecked(launchAtLogin_, state.launchAtLogin);
  approvalRow_->setVisible(state.showsApprovalRow);
  // The combo needs an index, so the tag is looked up: "command" gives 2, and a custom entry,
  // which comes last, gives 3.
  int selectedTrigger = 0;
  for (std::size_t i = 0; i < state.triggerChoices.size(); ++i) {
    if (state.triggerChoices[i].tag == state.selectedTrigger) selectedTrigger = static_cast<int>(i);
  }
  setChoices(trigger_, state.triggerChoices, selectedTrigger);
  fnHint_->setVisible(state.showsFnHint);
  setChecked(enterLock_, state.enterLockEnabled);
  setChoices(microphone_, state.microphoneChoices, state.selectedMicrophone);
  disconnected_->setVisible(state.showsDisconnectedWarning);

  rebuildModelRows(state);
  using Action = SettingsViewState::EditingAction;
  setChecked(editing_, state.editingEnabled);
  editingStatus_->setText(q(state.editingStatus));
  // The action has one value at a time, so at most one of these controls is shown, except that
  // progress brings its cancel button along; `none` hides them all.
  editingProgress_->setVisible(state.editingAction == Action::progress);
  editingProgress_->setValue(state.editingPercent);
  editingCancel_->setVisible(state.editingAction == Action::progress);
  editingDownload_->setVisible(state.editingAction == Action::download);
  editingRetry_->setVisible(state.editingAction == Action::retry);
  editingLoad_->setVisible(state.editingAction == Action::load);
  editingLoading_->setVisible(state.editingAction == Action::loading);

  setChecked(restoreClipboard_, state.restoreClipboard);
  setChecked(preciseInsertion_, state.preciseInsertion);
  preciseInsertion_->setEnabled(state.preciseToggleEnabled);
  preciseNote_->setText(q(state.preciseInsertionNote));
  historySection_->setVisible(state.showsHistory);
  setChecked(history_, state.historyEnabled);
  clearHistory_->setEnabled(state.clearHistoryEnabled);
  microphoneStatus_->setText(q(state.microphoneStatusText));
  microphoneButton_->setText(q(state.microphoneButtonLabel));
  accessibilityStatus_->setText(q(state.accessibilityStatusText));

  applyDialogs(state);
}

// Brings three message boxes in line with the state: a box that is wanted but not open is opened,
// and one no longer wanted is closed. Each pointer is set only while its box is open, which keeps
// a repeated state from opening a second one. open() returns at once, so the user's answer arrives
// through the finished signal.
void SettingsView::applyDialogs(const SettingsViewState& state) {
  if (state.alertMessage) {
    if (alert_ == nullptr) {
      alert_ = new QMessageBox(QMessageBox::Warning, "Murmly Settings", q(*state.alertMessage), QMessageBox::Ok, this);
      alert_->setObjectName("errorAlert");
      // The box is deleted once it closes, so the handler below has to drop the pointer. Qt defers
      // that deletion, which leaves the box valid while finished is being handled.
      alert_->setAttribute(Qt::WA_DeleteOnClose);
      connect(alert_, &QMessageBox::finished, this, [this] {
        alert_ = nullptr;
        // Clears the message in the model; if it stayed, the next state would open the alert
        // again.
        viewModel_->dismissAlert();
      });
      alert_->open();
    } else {
      // A newer failure replaces the text of the open box instead of stacking another on top.
      alert_->setText(q(*state.alertMessage));
    }
  } else if (alert_ != nullptr) {
    // exchange() empties the member before close() runs, because closing emits finished and so
    // calls the handler from inside this statement.
    std::exchange(alert_, nullptr)->close();
  }

  if (state.deleteConfirmationTitle) {
    if (deleteConfirmation_ == nullptr) {
      auto* box = new QMessageBox(this);
      deleteConfirmation_ = box;
      box->setObjectName("deleteConfirmation");
      box->setAttribute(Qt::WA_DeleteOnClose);
      // The title is read only when the box opens; unlike the alert's text, it is not updated
      // afterwards.
      box->setWindowTitle(q(*state.deleteConfirmationTitle));
      box->setText(q(*state.deleteConfirmationTitle));
      box->setInformativeText("You can download this model again later.");
      QPushButton* remove = box->addButton("Delete Model", QMessageBox::DestructiveRole);
      box->addButton(QMessageBox::Cancel);
      // The answer is found by comparing button pointers, so Cancel, Escape and a close from code
      // all count as a refusal. Both branches end the pending request, which keeps the next state
      // from reopening the box.
      connect(box, &QMessageBox::finished, this, [this, box, remove] {
        deleteConfirmation_ = nullptr;
        if (box->clickedButton() == remove) {
          viewModel_->confirmDelete();
        } else {
          viewModel_->dismissDelete();
        }
      });
      box->open();
    }
  } else if (deleteConfirmation_ != nullptr) {
    // Reached when the request ended without an answer in this box. The handler then takes the
    // dismiss branch, as the delete button was not clicked.
    std::exchange(deleteConfirmation_, nullptr)->close();
  }

  // Follows the same pattern as the delete question, but a flag is enough because the text is
  // fixed.
  if (state.showsClearConfirmation) {
    if (clearConfirmation_ == nullptr) {
      auto* box = new QMessageBox(this);
      clearConfirmation_ = box;
      box->setObjectName("clearConfirmation");
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->setWindowTitle("Clear all dictation history?");
      box->setText("Clear all dictation history?");
      QPushButton* clear = box->addButton("Clear History", QMessageBox::DestructiveRole);
      box->addButton(QMessageBox::Cancel);
      // Both branches lower the view model's flag, since confirmClearHistory() ends in
      // dismissClearHistory(), so the question does not come back with the next state.
      connect(box, &QMessageBox::finished, this, [this, box, clear] {
        clearConfirmation_ = nullptr;
        if (box->clickedButton() == clear) {
          viewModel_->confirmClearHistory();
        } else {
          viewModel_->dismissClearHistory();
        }
      });
      box->open();
    }
  } else if (clearConfirmation_ != nullptr) {
    std::exchange(clearConfirmation_, nullptr)->close();
  }
}

// Only stores what the window will need; no widget or view model exists until show() creates them.
SettingsWindowController::SettingsWindowController(std::shared_ptr<SettingsModel> model, std::string versionText)
    : model_(std::move(model)), versionText_(std::move(versionText)) {}

SettingsWindowController::~SettingsWindowController() = default;

// While the model refuses changes this does nothing at all, not even raise a window that is
// already open.
void SettingsWindowController::show() {
  if (!model_->canEdit()) return;
  if (!window_) {
    // Built once and kept. Closing only hides the view, so a later show() brings back the same tab
    // and size, and showEvent() starts the refresh again. The view owns its view model, which
    // shares model_ with this controller.
    window_ = std::make_unique<SettingsView>(std::make_unique<SettingsViewModel>(model_, versionText_));
    window_->setWindowTitle("Murmly Settings");
    // Replaces the smaller 580 by 540 minimum that the view sets for itself.
    window_->setMinimumSize(600, 580);
    window_->resize(620, 600);
  }
  window_->show();
  // For a window already open behind others, show() changes nothing, so it is brought to the front
  // and asked to take the focus explicitly.
  window_->raise();
  window_->activateWindow();
}

}  // namespace murmly
