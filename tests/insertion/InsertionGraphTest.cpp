/*
 * Checks which route a dictated text takes through the insertion graph: the Accessibility write,
 * the paste, typed keystrokes or the degraded copy. The defaults and the fakes pick the route, the
 * coordinator is given the text, and the fakes then show what reached them. The fixture tests run
 * on two hand-driven executors, so their time moves only when a test advances it. The last test
 * runs the same graph on a real worker pool, with only main driven by hand.
 */
#include "insertion/InsertionGraph.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/CapturingLogSink.h"
#include "support/InMemoryDefaultsStorage.h"
#include "support/ManualExecutor.h"
#include "support/WorkerPool.h"
#include "testsupport/FakeEventPoster.h"
#include "testsupport/FakeFocusedTextElement.h"
#include "testsupport/FakeInsertionAdapters.h"
#include "testsupport/FakePasteboard.h"

namespace murmly {
namespace {

using namespace std::chrono_literals;
using testing::FakeAXFocusedTextElementProvider;
using testing::FakeFocusedTextElement;
using testing::PostedEvent;

constexpr const char* kApp = "org.example.Notes";

// The whole graph over fakes, on virtual time: what a dictation's text does from the coordinator
// down to the adapters.
class InsertionGraphTest : public ::testing::Test {
 protected:
  // Allow-lists the application that the frontmost fake reports and turns precise insertion on, so
  // the Accessibility route is the starting point. A test that wants another route changes one
  // condition. The text put on the clipboard is the witness: it has to be there again, or still,
  // at the end.
  InsertionGraphTest() {
    defaults_.set(InsertionSettings::kAXAllowlistKey, DefaultsValue::Array{DefaultsValue(kApp)});
    defaults_.set(InsertionSettings::kPreciseInsertionEnabledKey, true);
    clipboard_.copyText("the user's own");
  }

  // Takes turns between the executors: main runs what is ready, then the workers' time moves on by
  // 10 ms so that pauses can elapse. At most 50 turns, 500 ms of virtual time, are given, so a
  // stuck insertion fails the test instead of hanging it.
  bool insert(const std::string& text) {
    auto task = launch(main_, graph_.coordinator().insert(text));
    for (int i = 0; i < 50 && !task.isDone(); ++i) {
      main_.runUntilIdle();
      workers_.advanceBy(10ms);
    }
    EXPECT_TRUE(task.isDone());
    // An unfinished task answers false without its result being read.
    return task.isDone() && task.result();
  }

