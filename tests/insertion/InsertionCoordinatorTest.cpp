/*
 * Checks which road a dictated text takes into the frontmost application. The coordinator records
 * the text on the main executor, tests for secure input, and then picks a strategy from the
 * per-app override, the allow-list and the precise switch; strategies run on the workers. Scripted
 * strategies share one call list, so that order and fallback can be read from it. A table of
 * combinations compares the coordinator with a small model of the rules, single tests cover the
 * edges, and one runs the default road through the real clipboard code.
 */
#include "insertion/InsertionCoordinator.h"

#include <gtest/gtest.h>

#include <memory>

#include "insertion/ClipboardPasteStrategy.h"
#include "pipeline/StubTextInserter.h"
#include "support/InMemoryDefaultsStorage.h"
#include "support/ManualExecutor.h"
#include "testsupport/FakeEventPoster.h"
#include "testsupport/FakeInsertionAdapters.h"
#include "testsupport/FakePasteboard.h"

namespace murmly {
namespace {

using namespace std::chrono_literals;
using testing::FakeDegradedPathNotifier;
using testing::FakeFrontmostApplicationProvider;
using testing::FakePasteboard;
using testing::FakeSecureInputChecker;

// The override, the allow-list and the fake frontmost application have to agree on this identifier
// for a rule to apply.
constexpr const char* kApp = "com.example.editor";

// A strategy that answers a scripted outcome and records what it was handed, where it ran and
// what AppState held then.
class RecordingStrategy final : public InsertionStrategy {
 public:
  // The call list is shared between the strategies and held by reference, so it shows the order
  // across them and must outlive them.
  RecordingStrategy(std::string name, std::vector<std::string>& calls, AppState& appState)
      : name_(std::move(name)), calls_(calls), appState_(appState) {}

  // Returned by later calls too, until a test changes it.
  InsertionOutcome answer = InsertionOutcome::inserted();
  std::vector<std::optional<FrontmostApplication>> applications;
  std::vector<Executor*> ranOn;
  std::vector<std::optional<std::string>> recordedTextThen;

  Task<InsertionOutcome> insert(std::string /*text*/, std::optional<FrontmostApplication> application) override {
    calls_.push_back(name_);
    applications.push_back(std::move(application));
    ranOn.push_back(currentExecutor());
    // Read while the strategy runs: a text recorded too late would show up here as the previous
    // value.
    recordedTextThen.push_back(appState_.lastFormattedText.get());
    co_return answer;
  }

 private:
  std::string name_;
  std::vector<std::string>& calls_;
  AppState& appState_;
};

class InsertionCoordinatorTest : public ::testing::Test {
 protected:
  // Each test starts with the precise switch off and has to turn it on to reach the allow-list
  // rule.
  InsertionCoordinatorTest() { settings_.setPreciseInsertionEnabled(false); }

  // Runs one insertion to its end, the main and worker executors taking turns.
  bool insert(const std::string& text, Executor* caller = nullptr) {
    auto task = launch(caller ? *caller : static_cast<Executor&>(main_), coordinator_.insert(text));
    // The insertion hops between the executors, and work done on one may queue work on the other,
    // so they take turns. The limit of 20 rounds turns an insertion that never ends into a failed
    // check instead of a hang.
    for (int i = 0; i < 20 && !task.isDone(); ++i) {
      main_.runUntilIdle();
      workers_.runUntilIdle();
    }
    EXPECT_TRUE(task.isDone());
    // The result is read only from a finished task; an unfinished one counts as false after the
    // failure above.
    return task.isDone() && task.result();
  }
  void allowList(std::vector<std::string> ids) {
    DefaultsValue::Array array;
    for (auto& id : ids) array.emplace_back(std::move(id));
    defaults_.set(InsertionSettings::kAXAllowlistKey, array);
  }
  void overrideWith(const char* kind) {
    // Replaces the whole dictionary, so kApp is the one application with an override.
    defaults_.set(PerAppOverrideStore::kPerAppOverridesKey, DefaultsValue::Dictionary{{kApp, DefaultsValue(kind)}});
  }

