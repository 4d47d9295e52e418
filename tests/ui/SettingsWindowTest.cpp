/*
 * Drives the real settings window through its Qt widgets, looked up by object name, and checks
 * both what they show and what reaches the stored settings, the trigger engine and the model
 * store. A window exists only after the controller has been asked to show it and has agreed, so
 * lookups come after show(). Model updates wait on a manually run executor and widget changes on
 * Qt's event loop, so an action is followed by settle() before its result is checked.
 */
#include "ui/SettingsWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>

#include <cstdlib>

#include "SettingsFixture.h"
#include "TestApplication.h"

namespace murmly {
namespace {

// The real window on the offscreen platform, over the fakes; the main executor is manual, so
// each step runs the posted updates and then lets Qt process its events.
class SettingsWindowTest : public ::testing::Test, protected testing::SettingsFixture {
 protected:
  // Order matters: Qt needs its application object before a widget is constructed, and make() runs
  // before the controller is built because the controller takes the model.
  void SetUp() override {
    (void)testing::testApplication();
    make();
    controller = std::make_unique<SettingsWindowController>(model, "Murmly 0.1.0 (0.1.0)");
  }

  // Dereferences the window unchecked, so it suits only tests in which the window opens; the
  // refusal test calls the controller directly.
  SettingsView& show() {
    controller->show();
    settle();
    return *controller->window();
  }

  // One pass can feed the next: a posted update changes widgets, and their events may post again.
  // Three rounds cover such chains; a longer one would still be pending afterwards.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      run();
      QApplication::processEvents();
    }
  }

  // A miss is recorded as a failure but the null pointer is still returned, so a caller that must
  // not go on adds its own ASSERT.
  template <class W>
  W* find(const char* name) {
    auto* widget = controller->window()->findChild<W*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }

  // Saves a picture of each tab where MURMLY_SETTINGS_PICTURES names a folder.
  void savePictures(SettingsView& window) {
    const char* pictures = std::getenv("MURMLY_SETTINGS_PICTURES");
    if (pictures == nullptr) return;
    auto* tabs = window.findChild<QTabWidget*>("tabs");
    for (int i = 0; i < tabs->count(); ++i) {
      tabs->setCurrentIndex(i);
      // The newly selected page has to be laid out and rendered before grab() copies the window.
      settle();
      window.grab().save(QString("%1/settings-%2.png").arg(pictures, tabs->tabText(i)));
    }
    tabs->setCurrentIndex(0);
  }

  std::unique_ptr<SettingsWindowController> controller;
};

TEST_F(SettingsWindowTest, BuildsTheThreeTabsAndTheFrame) {
  SettingsView& window = show();
  EXPECT_EQ(window.windowTitle(), "Murmly Settings");
  EXPECT_TRUE(window.isVisible());
  auto* tabs = find<QTabWidget>("tabs");
  ASSERT_EQ(tabs->count(), 3);
  EXPECT_EQ(tabs->tabText(0), "General");
  EXPECT_EQ(tabs->tabText(1), "Models");
  EXPECT_EQ(tabs->tabText(2), "Privacy");
  EXPECT_FALSE(find<QLabel>("notice")->isVisible());
  EXPECT_EQ(find<QLabel>("version")->text(), "Murmly 0.1.0 (0.1.0)");
  auto* trigger = find<QComboBox>("triggerKey");
  ASSERT_EQ(trigger->count(), 3);
  EXPECT_EQ(trigger->currentText(), "Fn / Globe");
  // The first refresh ran on appearing: the two recording devices are listed.
  EXPECT_EQ(find<QComboBox>("microphone")->count(), 3);
  tabs->setCurrentIndex(1);
  settle();
  // The row's object name is "modelRow:" plus the model's id, so it is found without relying on
  // its position.
  EXPECT_NE(window.findChild<QWidget*>(QString::fromStdString("modelRow:" + SpeechModelDescriptor::balanced().id.rawValue)),
            nullptr);
  EXPECT_EQ(find<QLabel>("editingStatus")->text(), "Not downloaded");
  savePictures(window);
}

