/*
 * Drives a local text editor through loading, downloading, editing and switching off, with a
 * manual clock and scripted backend, verification and download calls in place of real ones. A test
 * sets the scripts, calls the editor, then runs or advances the executor so that suspended
 * coroutines move on, and checks state, status text and the backend's call log. Work started by
 * the editor moves only when the executor is run, so checks made before a run see just what the
 * editor does synchronously. The last test swaps the fake for the real backend over a scripted
 * runtime.
 */
#include "formatting/LocalTextEditor.h"

#include <gtest/gtest.h>

#include "FakeLanguageRecognizer.h"
#include "formatting/FormattingRules.h"
#include "formatting/LocalEditingBackend.h"
#include "formatting/contract/FormattingBudget.h"
#include "pipeline/RawTranscript.h"
#include "support/InMemoryDefaultsStorage.h"
#include "support/ManualExecutor.h"
#include "support/UserDefaults.h"
#include "testsupport/ScriptedCalls.h"
#include "testsupport/ScriptedLanguageModelRuntime.h"
#include "testsupport/TemporaryDirectory.h"

namespace murmly {
namespace {
using State = LocalTextEditor::State;
using namespace std::chrono_literals;

// The backend as the editor sees it, scripted by the test; records the order of its calls.
class FakeEditingBackend final : public LocalEditingGenerating {
 public:
  Task<void> load(std::filesystem::path) override {
    log.push_back("load");
    // Suspends here while the test holds the script, so "load" without "loaded" in the log means a
    // load still in progress.
    co_await loads.call();
    log.push_back("loaded");
  }
  Task<void> unload() override {
    log.push_back("unload");
    co_await unloads.call();
    log.push_back("unloaded");
  }
  // Answers `answer` after `delay` (a cancellable sleep on the executor's clock), or fails.
  Task<std::string> generate(std::string text) override {
    // Counted before the sleep, so a generation that is later cancelled or fails is included.
    ++generations;
    lastText = text;
    try {
      co_await sleepFor(delay);
    } catch (const CancellationError&) {
      ++cancelledGenerations;
      // Rethrown after counting, so the editor still sees the cancellation.
      throw;
    }
    // Checked after the sleep, so a scripted failure arrives as late as an answer would. Null
    // means no failure.
    if (failure) std::rethrow_exception(failure);
    co_return answer;
  }

  testing::ScriptedCalls<bool> loads{true};
  testing::ScriptedCalls<bool> unloads{true};
  std::vector<std::string> log;
  std::string answer;
  std::exception_ptr failure;
  Duration delay{0};
  int generations = 0;
  int cancelledGenerations = 0;
  std::string lastText;
};

class LocalTextEditorTest : public ::testing::Test {
 protected:
  void SetUp() override { makeEditor(); }

  void makeEditor(Duration editDeadline = 20s) {
    LocalTextEditor::Environment environment;
    environment.workers = &executor_;
    environment.recognizer = &recognizer_;
    // Progress is reported before the wait, so a held download can be observed at 40. The model
    // counts as installed only once the scripted call succeeds; a failing call throws and leaves
    // installed_ as it was.
    environment.downloadModel = [this](std::filesystem::path, std::function<void(int)> progress) -> Task<void> {
      ++downloads_;
      progress(40);
      co_await downloadCalls_.call();
      installed_ = true;
    };
    auto verify = [this](std::filesystem::path) -> Task<void> {
      // Recorded before the wait, so a held verification is already counted.
      verifications_.push_back(backend_->log.size());
      co_await verifyCalls_.call();
    };
    editor_ = LocalTextEditor::make(executor_, defaults_, backend_, "/models/editing",
                                    [this](const std::filesystem::path&) { return installed_; }, verify, editDeadline,
                                    environment);
    editor_->setDidChange([this] { ++changes_; });
  }

  // Runs the work that is due now without moving the clock, so delays in progress stay pending.
  void run() { executor_.advanceBy(0s); }

