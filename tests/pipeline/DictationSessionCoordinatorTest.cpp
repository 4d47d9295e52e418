/*
 * Runs a dictation coordinator from capture through transcription and formatting to insertion,
 * with fakes at both ends and a manual executor as its clock and queue. Work proceeds only when a
 * test drains the executor or advances its time, so a test can hold one stage's answer, act in
 * between, and then release it. The fixture plays the trigger callbacks: it sets the recording,
 * processing or idle phase itself and then calls the coordinator, which publishes inserting, the
 * closing idle and errors. Session numbers tie late answers to their dictation, and the tests
 * check that an outdated answer changes nothing.
 */
#include "pipeline/DictationSessionCoordinator.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/FakeAudioCaptureEngine.h"
#include "testsupport/FakeDictationHistory.h"
#include "testsupport/FakeTextFormatter.h"
#include "testsupport/FakeTextInserter.h"
#include "testsupport/FakeTranscriber.h"
#include "pipeline/TranscriptionRequestError.h"
#include "support/CapturingLogSink.h"
#include "support/ManualExecutor.h"

namespace murmly {
namespace {

using namespace std::chrono_literals;
using Phase = AppState::Phase;
using testing::FakeAudioCaptureEngine;
using testing::FakeDictationHistory;
using testing::FakeTextFormatter;
using testing::FakeTextInserter;
using testing::FakeTranscriber;

// Log category searched by loggedFragment and counted by the watchdog test; lines logged under
// another category would not show up in either.
constexpr const char* kCategory = "audiocapture";

// A phase as it was published, with whether the coordinator held processing work just then.
struct PublishedPhase {
  Phase phase;
  bool processing;
};

class DictationSessionCoordinatorTest : public ::testing::Test {
 protected:
  // Subscribing happens in the constructor body, when all members already exist, because the
  // callback reads coordinator_ and appends to published_. The processing flag has to be sampled
  // inside the callback: by the time a test looks, the coordinator may have released the work.
  DictationSessionCoordinatorTest() {
    phaseSubscription_ = appState_.subscribePhase([this](const Phase& phase) {
      published_.push_back(PublishedPhase{phase, coordinator_ && coordinator_->processingTask().has_value()});
    });
    // Drops anything published while subscribing, so that index 0 is the first transition a test
    // causes.
    published_.clear();
  }

  // A null history means outcomes are not recorded, and an empty deadline leaves the time limit to
  // the formatter. The same main_ is passed as first and last argument, so draining or advancing
  // that one executor drives everything the coordinator schedules.
  std::shared_ptr<DictationSessionCoordinator> makeCoordinator(DictationHistoryRecording* history,
                                                               std::optional<Duration> deadline = std::nullopt) {
    return std::make_shared<DictationSessionCoordinator>(main_, appState_, engine_, transcriber_, formatter_,
                                                         inserter_, history, deadline, &main_);
  }

  // What the composition root's trigger callbacks do.
  void triggerDown() {
    // The phase changes before the coordinator is told, here and in the two helpers below. Tests
    // that check the published order or the processing flag depend on this sequence.
    appState_.transition(Phase::recording(false));
    coordinator_->startSession();
    main_.runUntilIdle();
  }
  void triggerUp() {
    appState_.transition(Phase::processing());
    coordinator_->stopSession();
    main_.runUntilIdle();
  }
  // cancelSession leaves the phase as it is, so the gesture has to publish idle itself.
  void cancelGesture() {
    appState_.transition(Phase::idle());
    coordinator_->cancelSession();
    main_.runUntilIdle();
  }
  // Both halves drain the executor, so on return the dictation has gone as far as the fakes allow:
  // to its end by default, or up to the first stage whose answer is held.
  void dictate() {
    triggerDown();
    triggerUp();
  }

