// One dictation through the whole pipeline: a driver plays the composition root's trigger
// callbacks against scripted stages and the real history store on a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/AppState.h"
#include "pipeline/DictationHistoryStore.h"
#include "pipeline/DictationSessionCoordinator.h"
#include "support/AtomicFile.h"
#include "support/CapturingLogSink.h"
#include "support/InMemoryDefaultsStorage.h"
#include "support/ManualExecutor.h"
#include "testsupport/FakeAudioCaptureEngine.h"
#include "testsupport/FakeTextFormatter.h"
#include "testsupport/FakeTextInserter.h"
#include "testsupport/FakeTranscriber.h"
#include "testsupport/ScopedApplicationSupportOverride.h"
#include "testsupport/TemporaryDirectory.h"

namespace murmly {
namespace {

using namespace std::chrono_literals;
using Phase = AppState::Phase;

// Everything one dictation passes through, wired as the composition root wires it, with the
// history store on a temporary Application Support folder.
class Pipeline {
 public:
  // Leaves the chunk loop already waiting on the engine's stream, so a chunk emitted by a test is
  // read on the next run of the executor. The loop works through this object's own members, which
  // ties it to this instance.
  explicit Pipeline(ManualExecutor& main) : main_(main) {
    // The composition root's chunk loop: every chunk's level becomes the live level.
    auto chunkLoop = [this]() -> Task<void> {
      auto stream = engine.chunks();
      while (auto chunk = co_await stream.next()) appState.micLevel = chunk->level;
    };
    chunkLoop_ = launch(main_, chunkLoop);
    main_.runUntilIdle();
  }
  // The loop is cancelled while the engine and the state it uses still exist.
  ~Pipeline() { chunkLoop_.cancel(); }
  // A copy would share nothing with the running loop, which keeps pointing at the object it was
  // started from. Declaring these also rules out moves.
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Trigger down, admitted from idle: the phase moves to recording, then the session starts.
  void triggerDown() {
    // The order matters: the session has to start with the phase already at recording, and
    // draining the executor afterwards lets the test look at a settled state.
    appState.transition(Phase::recording(false));
    coordinator->startSession();
    main_.runUntilIdle();
  }
  // Trigger up, only while recording: the phase moves to processing, then the session stops.
  void triggerUp() {
    // Without this guard a stray trigger up would push an idle or failed pipeline into processing.
    if (!appState.phase().isRecording()) return;
    appState.transition(Phase::processing());
    coordinator->stopSession();
    main_.runUntilIdle();
  }

  // The history as the file holds it; none when there is no file.
  std::optional<std::vector<DictationHistoryEntry>> historyOnDisk() const {
    // The path is worked out at call time, so it is only right while the folder override below is
    // in force.
    const auto json = readFile(DictationHistoryStore::defaultFileURL());
    if (!json) return std::nullopt;
    return decodeDictationHistory(*json);
  }

 private:
  ManualExecutor& main_;
  testing::TemporaryDirectory folder_;
  // Must come after the folder it points to and before the history store, whose initialiser asks
  // for the default file path. Moved below the store, the test would work on the real Application
  // Support folder.
  testing::ScopedApplicationSupportOverride applicationSupport_{folder_.path()};
  UserDefaults defaults_{std::make_unique<InMemoryDefaultsStorage>()};

 public:
  AppState appState{main_};
  DictationHistoryStore history{DictationHistoryStore::defaultFileURL(), defaults_};
  testing::FakeAudioCaptureEngine engine;
  testing::FakeTranscriber transcriber;
  testing::FakeTextFormatter formatter;
  testing::FakeTextInserter inserter;
  // Declared after the stages and the store it is given, so they are built first and the pipeline
  // lets go of its coordinator before they are destroyed.
  std::shared_ptr<DictationSessionCoordinator> coordinator = std::make_shared<DictationSessionCoordinator>(
      main_, appState, engine, transcriber, formatter, inserter, &history, std::nullopt, &main_);

