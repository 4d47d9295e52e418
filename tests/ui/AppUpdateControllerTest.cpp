/*
 * Checks when the application may look for an update or relaunch into one: in a release build, and
 * not while a dictation is under way. A fake updater records what the controller asks of the
 * framework, and the fixture supplies the rest: the application phase, a flag for dictation work
 * still held, the identifier and version, and a list that collects alerts. Phase changes reach the
 * controller through the main executor, so a postponed relaunch runs only once that is drained.
 */
#include "ui/AppUpdateController.h"

#include <gtest/gtest.h>

#include "support/ManualExecutor.h"

namespace murmly {
namespace {

using Phase = AppState::Phase;

// The framework's side as the controller sees it: what it was told and asked.
class FakeUpdater final : public SoftwareUpdater {
 public:
  std::string userAgent;
  bool started = false;
  // The framework's own answer, kept apart from the controller's rules so that a test can make the
  // two disagree.
  bool canCheck = true;
  int checks = 0;
  void setUserAgent(std::string agent) override { userAgent = std::move(agent); }
  bool canCheckForUpdates() const override { return canCheck; }
  void startUpdater() override { started = true; }
  void checkForUpdates() override { ++checks; }
};

class AppUpdateControllerTest : public ::testing::Test {
 protected:
  // The defaults describe a release build; an empty optional stands for a value the application
  // does not have.
  std::shared_ptr<AppUpdateController> make(std::optional<std::string> identifier = "com.murmly.app",
                                            std::optional<std::string> version = "1.4.0") {
    // Returns whatever updater_ holds when the factory is called, so a test that wants a fresh
    // fake must replace updater_ before calling make().
    auto factory = [this](UpdaterDelegate&) -> std::shared_ptr<SoftwareUpdater> { return updater_; };
    // The processing flag is read through a function each time the controller asks, so a test can
    // change it without announcing anything.
    auto controller = AppUpdateController::create(
        main_, state_, [this] { return processing_; }, {std::move(identifier), std::move(version)}, factory,
        [this](const std::string& message, const std::string& text) { alerts_.push_back(message + " | " + text); });
    main_.runUntilIdle();
    return controller;
  }
  void to(const Phase& phase) {
    state_.transition(phase);
    main_.runUntilIdle();
  }
  // A null pointer means the check is allowed. Otherwise the error is rethrown to reach its type
  // and details; one of another type is not caught here and fails the test. The question is put
  // for a scheduled check, so background checks are covered as well as the menu item.
  bool refused(AppUpdateController& controller) {
    std::exception_ptr error = controller.mayPerformUpdateCheck(UpdateCheckKind::scheduled);
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const UpdateRefusalError& refusal) {
      EXPECT_EQ(refusal.domain(), "com.murmly.updates");
      EXPECT_EQ(refusal.code(), 1);
      EXPECT_EQ(refusal.localizedDescription(), "Finish the current dictation before checking for updates.");
    }
    return true;
  }