  std::vector<Phase> phases() const {
    std::vector<Phase> result;
    for (const auto& p : published_) result.push_back(p.phase);
    return result;
  }
  bool logged(LogLevel level, const std::string& line) const { return logs_.contains(level, line); }
  // Matches part of a line at whatever level it was logged, which suits checks that a kind of
  // message is absent.
  bool loggedFragment(const std::string& fragment) const {
    for (const auto& line : logs_.messages(kCategory)) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  ScopedLogCapture logs_;
  ManualExecutor main_;
  AppState appState_{main_};
  FakeAudioCaptureEngine engine_;
  FakeTranscriber transcriber_;
  FakeTextFormatter formatter_;
  FakeTextInserter inserter_;
  FakeDictationHistory history_;
  // Its initialiser passes the executor, state and fakes above to the coordinator, so those fields
  // must stay declared before it.
  std::shared_ptr<DictationSessionCoordinator> coordinator_ = makeCoordinator(&history_);
  std::vector<PublishedPhase> published_;
  // Declared last and therefore destroyed first, ahead of published_ and coordinator_, which its
  // callback uses.
  Subscription phaseSubscription_;
};

TEST_F(DictationSessionCoordinatorTest, ADictationRunsFromCaptureToInsertionAndBackToIdle) {
  dictate();

  EXPECT_EQ(phases(), (std::vector<Phase>{Phase::recording(false), Phase::processing(), Phase::inserting(),
                                          Phase::idle()}));
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"start", "stop"}));
  ASSERT_EQ(transcriber_.requests.size(), 1u);
  // 8000 samples at 16000 per second are the 0.5 s that the log lines below report.
  EXPECT_EQ(transcriber_.requests[0].sampleCount, 8000u);
  EXPECT_EQ(transcriber_.requests[0].sampleRate, 16000);
  ASSERT_EQ(formatter_.formatted.size(), 1u);
  EXPECT_EQ(formatter_.formatted[0], (RawTranscript{"hello world", 0.9f, 0.5, 12}));
  EXPECT_EQ(formatter_.deadlineQueries, 1u);
  EXPECT_EQ(inserter_.texts, (std::vector<std::string>{"Hello world."}));
  ASSERT_EQ(history_.entries.size(), 1u);
  EXPECT_EQ(history_.entries[0].text, "Hello world.");
  EXPECT_EQ(history_.entries[0].inserted, true);
  // The raw transcript is kept in the state as spoken, while insertion and history get the
  // formatted text.
  EXPECT_EQ(appState_.lastRawTranscript.get(), "hello world");
  EXPECT_EQ(appState_.notice.get(), std::nullopt);
  EXPECT_FALSE(coordinator_->processingTask().has_value());
  EXPECT_EQ(coordinator_->activeEpoch(), std::nullopt);
  // The start took number 1 and the stop took number 2, which is why later tests see a stopped
  // first dictation logged as "Dictation 2".
  EXPECT_EQ(coordinator_->sessionEpoch(), 2u);

  // Processing work is present while processing and inserting are published, and already
  // released when the idle that ends the dictation is.
  ASSERT_EQ(published_.size(), 4u);
  EXPECT_TRUE(published_[2].processing);
  EXPECT_FALSE(published_[3].processing);

  EXPECT_TRUE(logged(LogLevel::info, "Captured 8000 samples (0.500000s) — transcribing"));
  // 11 and 12 are the lengths of "hello world" and "Hello world.". Formatting takes 0.00 ms
  // because the manual clock has not moved; the 12 ms in the next line is the figure carried by
  // the transcript.
  EXPECT_TRUE(logged(LogLevel::info, "Formatted: 11 -> 12 chars, 0 edits [], abandoned=false, 0.00 ms"));
  EXPECT_TRUE(logged(LogLevel::info, "Dictation complete: 0.500000s -> 12 chars in 12.000000 ms, inserted=true"));
  // The completed dictation left no watchdog behind.
  EXPECT_EQ(main_.nextTimerDeadline(), std::nullopt);
}

TEST_F(DictationSessionCoordinatorTest, StopWithoutACaptureDoesNothing) {
  // Puts the state in a recording phase without starting a session, so the test can tell that the
  // stop leaves a phase it did not cause alone.
  appState_.transition(Phase::recording(true));
  published_.clear();
  coordinator_->stopSession();
  main_.runUntilIdle();
  EXPECT_TRUE(published_.empty());
  EXPECT_EQ(appState_.phase(), Phase::recording(true));
  EXPECT_TRUE(engine_.calls.empty());
  // A stop or cancel with nothing to end uses up no session number and does not reach the engine.
  EXPECT_EQ(coordinator_->sessionEpoch(), 0u);

  coordinator_->cancelSession();
  EXPECT_TRUE(engine_.calls.empty());
  EXPECT_EQ(coordinator_->sessionEpoch(), 0u);
}

// nothingCapturedLine is null when the recording is long enough to be transcribed, and is read
// only in the other cases.
struct RecordingCase {
  const char* name;
  std::size_t sampleCount;
  double sampleRate;
  bool transcribed;
  const char* nothingCapturedLine;
};