  // The wait must cover the backend's delay, or the task is not done and the expectation fails.
  // Zero suits requests that should be answered without the backend.
  FormattingResult formatNow(const std::string& raw, Duration wait = 0s) {
    auto task = startFormat(raw);
    executor_.advanceBy(wait);
    run();
    EXPECT_TRUE(task.isDone());
    return task.result();
  }
  Task<FormattingResult> startFormat(const std::string& raw) {
    // The edit may still be suspended when this function returns, so the coroutine shares
    // ownership of the transcript and of the editor.
    auto transcript = std::make_shared<RawTranscript>(RawTranscript{raw, 1, 1, 1});
    auto pass = [editor = editor_, transcript]() -> Task<FormattingResult> {
      FormattingResult result = co_await editor->format(*transcript);
      co_return result;
    };
    // A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame, so
    // it is handed to launch rather than called here, where the object would end with this
    // function.
    auto task = launch(executor_, std::move(pass));
    run();
    return task;
  }
  static FormattingResult rules(const std::string& raw) {
    // The expected fallback comes from the rule formatter itself. These switches and the ratio
    // must match what the editor passes, or the fallback tests fail.
    return FormattingRules::apply(raw, FormattingRules::nonLexicalFillers, FormattingRules::lexicalFillers, {true, false},
                                  0.25);
  }
  Duration deadlineNow() {
    auto task = launch(executor_, editor_->deadline());
    run();
    return task.result();
  }
  void enableReady() {
    installed_ = true;
    editor_->setEnabled(true);
    run();
    // A failed assertion leaves only this helper, not the calling test.
    ASSERT_EQ(editor_->state().get(), State::ready());
  }