  ManualExecutor main_;
  AppState state_{main_};
  bool processing_ = false;
  std::shared_ptr<FakeUpdater> updater_ = std::make_shared<FakeUpdater>();
  std::vector<std::string> alerts_;
};

TEST_F(AppUpdateControllerTest, AReleaseBuildStartsTheUpdaterAndNamesItselfToTheFeed) {
  auto controller = make();
  EXPECT_TRUE(controller->isReleaseBuild());
  EXPECT_TRUE(updater_->started);
  EXPECT_EQ(updater_->userAgent, "Murmly/1.4.0");
  EXPECT_TRUE(controller->allowedSystemProfileKeys().empty());
  EXPECT_TRUE(controller->validateMenuItem());
  controller->checkForUpdates();
  EXPECT_EQ(updater_->checks, 1);
  EXPECT_TRUE(controller->isChecking());
  EXPECT_FALSE(controller->validateMenuItem()) << "one menu check at a time";
  // The first check has not finished, so this call must not reach the updater and the count stays
  // at 1.
  controller->checkForUpdates();
  EXPECT_EQ(updater_->checks, 1);
  controller->didFinishUpdateCycle(UpdateCheckKind::userInitiated, nullptr);
  EXPECT_FALSE(controller->isChecking());
  // The controller is idle again, so the refusal that follows comes from the updater alone.
  updater_->canCheck = false;
  EXPECT_FALSE(controller->validateMenuItem());
  controller->checkForUpdates();
  EXPECT_EQ(updater_->checks, 1);
}

TEST_F(AppUpdateControllerTest, ADeveloperBuildNeverStartsShowsTheAlertAndRefusesEveryCheck) {
  // A development identifier and a missing one must both count as a developer build.
  for (std::optional<std::string> identifier : {std::optional<std::string>("com.murmly.app.dev"), std::optional<std::string>()}) {
    updater_ = std::make_shared<FakeUpdater>();
    alerts_.clear();
    auto controller = make(identifier, std::nullopt);
    EXPECT_FALSE(controller->isReleaseBuild());
    EXPECT_FALSE(updater_->started);
    EXPECT_EQ(updater_->userAgent, "Murmly/");
    // The item stays enabled even though the updater refuses, because choosing it is how the user
    // gets to see the alert.
    updater_->canCheck = false;
    EXPECT_TRUE(controller->validateMenuItem());
    controller->checkForUpdates();
    EXPECT_EQ(updater_->checks, 0);
    EXPECT_EQ(alerts_, std::vector<std::string>{"Updates are available in the release build. | " +
                                                AppUpdateController::developerAlertText()});
    EXPECT_TRUE(refused(*controller));
    EXPECT_FALSE(controller->isChecking());
  }
}

TEST_F(AppUpdateControllerTest, ADictationDisablesTheItemAndRefusesChecksButTheErrorPhaseDoesNot) {
  auto controller = make();
  // The phase and the processing flag can each refuse alone: the recording rows do so with the
  // flag off, and the idle row with the flag on does so by the flag.
  struct Case {
    const char* name;
    Phase phase;
    bool processing;
    bool allowed;
  } cases[] = {
      {"recording", Phase::recording(false), false, false},
      {"hands-free", Phase::recording(true), false, false},
      {"processing", Phase::processing(), true, false},
      {"inserting", Phase::inserting(), true, false},
      {"idle while the task is still recorded", Phase::idle(), true, false},
      {"error", Phase::error(MurmlyError::microphoneDenied()), false, true},
      {"idle", Phase::idle(), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Processing and inserting are reached by way of the phases that come before them in a
    // dictation, instead of straight from idle.
    if (c.phase.kind() == Phase::Kind::processing) to(Phase::recording(false));
    if (c.phase.kind() == Phase::Kind::inserting) {
      to(Phase::recording(false));
      to(Phase::processing());
    }
    to(c.phase);
    processing_ = c.processing;
    EXPECT_EQ(controller->validateMenuItem(), c.allowed);
    EXPECT_EQ(!refused(*controller), c.allowed);
    // All rows share one updater, so the difference is compared and not the running total.
    const int before = updater_->checks;
    controller->checkForUpdates();
    EXPECT_EQ(updater_->checks - before, c.allowed ? 1 : 0);
    // Ends the check an allowed row has started; left open, it would disable the menu item for the
    // next row.
    controller->didFinishUpdateCycle(UpdateCheckKind::userInitiated, nullptr);
    to(Phase::idle());
    processing_ = false;
  }
}

TEST_F(AppUpdateControllerTest, ARelaunchDuringADictationWaitsForIdle) {
  auto controller = make();
  to(Phase::recording(false));
  to(Phase::processing());
  processing_ = true;
  int relaunches = 0;
  // True tells the framework to wait, and the controller keeps the callback to run it later.
  EXPECT_TRUE(controller->shouldPostponeRelaunch({"1.5.0", "https://example.org/u"}, [&] { ++relaunches; }));
  EXPECT_TRUE(controller->relaunchGate().isInstalling());
  EXPECT_FALSE(controller->validateMenuItem());
  EXPECT_TRUE(refused(*controller));

  // The idle phase is published while the coordinator still holds its task, which it forgets
  // right after: the delivery on the next main-queue turn sees both.
  state_.transition(Phase::idle());
  processing_ = false;
  EXPECT_EQ(relaunches, 0);
  main_.runUntilIdle();
  EXPECT_EQ(relaunches, 1);
  to(Phase::recording(false));
  to(Phase::idle());
  EXPECT_EQ(relaunches, 1) << "called once";
  // The installing mark outlives the callback, so update checks stay refused while the relaunch is
  // on its way.
  EXPECT_TRUE(controller->relaunchGate().isInstalling());
}

TEST_F(AppUpdateControllerTest, ARelaunchWhileIdleGoesAheadAndStaysInstalling) {
  auto controller = make();
  bool called = false;
  // False leaves the relaunch to the framework, so the callback is neither called nor kept as
  // pending.
  EXPECT_FALSE(controller->shouldPostponeRelaunch({"1.5.0", "u"}, [&] { called = true; }));
  EXPECT_FALSE(called) << "the framework relaunches itself";
  EXPECT_TRUE(controller->relaunchGate().isInstalling());
  EXPECT_FALSE(controller->relaunchGate().hasPending());
  EXPECT_FALSE(controller->validateMenuItem());
}

TEST_F(AppUpdateControllerTest, TheLatestPostponedRelaunchIsTheOneCalledAndAnAbortDropsIt) {
  auto controller = make();
  to(Phase::recording(false));
  std::vector<int> called;
  controller->shouldPostponeRelaunch({"1.5.0", "u"}, [&] { called.push_back(1); });
  // Replaces the first callback instead of queuing behind it, so going idle calls 2 alone.
  controller->shouldPostponeRelaunch({"1.5.1", "u"}, [&] { called.push_back(2); });
  to(Phase::idle());
  EXPECT_EQ(called, std::vector<int>{2});

  to(Phase::recording(false));
  controller->checkForUpdates();
  controller->shouldPostponeRelaunch({"1.5.2", "u"}, [&] { called.push_back(3); });
  // Drops the third callback and clears the installing mark, so the next idle phase relaunches
  // nothing and the menu item works again.
  controller->didAbort(nullptr);
  EXPECT_FALSE(controller->relaunchGate().isInstalling());
  EXPECT_FALSE(controller->isChecking());
  to(Phase::idle());
  EXPECT_EQ(called, std::vector<int>{2});
  EXPECT_TRUE(controller->validateMenuItem());
}

TEST_F(AppUpdateControllerTest, APhaseDeliveryAfterTheControllerIsGoneDoesNothing) {
  auto controller = make();
  to(Phase::recording(false));
  controller->shouldPostponeRelaunch({"1.5.0", "u"}, [] { FAIL() << "no controller, no relaunch"; });
  state_.transition(Phase::idle());
  // The idle phase is already queued on the main executor but not yet delivered. The delivery must
  // find the controller gone and leave the postponed callback uncalled.
  controller.reset();
  main_.runUntilIdle();
}

}  // namespace
}  // namespace murmly