// The minimum is inclusive: 4800 / 16000 is 0.3 s and passes, while 4799 / 16000 is 0.2999375 s,
// logged as 0.299938, and does not. A rate of zero or one that is not finite counts as 0 s. Plain
// division would not do: 48000 / 0 is infinite and would pass the minimum, and a NaN length
// compares false with any limit.
TEST_F(DictationSessionCoordinatorTest, RecordingsBelowTheMinimumOrWithoutARateAreNotTranscribed) {
  const RecordingCase cases[] = {
      {"exactly 0.3 s", 4800, 16000, true, nullptr},
      {"one sample short", 4799, 16000, false,
       "Nothing captured: 0.299938s is below the 0.300000s minimum — not transcribing, not inserting"},
      {"nothing kept", 0, 16000, false,
       "Nothing captured: 0.000000s is below the 0.300000s minimum — not transcribing, not inserting"},
      {"rate zero", 48000, 0, false,
       "Nothing captured: 0.000000s is below the 0.300000s minimum — not transcribing, not inserting"},
      {"rate not a number", 48000, std::numeric_limits<double>::quiet_NaN(), false,
       "Nothing captured: 0.000000s is below the 0.300000s minimum — not transcribing, not inserting"},
      {"infinite rate", 48000, std::numeric_limits<double>::infinity(), false,
       "Nothing captured: 0.000000s is below the 0.300000s minimum — not transcribing, not inserting"},
  };
  for (const RecordingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases expect the identical line, so a line left from the previous case would satisfy
    // the check without the current one logging anything.
    logs_.clear();
    transcriber_.requests.clear();
    // The notice outlives a dictation, so it is reset for the transcribed case to prove that none
    // was set.
    appState_.notice = std::nullopt;
    engine_.recording = RecordedAudio{std::vector<float>(c.sampleCount, 0.1f), c.sampleRate};
    dictate();
    EXPECT_EQ(appState_.phase(), Phase::idle());
    EXPECT_EQ(transcriber_.requests.size(), c.transcribed ? 1u : 0u);
    if (c.transcribed) {
      EXPECT_EQ(appState_.notice.get(), std::nullopt);
    } else {
      EXPECT_EQ(appState_.notice.get(), AppState::Notice::nothingCaptured);
      EXPECT_TRUE(logged(LogLevel::notice, c.nothingCapturedLine));
      EXPECT_FALSE(coordinator_->processingTask().has_value());
    }
  }
}

TEST_F(DictationSessionCoordinatorTest, AStopWhileCaptureIsStartingCancelsTheCaptureWhenTheStartCompletes) {
  // With the start held, the stop arrives before the engine has reported that capture is running.
  engine_.starts.hold();
  // No samples at a valid rate make 0 s, which ends the session at the stop as nothing captured,
  // well before the start is answered.
  engine_.recording = RecordedAudio{{}, 16000};
  dictate();
  EXPECT_EQ(appState_.phase(), Phase::idle());
  EXPECT_EQ(appState_.notice.get(), AppState::Notice::nothingCaptured);
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"start", "stop"}));

  // The start now succeeds for a session that is already over. The coordinator has to cancel at
  // this point, since no later stop would end a capture that came up after its session.
  engine_.starts.answerNext({});
  main_.runUntilIdle();
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"start", "stop", "cancel"}));
  EXPECT_TRUE(logged(LogLevel::info, "Audio start completed after its session ended; cancelling"));
  EXPECT_EQ(appState_.phase(), Phase::idle());
}

TEST_F(DictationSessionCoordinatorTest, AStartFailureAfterTheStopIsLoggedAndNotShown) {
  engine_.starts.hold();
  engine_.recording = RecordedAudio{{}, 16000};
  dictate();
  // Forgets the phases of the dictation itself, so the emptiness check below covers just the late
  // failure.
  published_.clear();
  engine_.starts.failNext(std::runtime_error("device busy"));
  main_.runUntilIdle();
  EXPECT_TRUE(published_.empty());
  EXPECT_EQ(appState_.phase(), Phase::idle());
  EXPECT_TRUE(logged(LogLevel::info,
                     "Audio start failed after its session ended; not surfacing: "
                     "generic(\"Audio capture failed to start: device busy\")"));
  // Unlike a late success, a late failure leaves no capture running, so no cancel follows.
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"start", "stop"}));
}