  // Members are built in the order of their declaration and destroyed in reverse. The coordinator
  // is given the others, so it comes last; calls_ stands before the strategies that refer to it.
  ManualExecutor main_{"main"};
  ManualExecutor workers_{"workers"};
  AppState appState_{main_};
  UserDefaults defaults_{std::make_unique<InMemoryDefaultsStorage>()};
  InsertionSettings settings_{defaults_};
  PerAppOverrideStore overrides_{defaults_};
  FakeSecureInputChecker checker_;
  SecureInputGate gate_{checker_};
  // Belongs to the secure-input road alone, so any text found here went that way and was not
  // pasted.
  FakePasteboard degradedPasteboard_;
  FakeDegradedPathNotifier notifier_;
  SecureInputDegradedPathHandler degraded_{degradedPasteboard_, notifier_};
  FakeFrontmostApplicationProvider frontmost_{FrontmostApplication{kApp, 321}};
  std::vector<std::string> calls_;
  RecordingStrategy paste_{"paste", calls_, appState_};
  RecordingStrategy accessibility_{"accessibility", calls_, appState_};
  RecordingStrategy keystrokes_{"keystrokes", calls_, appState_};
  // The three strategies are told apart by position: paste, accessibility, keystrokes. Swapping
  // them would still compile, as the slots accept any strategy.
  InsertionCoordinator coordinator_{appState_, gate_,      degraded_,
                                    overrides_, settings_, frontmost_,
                                    {paste_, accessibility_, keystrokes_}, workers_};
};

// --- The decision table: override × allow-list × precise switch × secure input × AX verdict ------

enum class Override { none, clipboardPaste, accessibility, unicodeKeystroke };
enum class Verdict { inserted, failedVerification, notApplicable };

// The strategies in the order of their calls, and what insert must return. An empty list means
// that none was called.
struct Road {
  std::vector<std::string> calls;
  bool answer;
};

// What the table says must happen.
Road expectedRoad(Override override, bool allowListed, bool precise, bool secure, Verdict verdict) {
  const bool axInserted = verdict == Verdict::inserted;
  // Secure input comes before everything else, including an override, and the answer is false
  // because the text was left on the clipboard and not inserted.
  if (secure) return {{}, false};
  switch (override) {
    case Override::clipboardPaste: return {{"paste"}, true};
    // An override for accessibility is binding: if the write fails there is no paste after it,
    // unlike on the allow-list road below.
    case Override::accessibility: return {{"accessibility"}, axInserted};
    case Override::unicodeKeystroke: return {{"keystrokes"}, true};
    case Override::none: break;
  }
  // Both conditions are needed. A failed or inapplicable write then falls back to paste, which
  // answers true because the fixture's paste strategy reports success by default.
  if (precise && allowListed) {
    if (axInserted) return {{"accessibility"}, true};
    return {{"accessibility", "paste"}, true};
  }
  return {{"paste"}, true};
}

using DecisionParam = std::tuple<Override, bool, bool, bool, Verdict>;

class InsertionDecisionTable : public InsertionCoordinatorTest, public ::testing::WithParamInterface<DecisionParam> {};

TEST_P(InsertionDecisionTable, TakesTheRoadOfTheTable) {
  const auto [override, allowListed, precise, secure, verdict] = GetParam();
  // Indexed by the enum's value, so the order must match Override. The empty first entry is not
  // stored, since no override is written for none.
  static const char* const kOverrideNames[] = {"", "clipboardPaste", "accessibility", "unicodeKeystroke"};
  if (override != Override::none) overrideWith(kOverrideNames[static_cast<int>(override)]);
  // Another application is listed in both cases, so "unlisted" means a list without this
  // application and not an empty list.
  allowList(allowListed ? std::vector<std::string>{"org.example.other", kApp} : std::vector<std::string>{"org.example.other"});
  settings_.setPreciseInsertionEnabled(precise);
  checker_.set(secure, "Keychain Access");
  accessibility_.answer = verdict == Verdict::inserted             ? InsertionOutcome::inserted()
                          : verdict == Verdict::failedVerification ? InsertionOutcome::failedVerification()
                                                                   : InsertionOutcome::notApplicable("secureTextField");

  const Road road = expectedRoad(override, allowListed, precise, secure, verdict);
  EXPECT_EQ(insert("dictated text"), road.answer);
  EXPECT_EQ(calls_, road.calls);
  // Recorded on every road, also under secure input, where no strategy sees the text.
  EXPECT_EQ(appState_.lastFormattedText.get(), "dictated text");
  EXPECT_EQ(notifier_.notifications().size(), secure ? 1U : 0U);
  EXPECT_EQ(degradedPasteboard_.plainText(), secure ? std::optional<std::string>("dictated text") : std::nullopt);
  // A strategy that was not called has empty lists and passes here; that the right ones were
  // called is settled by the comparison of calls_ above.
  for (auto* strategy : {&paste_, &accessibility_, &keystrokes_}) {
    for (Executor* executor : strategy->ranOn) EXPECT_EQ(executor, &workers_) << "strategies run on the workers";
    for (const auto& app : strategy->applications) EXPECT_EQ(app, (FrontmostApplication{kApp, 321}));
  }
}

// Test names must be unique, so every parameter adds its part, as in
// "OverrideAX_Listed_PreciseOn_Open_AXInserted". Both arrays follow the order of their enums.
std::string decisionName(const ::testing::TestParamInfo<DecisionParam>& info) {
  static const char* const kOverride[] = {"NoOverride", "OverridePaste", "OverrideAX", "OverrideKeys"};
  static const char* const kVerdict[] = {"AXInserted", "AXContradicted", "AXNotApplicable"};
  const auto [override, allowListed, precise, secure, verdict] = info.param;
  return std::string(kOverride[static_cast<int>(override)]) + (allowListed ? "_Listed" : "_Unlisted") +
         (precise ? "_PreciseOn" : "_PreciseOff") + (secure ? "_Secure" : "_Open") + "_" +
         kVerdict[static_cast<int>(verdict)];
}

// 4 overrides, 3 switches of 2 values and 3 verdicts make 4 × 8 × 3 = 96 cases, including those
// where a setting must have no effect.
INSTANTIATE_TEST_SUITE_P(Roads, InsertionDecisionTable,
                         ::testing::Combine(::testing::Values(Override::none, Override::clipboardPaste,
                                                              Override::accessibility, Override::unicodeKeystroke),
                                            ::testing::Bool(), ::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values(Verdict::inserted, Verdict::failedVerification,
                                                              Verdict::notApplicable)),
                         decisionName);

// --- The rest ---------------------------------------------------------------------------------

TEST_F(InsertionCoordinatorTest, TheTextIsRecordedOnTheMainThreadBeforeAnyStrategyRuns) {
  std::vector<Executor*> recordedOn;
  auto subscription = appState_.lastFormattedText.subscribe([&](const auto&) { recordedOn.push_back(currentExecutor()); });
  // Discards a call made on subscribing, if there is one, so that what follows counts changes
  // alone.
  recordedOn.clear();
  EXPECT_TRUE(insert("from main"));
  // A single entry also proves that the text is recorded once per insertion.
  EXPECT_EQ(recordedOn, std::vector<Executor*>{&main_});
  EXPECT_EQ(paste_.recordedTextThen.back(), "from main");

  // A caller on another executor: the recording still happens on main.
  EXPECT_TRUE(insert("from elsewhere", &workers_));
  EXPECT_EQ(recordedOn, (std::vector<Executor*>{&main_, &main_}));
  EXPECT_EQ(paste_.recordedTextThen.back(), "from elsewhere");
}

TEST_F(InsertionCoordinatorTest, NoFrontmostApplicationOrNoBundleIdentifierIsPasted) {
  // The override and the allow-list would both lead away from paste if the application were known,
  // so a paste shows that neither was applied.
  overrideWith("unicodeKeystroke");
  allowList({kApp});
  settings_.setPreciseInsertionEnabled(true);
  frontmost_.set(std::nullopt);
  EXPECT_TRUE(insert("text"));
  frontmost_.set(FrontmostApplication{std::nullopt, 99});
  EXPECT_TRUE(insert("text"));
  EXPECT_EQ(calls_, (std::vector<std::string>{"paste", "paste"}));
  EXPECT_EQ(paste_.applications[0], std::nullopt);
  EXPECT_EQ(paste_.applications[1], (FrontmostApplication{std::nullopt, 99}));
}

TEST_F(InsertionCoordinatorTest, AllowListMatchIsExactAndCaseSensitive) {
  // One entry differs in case and the other is a mere prefix; neither may count as a match.
  allowList({"COM.EXAMPLE.EDITOR", "com.example"});
  settings_.setPreciseInsertionEnabled(true);
  EXPECT_TRUE(insert("text"));
  EXPECT_EQ(calls_, std::vector<std::string>{"paste"});
}

TEST_F(InsertionCoordinatorTest, AFailedPasteIsNotReportedAsInserted) {
  // On the default road the answer comes from the paste itself. In the second half accessibility
  // fails first and the fallback paste fails too, so the insertion must still answer false.
  paste_.answer = InsertionOutcome::notApplicable("pasteKeystrokeNotPosted");
  EXPECT_FALSE(insert("text"));
  allowList({kApp});
  settings_.setPreciseInsertionEnabled(true);
  accessibility_.answer = InsertionOutcome::failedVerification();
  EXPECT_FALSE(insert("text"));
}

TEST_F(InsertionCoordinatorTest, EmptyTextIsRecordedButNothingIsInserted) {
  EXPECT_FALSE(insert(""));
  // The text is recorded as an empty string, which differs from the nullopt of a state that has
  // recorded nothing.
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(appState_.lastFormattedText.get(), "");
  checker_.set(true, "Terminal");
  EXPECT_FALSE(insert(""));
  EXPECT_FALSE(degradedPasteboard_.plainText().has_value()) << "the clipboard is not wiped for an empty text";
}

// The whole default road over the real paste strategy: under secure input the text stays on the
// clipboard for good; otherwise it is pasted and the clipboard comes back.
TEST_F(InsertionCoordinatorTest, SecureInputLeavesTheTextOnTheClipboardWithoutARestore) {
  // The paste strategy and the secure-input handler share this pasteboard, unlike in the fixture,
  // so one road can see what the other left behind.
  FakePasteboard pasteboard;
  // Built on the workers' executor, so advancing its clock also drives the clipboard's delayed
  // steps.
  testing::VirtualTimeScheduler scheduler(workers_);
  ClipboardManager manager(pasteboard, pasteboard, scheduler, settings_);
  testing::FakeEventPoster poster(workers_.clock());
  ClipboardPasteStrategy clipboard(manager, poster);
  SecureInputDegradedPathHandler degraded(pasteboard, notifier_);
  InsertionCoordinator coordinator(appState_, gate_, degraded, overrides_, settings_, frontmost_,
                                   {clipboard, accessibility_, keystrokes_}, workers_);
  pasteboard.copyText("user's");

  checker_.set(true, "Terminal");
  auto secure = launch(main_, coordinator.insert("secret-free words"));
  main_.runUntilIdle();
  // One second is enough for the restore in the second half of this test, so a restore wrongly
  // scheduled here would have happened by now.
  workers_.advanceBy(1s);
  main_.runUntilIdle();
  ASSERT_TRUE(secure.isDone());
  EXPECT_FALSE(secure.result());
  EXPECT_EQ(pasteboard.plainText(), "secret-free words");
  EXPECT_TRUE(poster.events().empty());

  checker_.set(false);
  auto open = launch(main_, coordinator.insert("pasted words"));
  main_.runUntilIdle();
  // Long enough for the paste to finish and report success; the restore is checked after a further
  // second.
  workers_.advanceBy(140ms);
  main_.runUntilIdle();
  ASSERT_TRUE(open.isDone());
  EXPECT_TRUE(open.result());
  EXPECT_EQ(poster.events().size(), 4U);
  workers_.advanceBy(1s);
  // The first insertion replaced "user's" for good, so its text is the content the second one has
  // to bring back.
  EXPECT_EQ(pasteboard.plainText(), "secret-free words") << "the clipboard as it was before this paste";
}

// The answer is false, so a caller cannot take the text as inserted, and nothing has been recorded
// in the state.
TEST(StubTextInserterTest, AnswersFalseAndTouchesNothing) {
  ManualExecutor main;
  AppState appState(main);
  StubTextInserter stub;
  auto task = launch(main, stub.insert("text"));
  main.runUntilIdle();
  EXPECT_FALSE(task.result());
  EXPECT_EQ(appState.lastFormattedText.get(), std::nullopt);
}

}  // namespace
}  // namespace murmly