 private:
  // Declared last so that it is destroyed first, ahead of the members the loop uses.
  Task<void> chunkLoop_;
};

// The executor belongs to the fixture because a pipeline keeps a reference to it; pipelines are
// locals of the test bodies and so end before it.
class EndToEndTest : public ::testing::Test {
 protected:
  ScopedLogCapture logs_;
  ManualExecutor main_;
};

// Follows one successful dictation from trigger to file, then a second one whose insertion is
// refused, to show that both are kept.
TEST_F(EndToEndTest, TheFormattedTextReachesTheInserterAndTheHistoryFile) {
  Pipeline pipeline(main_);
  // The 1.5 s and 40 ms given here come back in the completion log line checked below.
  pipeline.transcriber.transcripts.answerWith(RawTranscript{"um send the report today", 0.8f, 1.5, 40});
  // The edit describes the removal of the first three characters, "um ", and the formatted text is
  // 22 characters long, the count the log line reports.
  pipeline.formatter.results.answerWith(
      FormattingResult{"Send the report today.", {{FormattingEditKind::fillerNonLexical, "um ", {0, 3}}}, false});
  // 24000 samples at 16000 Hz make 1.5 s, well over the 0.3 s below which nothing is transcribed.
  pipeline.engine.recording = RecordedAudio{std::vector<float>(24000, 0.2f), 16000};

  pipeline.triggerDown();
  EXPECT_EQ(pipeline.appState.phase(), Phase::recording(false));
  pipeline.engine.emit(AudioChunk{std::vector<float>(1600, 0.2f), 0.6f});
  // The emitted level only reaches the state once the chunk loop has had a turn on the executor.
  main_.runUntilIdle();
  EXPECT_EQ(pipeline.appState.micLevel.get(), 0.6f);

  pipeline.triggerUp();
  EXPECT_EQ(pipeline.appState.phase(), Phase::idle());
  // Ending the dictation puts the level back to zero; no silent chunk was emitted to do it.
  EXPECT_EQ(pipeline.appState.micLevel.get(), 0.0f);
  EXPECT_EQ(pipeline.inserter.texts, (std::vector<std::string>{"Send the report today."}));
  EXPECT_EQ(pipeline.appState.lastRawTranscript.get(), "um send the report today");

  const auto onDisk = pipeline.historyOnDisk();
  ASSERT_TRUE(onDisk.has_value());
  ASSERT_EQ(onDisk->size(), 1u);
  EXPECT_EQ((*onDisk)[0].text, "Send the report today.");
  EXPECT_EQ((*onDisk)[0].inserted, true);
  // Comparing file and memory whole also checks the fields not looked at one by one, such as those
  // the store fills in itself.
  EXPECT_EQ(*onDisk, pipeline.history.entries());
  EXPECT_FALSE(pipeline.coordinator->processingTask().has_value());
  EXPECT_TRUE(logs_.contains(LogLevel::info, "Dictation complete: 1.500000s -> 22 chars in 40.000000 ms, inserted=true"));

  // A second dictation that was not inserted goes on top, marked so.
  pipeline.inserter.answers.answerWith(false);
  pipeline.triggerDown();
  pipeline.triggerUp();
  const auto twoOnDisk = pipeline.historyOnDisk();
  ASSERT_TRUE(twoOnDisk.has_value());
  ASSERT_EQ(twoOnDisk->size(), 2u);
  // Newest first: the refused dictation is at index 0 and the earlier one has moved to index 1
  // with its flag unchanged.
  EXPECT_EQ((*twoOnDisk)[0].inserted, false);
  EXPECT_EQ((*twoOnDisk)[1].inserted, true);
}

// One way a dictation can go wrong. The script changes a single fake and leaves the others at
// their defaults, so the outcome can be put down to that stage.
struct FailureCase {
  const char* name;
  std::function<void(Pipeline&)> script;
  Duration wait;  // virtual time the test lets pass after trigger up
  Phase phase;
  std::optional<AppState::Notice> notice;
  // The text that reached the inserter and the history, or none.
  std::optional<std::string> inserted;
  LogLevel level;
  std::string line;
};

// The cases fall into two groups. When there is no usable transcript, nothing is inserted or
// stored; when only formatting fails, the raw transcript is used instead and the dictation still
// ends idle without a notice.
TEST_F(EndToEndTest, EveryFailureEndsInItsPhaseAndNotice) {
  // The first case holds 1600 samples at 16000 Hz, which is 0.1 s against a 0.3 s minimum. Neither
  // formatter case scripts a transcript, so their "hello world" is what the fake transcriber
  // answers by default.
  const FailureCase cases[] = {
      {"nothing captured",
       [](Pipeline& p) { p.engine.recording = RecordedAudio{std::vector<float>(1600, 0), 16000}; }, 0ms,
       Phase::idle(), AppState::Notice::nothingCaptured, std::nullopt, LogLevel::notice,
       "Nothing captured: 0.100000s is below the 0.300000s minimum — not transcribing, not inserting"},
      {"nothing heard", [](Pipeline& p) { p.transcriber.transcripts.answerWith(RawTranscript{"  ", 0, 0.5, 9}); },
       0ms, Phase::idle(), AppState::Notice::nothingHeard, std::nullopt, LogLevel::notice,
       "Nothing heard: 0.500000s of audio produced an empty transcript — not inserting"},
      {"transcription error",
       [](Pipeline& p) { p.transcriber.transcripts.failWith(std::runtime_error("decoder stalled")); }, 0ms,
       Phase::error(MurmlyError::transcriptionFailed("decoder stalled")), std::nullopt, std::nullopt,
       LogLevel::error, "Dictation failed: transcriptionFailed(\"decoder stalled\")"},
      {"formatter overrun", [](Pipeline& p) { p.formatter.results.hold(); }, 800ms, Phase::idle(), std::nullopt,
       "hello world", LogLevel::error,
       "Formatting exceeded its 800.000000 ms deadline; inserting the Raw Transcript. ⚠️ The result is abandoned, "
       "not stopped — see FormattingBudget."},
      {"formatter throws",
       [](Pipeline& p) { p.formatter.results.failWith(std::runtime_error("rules crashed")); }, 0ms, Phase::idle(),
       std::nullopt, "hello world", LogLevel::error, "Formatting failed (rules crashed); inserting the Raw Transcript"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pipeline for each case brings its own folder and empty history, so the file checks
    // below can't see an earlier case's entry.
    Pipeline pipeline(main_);
    c.script(pipeline);
    // The log capture is shared by all cases and must be emptied, or a line from an earlier case
    // could satisfy this one.
    logs_.clear();

    pipeline.triggerDown();
    pipeline.triggerUp();
    // A held formatter never answers, so only virtual time gets that case out of processing: 800
    // ms is exactly its deadline. The other cases are finished by now and pass zero.
    main_.advanceBy(c.wait);

    EXPECT_EQ(pipeline.appState.phase(), c.phase);
    EXPECT_EQ(pipeline.appState.notice.get(), c.notice);
    EXPECT_TRUE(logs_.contains(c.level, c.line));
    EXPECT_FALSE(pipeline.coordinator->processingTask().has_value());
    const auto onDisk = pipeline.historyOnDisk();
    if (c.inserted) {
      EXPECT_EQ(pipeline.inserter.texts, (std::vector<std::string>{*c.inserted}));
      ASSERT_TRUE(onDisk.has_value());
      ASSERT_EQ(onDisk->size(), 1u);
      EXPECT_EQ((*onDisk)[0].text, *c.inserted);
      EXPECT_EQ((*onDisk)[0].inserted, true);
    } else {
      EXPECT_TRUE(pipeline.inserter.texts.empty());
      EXPECT_TRUE(pipeline.history.entries().empty());
      // Stronger than an empty list: a dictation that yields no text doesn't even create the file.
      EXPECT_FALSE(onDisk.has_value());
    }
  }
}

}  // namespace
}  // namespace murmly