// A MurmlyError passes through as it is, while another exception is wrapped as generic with its
// message appended to a fixed prefix. The error is shown here because the failed start still
// belongs to the active session.
TEST_F(DictationSessionCoordinatorTest, AStartFailureOfTheCurrentDictationEntersTheErrorPhase) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    MurmlyError expected;
  };
  const Case cases[] = {
      {"an application error is shown unchanged",
       [this] { engine_.starts.failNext(MurmlyError::microphoneDenied()); }, MurmlyError::microphoneDenied()},
      {"any other error becomes generic", [this] { engine_.starts.failNext(std::runtime_error("no input device")); },
       MurmlyError::generic("Audio capture failed to start: no input device")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves the error phase of the previous case before the next dictation begins.
    appState_.transition(Phase::idle());
    engine_.starts.hold();
    triggerDown();
    const auto epoch = coordinator_->sessionEpoch();
    c.fail();
    main_.runUntilIdle();
    EXPECT_EQ(appState_.phase(), Phase::error(c.expected));
    EXPECT_EQ(coordinator_->activeEpoch(), std::nullopt);
    // A failed start clears the active session without taking a new number; starting and stopping
    // do take one.
    EXPECT_EQ(coordinator_->sessionEpoch(), epoch);
    // The capture ended with the failure: a later trigger up has nothing to stop.
    coordinator_->stopSession();
    // The last engine call is still the start, so neither the failure nor the stop after it
    // reached the engine.
    EXPECT_EQ(engine_.calls.back(), "start");
  }
}

TEST_F(DictationSessionCoordinatorTest, ASecondStartSupersedesTheFirstWithoutStoppingIt) {
  engine_.starts.hold();
  triggerDown();
  // A second start without a stop in between: session 2 becomes active while both starts are still
  // waiting for an answer.
  coordinator_->startSession();
  main_.runUntilIdle();
  EXPECT_EQ(coordinator_->activeEpoch(), 2u);
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"start", "start"}));

  // This answer belongs to session 1. Cancelling as for an ended session would hit the engine that
  // session 2 is now using, so the coordinator only logs it.
  engine_.starts.answerNext({});
  main_.runUntilIdle();
  EXPECT_TRUE(logged(LogLevel::info,
                     "Audio start completed after its session was superseded; leaving the current session alone"));
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"start", "start"}));
  EXPECT_EQ(coordinator_->activeEpoch(), 2u);

  // The newer dictation still runs to its end.
  engine_.starts.answerNext({});
  triggerUp();
  EXPECT_EQ(appState_.phase(), Phase::idle());
  EXPECT_EQ(inserter_.texts.size(), 1u);
}

// A transcript of nothing but whitespace is treated as empty. The check comes before the
// transcript is stored, so the earlier words survive, and neither formatter, inserter nor history
// is reached.
TEST_F(DictationSessionCoordinatorTest, ABlankTranscriptIsNothingHeard) {
  appState_.lastRawTranscript = "earlier words";
  transcriber_.transcripts.answerWith(RawTranscript{" \n\t ", 0.1f, 0.5, 3});
  dictate();
  EXPECT_EQ(appState_.phase(), Phase::idle());
  EXPECT_EQ(appState_.notice.get(), AppState::Notice::nothingHeard);
  EXPECT_EQ(appState_.lastRawTranscript.get(), "earlier words");
  EXPECT_TRUE(formatter_.formatted.empty());
  EXPECT_TRUE(inserter_.texts.empty());
  EXPECT_TRUE(history_.entries.empty());
  EXPECT_TRUE(logged(LogLevel::notice,
                     "Nothing heard: 0.500000s of audio produced an empty transcript — not inserting"));
  ASSERT_FALSE(published_.empty());
  EXPECT_EQ(published_.back().phase, Phase::idle());
  EXPECT_FALSE(published_.back().processing);
}

TEST_F(DictationSessionCoordinatorTest, ACancelDuringTranscriptionDropsTheLateTranscript) {
  transcriber_.transcripts.hold();
  dictate();
  ASSERT_TRUE(coordinator_->processingTask().has_value());
  // Use this reference only before the cancel; afterwards the coordinator holds no processing work
  // for it to refer to.
  const Task<void>& processing = *coordinator_->processingTask();
  EXPECT_FALSE(processing.isCancelled());

  // The cancel callback publishes idle while the processing work is still recorded.
  cancelGesture();
  ASSERT_FALSE(published_.empty());
  EXPECT_EQ(published_.back().phase, Phase::idle());
  EXPECT_TRUE(published_.back().processing);
  EXPECT_FALSE(coordinator_->processingTask().has_value());
  // Cancelling reaches the engine even though capture was already stopped, because the dictation
  // is still being processed. With no dictation under way it does not.
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"start", "stop", "cancel"}));

  published_.clear();
  // The transcriber answers despite the cancel. The coordinator notices that number 2 is outdated
  // and drops the text before storing, formatting or recording it.
  transcriber_.transcripts.answerNext(RawTranscript{"too late", 1, 0.5, 5});
  main_.runUntilIdle();
  EXPECT_TRUE(logged(LogLevel::info, "Dictation 2 was abandoned before transcription; dropping its result"));
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(formatter_.formatted.empty());
  EXPECT_TRUE(history_.entries.empty());
  EXPECT_EQ(appState_.lastRawTranscript.get(), std::nullopt);
}