  // The editor is given raw pointers to the executor and the recognizer, so both are declared
  // before editor_ and outlive the fixture's reference to it.
  ManualExecutor executor_;
  UserDefaults defaults_{std::make_unique<InMemoryDefaultsStorage>()};
  std::shared_ptr<FakeEditingBackend> backend_ = std::make_shared<FakeEditingBackend>();
  testing::FakeLanguageRecognizer recognizer_;
  testing::ScriptedCalls<bool> verifyCalls_{true};
  testing::ScriptedCalls<bool> downloadCalls_{true};
  std::vector<std::size_t> verifications_;  // how many backend calls had happened at each verification
  bool installed_ = false;
  int downloads_ = 0;
  int changes_ = 0;
  std::shared_ptr<LocalTextEditor> editor_;
};

// Starts with a filler in lower case, so the rule result differs from the raw transcript and tests
// can tell which one came back.
const std::string kRaw = "um so the plan is to ship on friday";

TEST_F(LocalTextEditorTest, ConstructionDeadlineAndTheSwitch) {
  EXPECT_EQ(editor_->state().get(), State::missing());
  EXPECT_FALSE(editor_->enabled().get());
  EXPECT_EQ(deadlineNow(), 800ms);
  installed_ = true;
  editor_->setEnabled(true);
  EXPECT_TRUE(defaults_.boolForKey(LocalTextEditor::kEnabledKey));
  EXPECT_EQ(deadlineNow(), 21s);
  // Taken after deadlineNow has run the executor, so changes from the load just started are not
  // mistaken for an effect of the repeated call.
  const int changes = changes_;
  editor_->setEnabled(true);  // the current value: nothing happens
  EXPECT_EQ(changes_, changes);

  // A new editor reads the switch and the presence test; the edit budget is a constructor option.
  makeEditor(5s);
  EXPECT_TRUE(editor_->enabled().get());
  EXPECT_EQ(editor_->state().get(), State::installed());
  // The deadline is the edit budget plus one second, here 5 s + 1 s, and it already applies while
  // the model is installed but not loaded.
  EXPECT_EQ(deadlineNow(), 6s);
}

TEST_F(LocalTextEditorTest, WithoutAReadyModelTheRuleResultComesBack) {
  EXPECT_EQ(formatNow(kRaw), rules(kRaw));
  EXPECT_EQ(editor_->lastResult(), "");  // editing off: no status
  editor_->setEnabled(true);  // missing
  EXPECT_EQ(formatNow(kRaw), rules(kRaw));
  EXPECT_EQ(editor_->lastResult(), LocalTextEditor::kNotReady);
  EXPECT_EQ(backend_->generations, 0);
}

// The backend receives the rule result, not the raw transcript. The accepted answer comes back
// without its surrounding white space and with no edits listed, and 2340 ms is shown as 2.3 s.
TEST_F(LocalTextEditorTest, AcceptedAnswerIsTrimmedAndTimed) {
  enableReady();
  backend_->answer = "\n  So the plan is to ship on Friday.  \n";
  backend_->delay = 2340ms;
  const FormattingResult result = formatNow(kRaw, 3s);
  EXPECT_EQ(result, (FormattingResult{"So the plan is to ship on Friday.", {}, false}));
  EXPECT_EQ(backend_->lastText, rules(kRaw).text);
  EXPECT_EQ(editor_->lastResult(), "Last edit: applied (2.3 s)");
}

// Once an edit has started, a failure returns the raw transcript, not the rule result given when
// no model is ready.
TEST_F(LocalTextEditorTest, FailedEditsGiveTheRawTranscript) {
  struct Case {
    const char* name;
    std::string answer;
    std::exception_ptr failure;
    Duration delay;
    const char* status;
  };
  const Case cases[] = {
      {"rejected answer", "```\nship it\n```", nullptr, 1s, LocalTextEditor::kSkipped},
      {"backend error", "", std::make_exception_ptr(LocalEditingError(LocalEditingError::Kind::incomplete)), 1s,
       LocalTextEditor::kSkipped},
      {"over the budget", "So the plan is to ship on Friday.", nullptr, 25s, LocalTextEditor::kTimedOut},
  };
  enableReady();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->answer = c.answer;
    backend_->failure = c.failure;
    backend_->delay = c.delay;
    // The cases share one backend, so the count is compared as a difference.
    const int cancelled = backend_->cancelledGenerations;
    EXPECT_EQ(formatNow(kRaw, 21s), (FormattingResult{kRaw, {}, false}));
    EXPECT_EQ(editor_->lastResult(), c.status);
    // Moves to 31 s after the start, past the 25 s at which the overrun generation would have
    // finished by itself.
    executor_.advanceBy(10s);
    // An overrun edit is cancelled, not left running.
    EXPECT_EQ(backend_->cancelledGenerations - cancelled, c.delay > 20s ? 1 : 0);
  }
}

TEST_F(LocalTextEditorTest, OneEditAtATime) {
  enableReady();
  backend_->answer = "So the plan is to ship on Friday.";
  backend_->delay = 2s;
  auto first = startFormat(kRaw);
  // Answered at once by the rules while the first edit sleeps; the single generation counted below
  // shows that it never reached the backend.
  EXPECT_EQ(formatNow("uh second one"), rules("uh second one"));
  EXPECT_EQ(editor_->lastResult(), LocalTextEditor::kNotReady);
  executor_.advanceBy(3s);
  EXPECT_EQ(first.result().text, "So the plan is to ship on Friday.");
  EXPECT_EQ(backend_->generations, 1);
}

TEST_F(LocalTextEditorTest, SwitchingOffDuringAnEdit) {
  enableReady();
  backend_->answer = "So the plan is to ship on Friday.";
  backend_->delay = 5s;
  auto running = startFormat(kRaw);
  executor_.advanceBy(1s);
  editor_->setEnabled(false);
  // Lets the cancellation and the unload run, at 2 s, well before the 5 s answer.
  executor_.advanceBy(1s);
  EXPECT_EQ(running.result(), (FormattingResult{kRaw, {}, false}));  // the cancelled edit failed
  // With editing off the status is empty, even though an edit has just failed.
  EXPECT_EQ(editor_->lastResult(), "");
  EXPECT_EQ(editor_->state().get(), State::installed());
  EXPECT_EQ(backend_->log.back(), "unloaded");
}

TEST_F(LocalTextEditorTest, LoadsWaitForTheLastUnloadAndLateEndsChangeNothing) {
  installed_ = true;
  backend_->unloads.hold();
  editor_->setEnabled(true);
  run();
  EXPECT_EQ(editor_->state().get(), State::ready());
  // Off and on with no run between them, so the new load is requested while the old unload is
  // still outstanding.
  editor_->setEnabled(false);
  editor_->setEnabled(true);
  run();
  // The second load waits: no verification while the unload is held.
  EXPECT_EQ(editor_->state().get(), State::loading());
  EXPECT_EQ(verifications_.size(), 1u);
  backend_->unloads.answerNext(true);
  run();
  EXPECT_EQ(verifications_.size(), 2u);
  EXPECT_EQ(editor_->state().get(), State::ready());

  // Switching off during a load: installed at once; the load's end changes nothing.
  backend_->unloads.answerWith(true);
  editor_->setEnabled(false);
  run();
  verifyCalls_.hold();
  editor_->setEnabled(true);
  run();
  EXPECT_EQ(editor_->state().get(), State::loading());
  editor_->setEnabled(false);
  EXPECT_EQ(editor_->state().get(), State::installed());
  verifyCalls_.answerNext(true);
  run();
  EXPECT_EQ(editor_->state().get(), State::installed());
}

TEST_F(LocalTextEditorTest, DownloadStatesAndCancellation) {
  // Editing off: the download ends installed and nothing is loaded.
  downloadCalls_.hold();
  editor_->download();
  EXPECT_EQ(editor_->state().get(), State::downloading(0));
  run();
  EXPECT_EQ(editor_->state().get(), State::downloading(40));
  editor_->download();  // one model task at a time
  EXPECT_EQ(downloads_, 1);
  downloadCalls_.answerNext(true);
  run();
  EXPECT_EQ(editor_->state().get(), State::installed());
  EXPECT_EQ(std::count(backend_->log.begin(), backend_->log.end(), "load"), 0);

  // Editing on: the download goes on to load. A failed one ends failed.
  editor_->setEnabled(true);
  run();
  // The download throws a cancellation that nobody asked the editor for, so it counts as a
  // failure, although the model is still present.
  downloadCalls_.failWith(CancellationError());
  editor_->download();
  run();
  EXPECT_EQ(editor_->state().get(), State::failed());

  // Switching off or cancelling during a download: the presence test decides; the late end changes nothing.
  installed_ = false;
  downloadCalls_.hold();
  editor_->download();
  run();
  editor_->cancelDownload();
  // Checked before any run: cancelling settles the state synchronously.
  EXPECT_EQ(editor_->state().get(), State::missing());
  downloadCalls_.answerNext(true);
  run();
  EXPECT_EQ(editor_->state().get(), State::missing());

  // cancelDownload during a load cancels the load.
  installed_ = true;
  verifyCalls_.hold();
  editor_->prepare();
  run();
  EXPECT_EQ(editor_->state().get(), State::loading());
  editor_->download();  // a load runs: nothing happens
  EXPECT_EQ(editor_->state().get(), State::loading());
  editor_->cancelDownload();
  EXPECT_EQ(editor_->state().get(), State::installed());
}

TEST_F(LocalTextEditorTest, ADownloadUnderAReadyModelUnloadsItAndLoadsTheNewFiles) {
  enableReady();
  // Drops the first load's entries, so the log covers only what the download causes.
  backend_->log.clear();
  downloadCalls_.hold();
  editor_->download();
  run();
  // Unloaded before any file is replaced.
  EXPECT_EQ(backend_->log, (std::vector<std::string>{"unload", "unloaded"}));
  EXPECT_EQ(formatNow(kRaw), rules(kRaw));  // not ready while downloading
  downloadCalls_.answerNext(true);
  run();
  EXPECT_EQ(editor_->state().get(), State::ready());
  EXPECT_EQ(backend_->log, (std::vector<std::string>{"unload", "unloaded", "load", "loaded"}));
}

// With the real backend: an edit over its budget stops the runtime's generation.
TEST(LocalTextEditorWithBackendTest, AnOverrunEditStopsGenerating) {
  ManualExecutor executor;
  testing::TemporaryDirectory folder;
  // One small chunk per second of manual time keeps the generation going when the 20 s budget
  // ends.
  testing::ScriptedLanguageModelRuntime::writeScript(folder.path(), {{"chunkDelayMs", 1000}, {"chunkSize", 1}});
  auto runtime = std::make_shared<testing::ScriptedLanguageModelRuntime>(executor);
  testing::FakeLanguageRecognizer recognizer;
  auto backend = LocalEditingBackend::make(runtime, recognizer, &executor);
  UserDefaults defaults{std::make_unique<InMemoryDefaultsStorage>()};
  defaults.set(LocalTextEditor::kEnabledKey, true);
  LocalTextEditor::Environment environment;
  environment.workers = &executor;
  environment.recognizer = &recognizer;
  auto verify = [](std::filesystem::path) -> Task<void> { co_return; };
  auto editor = LocalTextEditor::make(executor, defaults, backend, folder.path(),
                                      [](const std::filesystem::path&) { return true; }, verify, 20s, environment);
  // The switch was stored before construction, so no setEnabled call starts a load; prepare does.
  editor->prepare();
  executor.advanceBy(0s);
  ASSERT_EQ(editor->state().get(), State::ready());
  const std::string raw(200, 'a');
  auto transcript = std::make_shared<RawTranscript>(RawTranscript{raw, 1, 1, 1});
  auto pass = [editor, transcript]() -> Task<FormattingResult> { co_return co_await editor->format(*transcript); };
  auto task = launch(executor, pass);
  executor.advanceBy(21s);
  ASSERT_TRUE(task.isDone());
  EXPECT_EQ(task.result().text, raw);
  EXPECT_EQ(editor->lastResult(), LocalTextEditor::kTimedOut);
  // Gives the runtime time to notice the stop, which may come only between chunks, before its
  // counters are read.
  executor.advanceBy(2s);
  EXPECT_EQ(runtime->record().generationsStopped.load(), 1);
  EXPECT_EQ(runtime->record().generationsRunning.load(), 0);
}

}  // namespace
}  // namespace murmly
