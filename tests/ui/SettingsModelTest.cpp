/*
 * Checks the settings model against fakes: what it loads at construction, what refresh() reads,
 * which changes are refused, and how failures become messages. Most tests prepare defaults or
 * fakes, call make(), use a setter, and compare the model's observable values with the stored
 * defaults or the calls the fakes recorded. Setters that write defaults act at once, while
 * downloads, deletions and the microphone request need run() before their outcome shows. The edit
 * guard combines the app phase with a separate processing flag.
 */
#include "ui/SettingsModel.h"

#include <gtest/gtest.h>

#include "SettingsFixture.h"
#include "speech/models/ModelDeletionError.h"
#include "testsupport/CaseName.h"

namespace murmly {
namespace {

using testing::FakeFailure;
using Phase = AppState::Phase;
using Kind = LoginItemStatus;

// Each test gets its own defaults, folder and fakes. The model is not built in advance, so that a
// test can first store the values it should start from.
class SettingsModelTest : public ::testing::Test, protected testing::SettingsFixture {};

TEST_F(SettingsModelTest, StartsFromTheEngineTheDefaultsAndTheStore) {
  defaults.set("audio.inputDeviceUID", "usb-mic");
  defaults.set("triggerKey.enterLockEnabled", true);
  loginItems.current = Kind::enabled;
  SettingsModel& settings = make();

  EXPECT_EQ(settings.trigger.get(), engine->configuration());
  EXPECT_TRUE(settings.trigger->enterLockEnabled);
  EXPECT_EQ(settings.inputUID.get(), "usb-mic");
  // Nothing is stored for these two, so they show the starting values: clipboard restoring on,
  // precise insertion off.
  EXPECT_TRUE(settings.restoreClipboard.get());
  EXPECT_FALSE(settings.preciseInsertion.get());
  EXPECT_TRUE(settings.launchAtLogin());
  EXPECT_EQ(settings.snapshot.get(), store->snapshot());
  // Until the first refresh the devices and the Accessibility reading are not known.
  EXPECT_TRUE(settings.devices->empty());
  EXPECT_FALSE(settings.accessibilityGranted.get());
}

// The fakes change after make(), so the values seen below can come just from refresh(). The
// fixture lists USB, Built-in and the monitor; the result is Built-in, then USB.
TEST_F(SettingsModelTest, RefreshReadsDevicesPermissionsAndLoginItem) {
  SettingsModel& settings = make();
  audio.status = MicrophoneAuthorization::denied;
  keyboard.trusted = true;
  loginItems.current = Kind::requiresApproval;
  settings.refresh();

  ASSERT_EQ(settings.devices->size(), 2u);  // the monitor cannot record
  EXPECT_EQ(settings.devices->at(0).name, "Built-in Microphone");
  EXPECT_EQ(settings.devices->at(1).name, "USB Microphone");
  EXPECT_EQ(settings.microphoneStatus.get(), MicrophoneAuthorization::denied);
  EXPECT_TRUE(settings.accessibilityGranted.get());
  EXPECT_EQ(settings.loginStatus.get(), Kind::requiresApproval);
  // A registration that still awaits approval already counts as switched on.
  EXPECT_TRUE(settings.launchAtLogin());
}

// The processing flag is separate from the phase, so a case can have an idle app that still may
// not be edited.
struct GuardCase {
  std::string name;
  Phase phase;
  bool processing;
  bool editable;
};

class SettingsModelGuardTest : public ::testing::TestWithParam<GuardCase>, protected testing::SettingsFixture {};

TEST_P(SettingsModelGuardTest, EverySetterFollowsTheEditGuard) {
  const GuardCase& c = GetParam();
  // Without a list, turning on precise insertion would be refused even in the editable cases, and
  // the result would say nothing about the guard.
  defaults.set("insertion.axAllowlist", DefaultsValue::Array{DefaultsValue("com.example.editor")});
  SettingsModel& settings = make();
  enterPhase(c.phase);
  processing = c.processing;
  ASSERT_EQ(settings.canEdit(), c.editable);

  // Every action is tried in one go, whatever the case, so a setter that skips the guard shows up
  // in the refused branch.
  const auto before = engine->configuration();
  settings.setTriggerBinding(TriggerBinding::modifierKey(61));
  settings.setEnterLockEnabled(true);
  settings.setInputUID("usb-mic");
  settings.setRestoreClipboard(false);
  settings.setPreciseInsertion(true);
  settings.setLaunchAtLogin(true);
  settings.openMicrophoneSettings();
  settings.openAccessibilitySettings();
  settings.download(SpeechModelDescriptor::compact().id, false);
  settings.deleteModel(SpeechModelDescriptor::compact().id);
  // The download and the deletion run as tasks, so the store's requests are complete only after
  // this.
  run();

  if (c.editable) {
    EXPECT_EQ(engine->configuration().binding, TriggerBinding::modifierKey(61));
    EXPECT_TRUE(engine->configuration().enterLockEnabled);
    EXPECT_EQ(defaults.integerForKey("triggerKey.keyCode"), 61);
    EXPECT_EQ(defaults.stringForKey("audio.inputDeviceUID"), "usb-mic");
    EXPECT_FALSE(defaults.boolForKey("insertion.restoreClipboardEnabled"));
    EXPECT_TRUE(defaults.boolForKey("insertion.preciseInsertionEnabled"));
    EXPECT_EQ(settings.inputUID.get(), "usb-mic");
    EXPECT_FALSE(settings.restoreClipboard.get());
    EXPECT_TRUE(settings.preciseInsertion.get());
    EXPECT_TRUE(settings.launchAtLogin());
    EXPECT_EQ(accessibilityPanesOpened, 1);
    // One download and one deletion. Both reach the store here because they concern the same model
    // but do not exclude each other.
    EXPECT_EQ(store->requests.size(), 2u);
  } else {
    EXPECT_EQ(engine->configuration(), before);
    EXPECT_EQ(settings.trigger.get(), before);
    // Asking whether a value is stored catches a setter that writes a value equal to the default,
    // which reading the value alone would miss.
    for (const char* key : {"triggerKey.kind", "triggerKey.keyCode", "triggerKey.enterLockEnabled",
                            "audio.inputDeviceUID", "insertion.restoreClipboardEnabled",
                            "insertion.preciseInsertionEnabled"}) {
      EXPECT_FALSE(defaults.hasStoredValue(key)) << key;
    }
    EXPECT_EQ(settings.inputUID.get(), "");
    EXPECT_TRUE(settings.restoreClipboard.get());
    EXPECT_FALSE(settings.preciseInsertion.get());
    EXPECT_EQ(loginItems.current, Kind::notRegistered);
    EXPECT_EQ(microphonePanesOpened + accessibilityPanesOpened, 0);
    EXPECT_TRUE(store->requests.empty());
    EXPECT_TRUE(settings.busyModels->empty());
  }
  // A refusal by the guard is silent: it leaves no message, just as an accepted change does.
  EXPECT_FALSE(settings.errorMessage->has_value());
}

// The case "idleWhileProcessing" has a phase that would allow editing and is refused by the flag
// alone. An error phase leaves the settings editable.
INSTANTIATE_TEST_SUITE_P(
    Phases, SettingsModelGuardTest,
    ::testing::Values(GuardCase{"idle", Phase::idle(), false, true},
                      GuardCase{"error", Phase::error(MurmlyError::accessibilityNotGranted()), false, true},
                      GuardCase{"idleWhileProcessing", Phase::idle(), true, false},
                      GuardCase{"recording", Phase::recording(false), false, false},
                      GuardCase{"recordingHandsFree", Phase::recording(true), false, false},
                      GuardCase{"processing", Phase::processing(), false, false},
                      GuardCase{"inserting", Phase::inserting(), false, false}),
    CaseName());

// The kind and the key code are removed from the defaults after the model has loaded them. The
// reload can give plain key 5 again only if changing the enter lock wrote the binding too, not
// just its own value.
TEST_F(SettingsModelTest, EnterLockSavesTheWholeConfigurationAndKeepsAPlainKey) {
  defaults.set("triggerKey.kind", "plain");
  defaults.set("triggerKey.keyCode", 5);
  defaults.set("triggerKey.modifiers", std::int64_t{1} << 20);
  SettingsModel& settings = make();
  ASSERT_EQ(settings.trigger->binding, TriggerBinding::plainKey(5, std::uint64_t{1} << 20));
  defaults.removeObject("triggerKey.kind");
  defaults.removeObject("triggerKey.keyCode");

  settings.setEnterLockEnabled(true);

  const auto reloaded = TriggerKeyConfiguration::load(defaults);
  EXPECT_EQ(reloaded.binding, TriggerBinding::plainKey(5, std::uint64_t{1} << 20));
  EXPECT_TRUE(reloaded.enterLockEnabled);
  EXPECT_EQ(engine->configuration(), settings.trigger.get());
  EXPECT_EQ(settings.trigger->binding, reloaded.binding);
}

TEST_F(SettingsModelTest, MicrophoneChoiceIsStoredAsGivenAndNeverChecked) {
  SettingsModel& settings = make();
  settings.setInputUID("unplugged-mic");
  EXPECT_EQ(defaults.stringForKey("audio.inputDeviceUID"), "unplugged-mic");
  // The empty choice is stored as an empty string and not removed, so the key still exists
  // afterwards.
  settings.setInputUID("");
  EXPECT_TRUE(defaults.hasStoredValue("audio.inputDeviceUID"));
  EXPECT_EQ(defaults.stringForKey("audio.inputDeviceUID"), "");
  EXPECT_EQ(settings.inputUID.get(), "");
}

// A list counts when it holds a string, even an empty one. A missing list, an empty array and an
// array holding the number 3 all leave precise insertion off.
TEST_F(SettingsModelTest, PreciseInsertionNeedsAnAllowListOnlyToTurnOn) {
  struct Case {
    const char* name;
    std::optional<DefaultsValue> allowlist;
    bool accepted;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"empty", DefaultsValue(DefaultsValue::Array{}), false},
      {"notStrings", DefaultsValue(DefaultsValue::Array{DefaultsValue(3)}), false},
      {"emptyString", DefaultsValue(DefaultsValue::Array{DefaultsValue("")}), true},
      {"oneApp", DefaultsValue(DefaultsValue::Array{DefaultsValue("org.gnome.TextEditor")}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps the stored list and the switch of one case from leaking
    // into the next.
    testing::SettingsFixture fixture;
    if (c.allowlist) fixture.defaults.set("insertion.axAllowlist", *c.allowlist);
    SettingsModel& settings = fixture.make();
    settings.setPreciseInsertion(true);
    EXPECT_EQ(settings.preciseInsertion.get(), c.accepted);
    EXPECT_EQ(fixture.defaults.hasStoredValue("insertion.preciseInsertionEnabled"), c.accepted);
    // Turning it off is always accepted.
    fixture.defaults.set("insertion.preciseInsertionEnabled", true);
    // With the list gone, turning on would be refused. The switch must still go off, or a user
    // could be stuck with it on.
    fixture.defaults.removeObject("insertion.axAllowlist");
    settings.setPreciseInsertion(false);
    EXPECT_FALSE(settings.preciseInsertion.get());
    EXPECT_FALSE(fixture.defaults.boolForKey("insertion.preciseInsertionEnabled"));
  }
}

// After each attempt the shown state comes from the service, not from the requested value. A
// failed registration therefore leaves the switch off and puts the service's text after a fixed
// prefix.
TEST_F(SettingsModelTest, LaunchAtLoginShowsTheServicesRealState) {
  SettingsModel& settings = make();
  loginItems.failure = "the autostart folder is read-only";
  settings.setLaunchAtLogin(true);
  EXPECT_EQ(settings.errorMessage.get(), "Couldn’t change launch at login: the autostart folder is read-only");
  EXPECT_FALSE(settings.launchAtLogin());

  // The fake keeps failing until this is cleared, so the next registration would throw again.
  loginItems.failure.reset();
  loginItems.registrationAwaitsApproval = true;
  settings.setLaunchAtLogin(true);
  EXPECT_EQ(settings.loginStatus.get(), Kind::requiresApproval);
  EXPECT_TRUE(settings.launchAtLogin());

  settings.setLaunchAtLogin(false);
  EXPECT_EQ(settings.loginStatus.get(), Kind::notRegistered);
}

TEST_F(SettingsModelTest, UndeterminedMicrophoneAsksAndRefreshesWithoutOpeningAPane) {
  audio.status = MicrophoneAuthorization::notDetermined;
  // With no prepared answer the access request stays open until grant() is called below.
  audio.accessAnswer.reset();
  SettingsModel& settings = make();
  settings.refresh();
  settings.openMicrophoneSettings();
  run();
  EXPECT_EQ(microphonePanesOpened, 0);
  EXPECT_EQ(settings.microphoneStatus.get(), MicrophoneAuthorization::notDetermined);

  // The answer may come from any thread; it only resumes the waiting task on main.
  audio.status = MicrophoneAuthorization::authorized;
  std::thread answer([this] { audio.grant(true); });
  // Joining first makes sure that the answer has been queued before run() looks for work.
  answer.join();
  run();
  EXPECT_EQ(settings.microphoneStatus.get(), MicrophoneAuthorization::authorized);

  // Once access is decided, the call opens the pane directly, so no run() is needed before the
  // count is checked.
  settings.openMicrophoneSettings();
  EXPECT_EQ(microphonePanesOpened, 1);
  EXPECT_FALSE(settings.errorMessage->has_value());
  // The opener now returns false, which is what turns into the message.
  microphonePaneOpens = false;
  settings.openMicrophoneSettings();
  EXPECT_EQ(settings.errorMessage.get(), "Couldn’t open System Settings.");
}

TEST_F(SettingsModelTest, OneDownloadPerModelAndAFailureClearsTheBusyMark) {
  SettingsModel& settings = make();
  const auto compact = SpeechModelDescriptor::compact().id;
  // Held calls stay pending, which keeps the first download running while the second is asked for.
  store->downloads.hold();
  settings.download(compact, false);
  settings.download(compact, false);
  run();
  // The second request is dropped before it gets to the store, since the model is already marked
  // busy.
  EXPECT_EQ(store->requests, std::vector<std::string>{"download " + compact.rawValue});
  EXPECT_TRUE(settings.busyModels->contains(compact));

  store->downloads.failNext(FakeFailure("the network is unreachable"));
  run();
  EXPECT_EQ(settings.errorMessage.get(), "Model download failed: the network is unreachable");
  EXPECT_TRUE(settings.busyModels->empty());

  // The failure cleared the mark, so this third attempt gets through and makes two requests in
  // all.
  settings.download(compact, false);
  run();
  EXPECT_EQ(store->requests.size(), 2u);
  store->downloads.answerNext(true);
  run();
  EXPECT_TRUE(settings.busyModels->empty());
}

// With true the store is asked for "redownload", a request that carries no model id. The id passed
// here is the fixture's active model.
TEST_F(SettingsModelTest, RedownloadGoesToTheActiveModel) {
  SettingsModel& settings = make();
  settings.download(SpeechModelDescriptor::balanced().id, true);
  run();
  EXPECT_EQ(store->requests, std::vector<std::string>{"redownload"});
  EXPECT_TRUE(settings.busyModels->empty());
}

// The store's error type is kept through the task, and its description follows the model's own
// prefix.
TEST_F(SettingsModelTest, RefusedDeletionReachesTheMessage) {
  SettingsModel& settings = make();
  store->deletionFailure = std::make_exception_ptr(ModelDeletionError::activeModel("Balanced"));
  settings.deleteModel(SpeechModelDescriptor::balanced().id);
  run();
  EXPECT_EQ(settings.errorMessage.get(), "Couldn’t delete the model: Balanced is the model in use");
}

// Subscribing delivers the current value at once, and each refresh assigns the value again
// although it has not changed: 1 + 2 = 3 deliveries.
TEST_F(SettingsModelTest, EveryAssignmentNotifiesEvenWhenEqual) {
  SettingsModel& settings = make();
  int deliveries = 0;
  auto subscription = settings.accessibilityGranted.subscribe([&](bool) { ++deliveries; });
  settings.refresh();
  settings.refresh();
  EXPECT_EQ(deliveries, 3);
}

}  // namespace
}  // namespace murmly