// Here the drop is logged as soon as the cancel is handled, before the formatter answers: the wait
// for formatting ends with the cancel, whereas a cancelled transcription is noticed only when its
// answer arrives.
TEST_F(DictationSessionCoordinatorTest, ACancelDuringFormattingRecordsAndInsertsNothing) {
  formatter_.results.hold();
  dictate();
  // Confirms that the cancel below lands while formatting is under way and not earlier.
  ASSERT_EQ(formatter_.formatted.size(), 1u);
  cancelGesture();
  EXPECT_TRUE(logged(LogLevel::info, "Dictation 2 was abandoned before formatting; dropping its result"));
  EXPECT_TRUE(history_.entries.empty());
  EXPECT_TRUE(inserter_.texts.empty());
  EXPECT_EQ(appState_.phase(), Phase::idle());

  // The abandoned pass answering later changes nothing either.
  formatter_.results.answerNext(FormattingResult{"Hello world.", {}, false});
  // One second also passes the 800 ms formatting deadline, so neither the late answer nor the
  // timeout may insert the raw text.
  main_.advanceBy(1s);
  EXPECT_TRUE(history_.entries.empty());
  EXPECT_TRUE(inserter_.texts.empty());
}

TEST_F(DictationSessionCoordinatorTest, FailAbandonsProcessingAndShowsTheError) {
  transcriber_.transcripts.hold();
  dictate();
  coordinator_->fail(MurmlyError::eventTapUnhealthy());
  EXPECT_EQ(appState_.phase(), Phase::error(MurmlyError::eventTapUnhealthy()));
  EXPECT_FALSE(coordinator_->processingTask().has_value());
  // fail abandons the processing but, unlike cancelSession, sends no cancel to the engine here.
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"start", "stop"}));

  // The abandoned transcription now fails as well. Its error must be dropped, or it would replace
  // the one already on display.
  transcriber_.transcripts.failNext(std::runtime_error("stopped"));
  main_.runUntilIdle();
  EXPECT_TRUE(logged(LogLevel::info, "Dictation 2 was abandoned before failure; dropping its result"));
  EXPECT_EQ(appState_.phase(), Phase::error(MurmlyError::eventTapUnhealthy()));

  // Without a dictation it still shows the error.
  appState_.transition(Phase::idle());
  coordinator_->fail(MurmlyError::microphoneDenied());
  EXPECT_EQ(appState_.phase(), Phase::error(MurmlyError::microphoneDenied()));
  // Two numbers from the dictation and one from either call to fail, the second of which had no
  // dictation to abandon.
  EXPECT_EQ(coordinator_->sessionEpoch(), 4u);
}

struct TranscriptionFailureCase {
  const char* name;
  std::function<void(FakeTranscriber&)> script;
  MurmlyError expected;
};

// An application error reaches the phase unchanged; other errors become transcriptionFailed,
// carrying their own text. The 0.2 passed to tooShort therefore appears as "0.20 s" in the error
// the user is shown.
TEST_F(DictationSessionCoordinatorTest, ATranscriptionFailureEntersTheErrorPhaseWithTheChosenError) {
  const TranscriptionFailureCase cases[] = {
      {"an application error unchanged",
       [](FakeTranscriber& t) { t.transcripts.failWith(MurmlyError::speechModelUnavailable("no encoder")); },
       MurmlyError::speechModelUnavailable("no encoder")},
      {"an error with its own description",
       [](FakeTranscriber& t) { t.transcripts.failWith(TranscriptionRequestError::tooShort(0.2)); },
       MurmlyError::transcriptionFailed("only 0.20 s of audio (the speech model needs at least 0.30 s)")},
      {"any other error by its localised description",
       [](FakeTranscriber& t) { t.transcripts.failWith(std::runtime_error("engine crashed")); },
       MurmlyError::transcriptionFailed("engine crashed")},
  };
  for (const TranscriptionFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    appState_.transition(Phase::idle());
    published_.clear();
    c.script(transcriber_);
    dictate();
    EXPECT_EQ(appState_.phase(), Phase::error(c.expected));
    EXPECT_TRUE(logged(LogLevel::error, "Dictation failed: " + c.expected.logDescription()));
    EXPECT_TRUE(history_.entries.empty());
    EXPECT_TRUE(inserter_.texts.empty());
    ASSERT_FALSE(published_.empty());
    // The processing work is released before the error is published, so whoever reacts to the
    // error phase finds the coordinator free.
    EXPECT_FALSE(published_.back().processing);
  }
}