  ScopedLogCapture log_;
  ManualExecutor main_{"main"};
  ManualExecutor workers_{"workers"};
  AppState appState_{main_};
  UserDefaults defaults_{std::make_unique<InMemoryDefaultsStorage>()};
  testing::FakeSecureInputChecker secureInput_;
  testing::FakePasteboard degradedPasteboard_;
  testing::FakeDegradedPathNotifier notifier_;
  testing::FakeFrontmostApplicationProvider frontmost_{FrontmostApplication{kApp, 500}};
  testing::FakePasteboard clipboard_;
  // Runs on the workers' time, so advancing workers_ is what brings a delayed clipboard restore
  // due.
  testing::VirtualTimeScheduler scheduler_{workers_};
  testing::FakeEventPoster pastePoster_{workers_.clock()};
  testing::FakeEventPoster keystrokePoster_{workers_.clock()};
  FakeAXFocusedTextElementProvider elements_;
  // Declared last, so the executors and fakes it is given are built before it and destroyed after
  // it. clipboard_ is passed twice, for reading and for writing, while the degraded path gets a
  // pasteboard of its own, which lets a test tell which of the two was written.
  InsertionGraph graph_{appState_, defaults_,
                        InsertionAdapters{secureInput_, degradedPasteboard_, notifier_, frontmost_, clipboard_,
                                          clipboard_, scheduler_, pastePoster_, keystrokePoster_, elements_},
                        workers_};
};

TEST_F(InsertionGraphTest, AllowListedFieldTakesTheAccessibilityWrite) {
  // The two observations are the field before and after the write: 4 characters with the caret at
  // 4, then 9 with the caret at 9. "hello" adds 5 and 4 + 5 = 9, so the character count confirms
  // the write.
  auto field = std::make_shared<FakeFocusedTextElement>(
      AXElementDescription{"AXTextArea", std::nullopt, true},
      std::deque<AXTextObservation>{{4, AXTextRange{4, 0}}, {9, AXTextRange{9, 0}}});
  elements_.setElement(field);
  EXPECT_TRUE(insert("hello"));
  EXPECT_EQ(field->writtenTexts(), std::vector<std::string>{"hello"});
  EXPECT_EQ(clipboard_.plainText(), "the user's own");
  EXPECT_TRUE(pastePoster_.events().empty());
  EXPECT_TRUE(log_.contains(LogLevel::info, "AX insertion confirmed via characterCount in org.example.Notes"));
}

TEST_F(InsertionGraphTest, APasswordFieldFallsBackToThePasteAndTheClipboardComesBack) {
  // The field says its selected text can be set, so it is the secure subrole that rules the write
  // out, as the log line checked below says.
  elements_.setElement(std::make_shared<FakeFocusedTextElement>(
      AXElementDescription{"AXTextField", "AXSecureTextField", true}, std::deque<AXTextObservation>{}));
  EXPECT_TRUE(insert("hello"));
  EXPECT_EQ(pastePoster_.events().size(), 4U);
  // The insertion reports success while the dictated text is still on the clipboard. The user's
  // own text returns only when more of the workers' time has passed.
  EXPECT_EQ(clipboard_.plainText(), "hello");
  workers_.advanceBy(1s);
  EXPECT_EQ(clipboard_.plainText(), "the user's own");
  EXPECT_TRUE(log_.contains(LogLevel::notice, "AX insertion not attempted (secureTextField) in org.example.Notes"));
}

TEST_F(InsertionGraphTest, KeystrokeOverrideTypesWithoutTouchingTheClipboard) {
  // The application stays allow-listed, so this also shows that an override goes before the allow
  // list: the focused element is not even asked for.
  defaults_.set(PerAppOverrideStore::kPerAppOverridesKey,
                DefaultsValue::Dictionary{{kApp, DefaultsValue("unicodeKeystroke")}});
  EXPECT_TRUE(insert("typed"));
  // "typed" has 5 units and fits in one chunk, which gives one key down and one key up.
  ASSERT_EQ(keystrokePoster_.events().size(), 2U);
  EXPECT_EQ(keystrokePoster_.events()[0].units, u"typed");
  // The fixture's copyText is not part of this count, so zero means the insertion itself wrote
  // nothing.
  EXPECT_EQ(clipboard_.writeCount(), 0);
  EXPECT_EQ(elements_.callCount(), 0);
}

TEST_F(InsertionGraphTest, SecureInputUsesTheDegradedPathsOwnPasteboard) {
  secureInput_.set(true, "Terminal");
  // False although the text was copied: it did not reach the field, and the user still has to
  // paste it.
  EXPECT_FALSE(insert("hello"));
  EXPECT_EQ(degradedPasteboard_.plainText(), "hello");
  EXPECT_EQ(clipboard_.plainText(), "the user's own");
  EXPECT_EQ(notifier_.notifications().size(), 1U);
  // The text is recorded even when the insertion fails.
  EXPECT_EQ(appState_.lastFormattedText.get(), "hello");
}

// The real worker threads: the coordinator hops from main to the workers, the Accessibility write
// runs as work of its own there, and the answer comes back to main while main keeps serving.
TEST(InsertionGraphThreadsTest, InsertionsOnTheWorkerThreadsAnswerOnMain) {
  ManualExecutor main("main");
  WorkerPool workers("insertion-test", WorkerPool::Options{2, 4, std::chrono::seconds(1)});
  AppState appState(main);
  UserDefaults defaults(std::make_unique<InMemoryDefaultsStorage>());
  defaults.set(InsertionSettings::kAXAllowlistKey, DefaultsValue::Array{DefaultsValue(kApp)});
  defaults.set(InsertionSettings::kPreciseInsertionEnabledKey, true);
  testing::FakeSecureInputChecker secureInput;
  testing::FakePasteboard degradedPasteboard;
  testing::FakeDegradedPathNotifier notifier;
  testing::FakeFrontmostApplicationProvider frontmost(FrontmostApplication{kApp, 500});
  testing::FakePasteboard clipboard;
  testing::VirtualTimeScheduler scheduler(main);
  testing::FakeEventPoster poster(main.clock());
  // Neither a count nor a range can be observed, so there is nothing to confirm the write with.
  // The insertions must still answer true and must not paste as well, which would put the text in
  // twice.
  auto field = std::make_shared<FakeFocusedTextElement>(AXElementDescription{"AXTextArea", std::nullopt, true},
                                                        std::deque<AXTextObservation>{{std::nullopt, std::nullopt}});
  FakeAXFocusedTextElementProvider elements(field);
  InsertionGraph graph(appState, defaults,
                       InsertionAdapters{secureInput, degradedPasteboard, notifier, frontmost, clipboard, clipboard,
                                         scheduler, poster, poster, elements},
                       workers);

  // All thirty are launched before main is run to completion, so they are under way together.
  std::vector<Task<bool>> insertions;
  for (int round = 0; round < 30; ++round) {
    insertions.push_back(launch(main, graph.coordinator().insert("round " + std::to_string(round))));
  }
  // Main has to keep running here, because the answers from the workers are delivered on it. The
  // assertion also guards the result() calls below against an unfinished task.
  ASSERT_TRUE(main.runUntil([&] {
    for (const auto& task : insertions) {
      if (!task.isDone()) return false;
    }
    return true;
  }));
  for (const auto& task : insertions) EXPECT_TRUE(task.result());
  EXPECT_EQ(field->writtenTexts().size(), 30U);
  EXPECT_EQ(appState.lastFormattedText.get(), "round 29");
  // One poster fills both the paste and the keystroke slot, so this rules out both routes.
  EXPECT_TRUE(poster.events().empty());
}

}  // namespace
}  // namespace murmly