TEST_F(SettingsWindowTest, ControlsChangeTheStoredSettings) {
  show();
  auto* tabs = find<QTabWidget>("tabs");
  tabs->setCurrentIndex(2);
  settle();
  auto* restore = find<QCheckBox>("restoreClipboard");
  ASSERT_TRUE(restore->isChecked());
  restore->click();
  settle();
  // The box flips by itself when clicked, so the stored value is what proves that the change
  // reached the model.
  EXPECT_FALSE(defaults.boolForKey("insertion.restoreClipboardEnabled"));
  EXPECT_FALSE(restore->isChecked());
  // Precise insertion cannot be turned on without an allow-list.
  EXPECT_FALSE(find<QCheckBox>("preciseInsertion")->isEnabled());

  tabs->setCurrentIndex(0);
  settle();
  auto* trigger = find<QComboBox>("triggerKey");
  // Qt emits activated for a user's choice, not for setCurrentIndex(). Emitting it by hand leaves
  // the selection where it was, so the new text checked below must come from the window rendering
  // the model's value.
  Q_EMIT trigger->activated(1);
  settle();
  EXPECT_EQ(defaults.integerForKey("triggerKey.keyCode"), 61);
  EXPECT_EQ(engine->configuration().binding, TriggerBinding::modifierKey(61));
  EXPECT_EQ(trigger->currentText(), "Right Option ⌥");
  EXPECT_FALSE(find<QLabel>("fnHint")->isVisible());
}

TEST_F(SettingsWindowTest, RefusedChangesShowTheModelsValueAndDictationDisablesTheForms) {
  show();
  auto* tabs = find<QTabWidget>("tabs");
  tabs->setCurrentIndex(2);
  settle();
  auto* restore = find<QCheckBox>("restoreClipboard");
  // A dictation starts processing before the window has rendered it: the click is refused.
  processing = true;
  restore->click();
  settle();
  // The click unticked the box; rendering the model's value ticks it again.
  EXPECT_TRUE(restore->isChecked());
  // Asks whether a value exists at all, which also rules out a write of the unchanged setting.
  EXPECT_FALSE(defaults.hasStoredValue("insertion.restoreClipboardEnabled"));
  EXPECT_TRUE(find<QLabel>("notice")->isVisible());
  EXPECT_FALSE(tabs->widget(2)->isEnabled());

  // The end of processing publishes nothing by itself; the 2-second refresh renders again.
  processing = false;
  main.advanceBy(std::chrono::seconds(2));
  settle();
  EXPECT_FALSE(find<QLabel>("notice")->isVisible());
  EXPECT_TRUE(tabs->widget(2)->isEnabled());
}

TEST_F(SettingsWindowTest, FailuresShowInTheAlertUntilOK) {
  show();
  loginItems.failure = "read-only folder";
  find<QCheckBox>("launchAtLogin")->click();
  settle();
  auto* alert = find<QMessageBox>("errorAlert");
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->windowTitle(), "Murmly Settings");
  EXPECT_EQ(alert->text(), "Couldn’t change launch at login: read-only folder");
  // The failed change leaves the box unticked although the click had ticked it.
  EXPECT_FALSE(find<QCheckBox>("launchAtLogin")->isChecked());
  alert->button(QMessageBox::Ok)->click();
  settle();
  EXPECT_FALSE(model->errorMessage->has_value());
}

TEST_F(SettingsWindowTest, DeletingAsksFirst) {
  SpeechModelDescriptor other = SpeechModelDescriptor::balanced();
  show();
  // The request enters through the view model, so no row or button is needed for the dialog to
  // appear.
  auto& view = controller->window()->viewModel();
  view.requestDelete(other.id);
  settle();
  auto* confirmation = find<QMessageBox>("deleteConfirmation");
  ASSERT_NE(confirmation, nullptr);
  EXPECT_EQ(confirmation->text(), QString::fromStdString("Delete " + other.displayName + "?"));
  EXPECT_EQ(confirmation->informativeText(), "You can download this model again later.");
  confirmation->button(QMessageBox::Cancel)->click();
  settle();
  // Cancelling must send nothing to the store, and it also clears the title that asks for the
  // dialog.
  EXPECT_TRUE(store->requests.empty());
  EXPECT_FALSE(view.state().deleteConfirmationTitle.has_value());
}

TEST_F(SettingsWindowTest, DoesNotOpenDuringADictation) {
  enterPhase(AppState::Phase::recording(false));
  controller->show();
  EXPECT_EQ(controller->window(), nullptr);
}

}  // namespace
}  // namespace murmly