// An empty fixedDeadline leaves the limit to the formatter. A waitForDeadline of zero marks cases
// where the formatter answers at once and the clock need not move.
struct FormattingFallbackCase {
  const char* name;
  std::function<void(FakeTextFormatter&)> script;
  std::optional<Duration> fixedDeadline;
  Duration waitForDeadline;
  std::string expectedText;
  LogLevel level;
  std::string expectedLine;
};

// Whether formatting overruns, throws, returns blank text or gives up by itself, the dictation
// still inserts the raw transcript, records it and returns to idle. The 21 s answer against a
// fixed 50 ms shows that the fixed limit wins, since the insertion comes after 50 ms.
TEST_F(DictationSessionCoordinatorTest, FormattingNeverFailsADictation) {
  const std::string raw = "hello world";
  const FormattingFallbackCase cases[] = {
      {"an overrun inserts the raw transcript", [](FakeTextFormatter& f) { f.results.hold(); }, std::nullopt, 800ms,
       raw, LogLevel::error,
       "Formatting exceeded its 800.000000 ms deadline; inserting the Raw Transcript. ⚠️ The result is abandoned, "
       "not stopped — see FormattingBudget."},
      {"a fixed deadline replaces the formatter's",
       [](FakeTextFormatter& f) {
         f.deadlineAnswer = 21s;
         f.results.hold();
       },
       50ms, 50ms, raw, LogLevel::error,
       "Formatting exceeded its 50.000000 ms deadline; inserting the Raw Transcript. ⚠️ The result is abandoned, "
       "not stopped — see FormattingBudget."},
      {"a failure inserts the raw transcript",
       [](FakeTextFormatter& f) { f.results.failWith(std::runtime_error("rules broke")); }, std::nullopt, 0ms, raw,
       LogLevel::error, "Formatting failed (rules broke); inserting the Raw Transcript"},
      {"a blank result inserts the raw transcript",
       [](FakeTextFormatter& f) { f.results.answerWith(FormattingResult{" \n ", {}, false}); }, std::nullopt, 0ms,
       raw, LogLevel::error,
       "Formatted: 11 -> 3 chars, 0 edits [], abandoned=false, 0.00 ms — formatting emptied the transcript; "
       "inserting the Raw Transcript"},
      {"an abandoned pass inserts its text, which is the raw transcript",
       [&raw](FakeTextFormatter& f) {
         // The edit is still counted in the log although the pass was abandoned and its text
         // equals the raw transcript.
         f.results.answerWith(FormattingResult{raw, {{FormattingEditKind::fillerLexical, "so ", {0, 3}}}, true});
       },
       std::nullopt, 0ms, raw, LogLevel::notice,
       "Formatted: 11 -> 11 chars, 1 edits [fillerLexical×1], abandoned=true, 0.00 ms — safety valve tripped; the "
       "Raw Transcript is what gets inserted"},
  };
  for (const FormattingFallbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for every case keep counts at zero and stop a held or scripted answer from
    // reaching the next case. The engine, transcriber and state are shared with the fixture.
    FakeTextFormatter formatter;
    FakeTextInserter inserter;
    FakeDictationHistory history;
    c.script(formatter);
    auto coordinator = std::make_shared<DictationSessionCoordinator>(main_, appState_, engine_, transcriber_,
                                                                     formatter, inserter, &history, c.fixedDeadline,
                                                                     &main_);
    logs_.clear();
    // The trigger helpers act on coordinator_, so the same steps are written out here for the
    // local coordinator.
    appState_.transition(Phase::recording(false));
    coordinator->startSession();
    main_.runUntilIdle();
    appState_.transition(Phase::processing());
    coordinator->stopSession();
    main_.runUntilIdle();
    if (c.waitForDeadline > 0ms) {
      // Stops one millisecond short, for example at 799 of 800 ms, to show that the raw text is
      // not inserted early; the next step reaches the deadline exactly.
      main_.advanceBy(c.waitForDeadline - 1ms);
      EXPECT_TRUE(inserter.texts.empty());
      main_.advanceBy(1ms);
    }
    // The formatter is asked for its deadline once even when a fixed one overrides the answer.
    EXPECT_EQ(formatter.deadlineQueries, 1u);
    EXPECT_EQ(inserter.texts, (std::vector<std::string>{c.expectedText}));
    ASSERT_EQ(history.entries.size(), 1u);
    EXPECT_EQ(history.entries[0].text, c.expectedText);
    EXPECT_EQ(history.entries[0].inserted, true);
    EXPECT_EQ(appState_.phase(), Phase::idle());
    EXPECT_TRUE(logged(c.level, c.expectedLine));

    // A late answer of an abandoned pass reaches no one.
    if (formatter.results.waiting() > 0) {
      formatter.results.answerNext(FormattingResult{"Late.", {}, false});
      main_.runUntilIdle();
      EXPECT_EQ(inserter.texts.size(), 1u);
      EXPECT_EQ(history.entries.size(), 1u);
    }
  }
}

TEST_F(DictationSessionCoordinatorTest, FormattingTimeIncludesTheDeadlineQueryAndTheFormatting) {
  formatter_.results.hold();
  dictate();
  // The clock moves while the result is held but stays below the 800 ms limit, so the 250 ms shows
  // up in the log and the formatted text is still used.
  main_.advanceBy(250ms);
  formatter_.results.answerNext(FormattingResult{"Hi.", {{FormattingEditKind::leadingCapital, "", {0, 1}}}, false});
  main_.runUntilIdle();
  EXPECT_TRUE(logged(LogLevel::info, "Formatted: 11 -> 3 chars, 1 edits [leadingCapital×1], abandoned=false, 250.00 ms"));
  EXPECT_EQ(inserter_.texts, (std::vector<std::string>{"Hi."}));
}

// Recording is optional: with the history switched off or absent, the text is inserted and the
// phase returns to idle just the same.
TEST_F(DictationSessionCoordinatorTest, WithoutAHistoryIdentifierNoOutcomeIsRecorded) {
  history_.enabled = false;
  dictate();
  EXPECT_EQ(inserter_.texts.size(), 1u);
  EXPECT_TRUE(history_.marks.empty());
  EXPECT_EQ(appState_.phase(), Phase::idle());

  // And with no history at all.
  coordinator_ = makeCoordinator(nullptr);
  // Runs through the replaced coordinator but the same fakes, hence the second entry in the
  // inserter.
  dictate();
  EXPECT_EQ(inserter_.texts.size(), 2u);
  EXPECT_EQ(appState_.phase(), Phase::idle());
  EXPECT_TRUE(logged(LogLevel::info, "Dictation complete: 0.500000s -> 12 chars in 12.000000 ms, inserted=true"));
}

// An answer of false is an outcome and not an error: it is recorded and logged as inserted=false,
// and the dictation ends in idle.
TEST_F(DictationSessionCoordinatorTest, AnInsertionAnsweringFalseStillCompletes) {
  inserter_.answers.answerWith(false);
  dictate();
  EXPECT_EQ(appState_.phase(), Phase::idle());
  ASSERT_EQ(history_.entries.size(), 1u);
  EXPECT_EQ(history_.entries[0].inserted, false);
  EXPECT_TRUE(logged(LogLevel::info, "Dictation complete: 0.500000s -> 12 chars in 12.000000 ms, inserted=false"));
}

// Once insertion has begun the text may already have been delivered, so its outcome goes into the
// history even after a cancel. What is dropped is the rest: the closing idle and the completion
// line.
TEST_F(DictationSessionCoordinatorTest, ACancelDuringInsertionStillRecordsTheOutcome) {
  inserter_.answers.hold();
  dictate();
  ASSERT_EQ(appState_.phase(), Phase::inserting());
  coordinator_->cancelSession();  // at termination: the phase is left alone
  main_.runUntilIdle();
  EXPECT_EQ(engine_.calls.back(), "cancel");

  inserter_.answers.answerNext(true);
  main_.runUntilIdle();
  ASSERT_EQ(history_.entries.size(), 1u);
  EXPECT_EQ(history_.entries[0].inserted, true);
  // Neither the cancel nor the abandoned dictation publishes a phase, so inserting stays until
  // someone else changes it.
  EXPECT_EQ(appState_.phase(), Phase::inserting());
  EXPECT_TRUE(logged(LogLevel::info, "Dictation 2 was abandoned before insertion; dropping its result"));
  EXPECT_FALSE(loggedFragment("Dictation complete"));
}

// An exception from the inserter, here a cancellation, is recorded as not inserted and does not
// lead to the error phase.
TEST_F(DictationSessionCoordinatorTest, AnInserterThatFailsCountsAsNotInserted) {
  inserter_.answers.failWith(CancellationError());
  dictate();
  ASSERT_EQ(history_.entries.size(), 1u);
  EXPECT_EQ(history_.entries[0].inserted, false);
  EXPECT_EQ(appState_.phase(), Phase::idle());
}

// delay is the time after which the warning is due, and line is its full text, with the audio
// length, elapsed time and estimate filled in.
struct WatchdogCase {
  const char* name;
  std::size_t sampleCount;
  double sampleRate;
  Duration delay;
  const char* line;
};

// The expected times fit 96 ms plus 7.8 ms per second of audio: 100 s gives 96 + 780 = 876 ms. The
// warning is due after five times that, 4380 ms, but not before 3 s or after one hour. For 0.3 s
// the estimate is about 98 ms and five times that is under half a second, so the floor applies. In
// the last case 8000 / 1e-320 overflows to infinity, which passes the minimum length and is held
// to the ceiling.
TEST_F(DictationSessionCoordinatorTest, TheWatchdogLogsOnceWhenTranscriptionRunsLong) {
  const WatchdogCase cases[] = {
      {"0.3 s gets the floor", 4800, 16000, 3s,
       "Transcription of 0.3 s of audio is still running after 3.0 s (expected ≈ 98 ms). Still waiting — there is "
       "no hard timeout, and nothing to fall back to (PRI-8 §6.3)."},
      {"100 s", 1'600'000, 16000, 4380ms,
       "Transcription of 100.0 s of audio is still running after 4.4 s (expected ≈ 876 ms). Still waiting — there "
       "is no hard timeout, and nothing to fall back to (PRI-8 §6.3)."},
      {"300 s", 4'800'000, 16000, 12180ms,
       "Transcription of 300.0 s of audio is still running after 12.2 s (expected ≈ 2436 ms). Still waiting — "
       "there is no hard timeout, and nothing to fall back to (PRI-8 §6.3)."},
      {"a rate just above zero gives unbounded seconds and the one-hour ceiling", 8000, 1e-320, 1h,
       "Transcription of inf s of audio is still running after 3600.0 s (expected ≈ inf ms). Still waiting — "
       "there is no hard timeout, and nothing to fall back to (PRI-8 §6.3)."},
  };
  for (const WatchdogCase& c : cases) {
    SCOPED_TRACE(c.name);
    appState_.transition(Phase::idle());
    // The message count below is exact, so lines from the previous case must be gone.
    logs_.clear();
    transcriber_.transcripts.hold();
    engine_.recording = RecordedAudio{std::vector<float>(c.sampleCount, 0.0f), c.sampleRate};
    dictate();
    // One millisecond before the limit nothing may be logged, which pins the delay exactly and not
    // just roughly.
    main_.advanceBy(c.delay - 1ms);
    EXPECT_FALSE(loggedFragment("is still running"));
    main_.advanceBy(1ms);
    EXPECT_TRUE(logged(LogLevel::error, c.line));
    // Waits three more full delays; a repeating watchdog would add further lines and break the
    // count.
    main_.advanceBy(c.delay * 3);
    EXPECT_EQ(logs_.messages(kCategory).size(), 2u);  // the capture line and one warning
    // Transcription keeps running: the dictation still waits and then completes.
    EXPECT_EQ(appState_.phase(), Phase::processing());
    transcriber_.transcripts.answerNext(RawTranscript{"hello world", 1, 0.5, 12});
    main_.runUntilIdle();
    EXPECT_EQ(appState_.phase(), Phase::idle());
  }
}

TEST_F(DictationSessionCoordinatorTest, ATranscriptionAnsweredInTimeLeavesTheWatchdogSilent) {
  transcriber_.transcripts.hold();
  dictate();
  // The default recording is 0.5 s long, so the 3 s floor applies and this answer comes one
  // millisecond ahead of the warning.
  main_.advanceBy(2999ms);
  transcriber_.transcripts.answerNext(RawTranscript{"hello world", 1, 0.5, 12});
  main_.runUntilIdle();
  // An hour is the longest delay the watchdog uses, so a timer that outlived the transcription
  // would fire within this step.
  main_.advanceBy(1h);
  EXPECT_FALSE(loggedFragment("is still running"));
  EXPECT_EQ(appState_.phase(), Phase::idle());
}

}  // namespace
}  // namespace murmly
