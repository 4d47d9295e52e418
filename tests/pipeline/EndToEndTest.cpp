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

class EndToEndTest : public ::testing::Test {
 protected:
  EndToEndTest() {
    // The composition root's chunk loop: every chunk's level becomes the live level.
    auto chunkLoop = [this]() -> Task<void> {
      auto stream = engine_.chunks();
      while (auto chunk = co_await stream.next()) appState_.micLevel = chunk->level;
    };
    chunkLoop_ = launch(main_, chunkLoop);
    main_.runUntilIdle();
  }
  ~EndToEndTest() override { chunkLoop_.cancel(); }

  // Trigger down: admitted from idle, the phase moves to recording and the session starts.
  void triggerDown() {
    appState_.transition(Phase::recording(false));
    coordinator_->startSession();
    main_.runUntilIdle();
  }
  // Trigger up: only while recording, the phase moves to processing and the session stops.
  void triggerUp() {
    if (!appState_.phase().isRecording()) return;
    appState_.transition(Phase::processing());
    coordinator_->stopSession();
    main_.runUntilIdle();
  }

  // The history as a fresh store reads it back from the file.
  std::vector<DictationHistoryEntry> historyOnDisk() const {
    const auto json = readFile(DictationHistoryStore::defaultFileURL());
    return json ? decodeDictationHistory(*json) : std::vector<DictationHistoryEntry>{};
  }

  testing::TemporaryDirectory folder_;
  testing::ScopedApplicationSupportOverride applicationSupport_{folder_.path()};
  ScopedLogCapture logs_;
  ManualExecutor main_;
  AppState appState_{main_};
  UserDefaults defaults_{std::make_unique<InMemoryDefaultsStorage>()};
  DictationHistoryStore history_{DictationHistoryStore::defaultFileURL(), defaults_};
  testing::FakeAudioCaptureEngine engine_;
  testing::FakeTranscriber transcriber_;
  testing::FakeTextFormatter formatter_;
  testing::FakeTextInserter inserter_;
  std::shared_ptr<DictationSessionCoordinator> coordinator_ = std::make_shared<DictationSessionCoordinator>(
      main_, appState_, engine_, transcriber_, formatter_, inserter_, &history_, std::nullopt, &main_);
  Task<void> chunkLoop_;
};

TEST_F(EndToEndTest, TheFormattedTextReachesTheInserterAndTheHistoryFile) {
  transcriber_.transcripts.answerWith(RawTranscript{"um send the report today", 0.8f, 1.5, 40});
  formatter_.results.answerWith(
      FormattingResult{"Send the report today.", {{FormattingEditKind::fillerNonLexical, "um ", {0, 3}}}, false});
  engine_.recording = RecordedAudio{std::vector<float>(24000, 0.2f), 16000};

  triggerDown();
  EXPECT_EQ(appState_.phase(), Phase::recording(false));
  engine_.emit(AudioChunk{std::vector<float>(1600, 0.2f), 0.6f});
  main_.runUntilIdle();
  EXPECT_EQ(appState_.micLevel.get(), 0.6f);

  triggerUp();
  EXPECT_EQ(appState_.phase(), Phase::idle());
  EXPECT_EQ(appState_.micLevel.get(), 0.0f);
  EXPECT_EQ(inserter_.texts, (std::vector<std::string>{"Send the report today."}));
  EXPECT_EQ(appState_.lastRawTranscript.get(), "um send the report today");

  const auto onDisk = historyOnDisk();
  ASSERT_EQ(onDisk.size(), 1u);
  EXPECT_EQ(onDisk[0].text, "Send the report today.");
  EXPECT_EQ(onDisk[0].inserted, true);
  EXPECT_EQ(onDisk, history_.entries());
  EXPECT_FALSE(coordinator_->processingTask().has_value());
  EXPECT_TRUE(logs_.contains(LogLevel::info, "Dictation complete: 1.500000s -> 22 chars in 40.000000 ms, inserted=true"));

  // A second dictation that was not inserted goes on top, marked so.
  inserter_.answers.answerWith(false);
  triggerDown();
  triggerUp();
  const auto twoOnDisk = historyOnDisk();
  ASSERT_EQ(twoOnDisk.size(), 2u);
  EXPECT_EQ(twoOnDisk[0].inserted, false);
  EXPECT_EQ(twoOnDisk[1].inserted, true);
}

struct FailureCase {
  const char* name;
  std::function<void(testing::FakeAudioCaptureEngine&, testing::FakeTranscriber&, testing::FakeTextFormatter&)>
      script;
  Duration wait;  // virtual time the test lets pass after trigger up
  Phase phase;
  std::optional<AppState::Notice> notice;
  // The text that reached the inserter and the history, or none.
  std::optional<std::string> inserted;
  LogLevel level;
  std::string line;
};

TEST_F(EndToEndTest, EveryFailureEndsInItsPhaseAndNotice) {
  using Engine = testing::FakeAudioCaptureEngine;
  using Transcriber = testing::FakeTranscriber;
  using Formatter = testing::FakeTextFormatter;
  const FailureCase cases[] = {
      {"nothing captured",
       [](Engine& e, Transcriber&, Formatter&) { e.recording = RecordedAudio{std::vector<float>(1600, 0), 16000}; },
       0ms, Phase::idle(), AppState::Notice::nothingCaptured, std::nullopt, LogLevel::notice,
       "Nothing captured: 0.100000s is below the 0.300000s minimum — not transcribing, not inserting"},
      {"nothing heard",
       [](Engine&, Transcriber& t, Formatter&) { t.transcripts.answerWith(RawTranscript{"  ", 0, 0.5, 9}); }, 0ms,
       Phase::idle(), AppState::Notice::nothingHeard, std::nullopt, LogLevel::notice,
       "Nothing heard: 0.500000s of audio produced an empty transcript — not inserting"},
      {"transcription error",
       [](Engine&, Transcriber& t, Formatter&) { t.transcripts.failWith(std::runtime_error("decoder stalled")); },
       0ms, Phase::error(MurmlyError::transcriptionFailed("decoder stalled")), std::nullopt, std::nullopt,
       LogLevel::error, "Dictation failed: transcriptionFailed(\"decoder stalled\")"},
      {"formatter overrun", [](Engine&, Transcriber&, Formatter& f) { f.results.hold(); }, 800ms, Phase::idle(),
       std::nullopt, "hello world", LogLevel::error,
       "Formatting exceeded its 800.000000 ms deadline; inserting the Raw Transcript. ⚠️ The result is abandoned, "
       "not stopped — see FormattingBudget."},
      {"formatter throws",
       [](Engine&, Transcriber&, Formatter& f) { f.results.failWith(std::runtime_error("rules crashed")); }, 0ms,
       Phase::idle(), std::nullopt, "hello world", LogLevel::error,
       "Formatting failed (rules crashed); inserting the Raw Transcript"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TemporaryDirectory folder;
    testing::ScopedApplicationSupportOverride applicationSupport(folder.path());
    UserDefaults defaults(std::make_unique<InMemoryDefaultsStorage>());
    DictationHistoryStore history(DictationHistoryStore::defaultFileURL(), defaults);
    AppState appState(main_);
    Engine engine;
    Transcriber transcriber;
    Formatter formatter;
    testing::FakeTextInserter inserter;
    c.script(engine, transcriber, formatter);
    auto coordinator = std::make_shared<DictationSessionCoordinator>(main_, appState, engine, transcriber, formatter,
                                                                     inserter, &history, std::nullopt, &main_);
    logs_.clear();

    appState.transition(Phase::recording(false));
    coordinator->startSession();
    main_.runUntilIdle();
    appState.transition(Phase::processing());
    coordinator->stopSession();
    main_.advanceBy(c.wait);

    EXPECT_EQ(appState.phase(), c.phase);
    EXPECT_EQ(appState.notice.get(), c.notice);
    EXPECT_TRUE(logs_.contains(c.level, c.line));
    EXPECT_FALSE(coordinator->processingTask().has_value());
    const auto json = readFile(DictationHistoryStore::defaultFileURL());
    if (c.inserted) {
      EXPECT_EQ(inserter.texts, (std::vector<std::string>{*c.inserted}));
      ASSERT_TRUE(json.has_value());
      const auto onDisk = decodeDictationHistory(*json);
      ASSERT_EQ(onDisk.size(), 1u);
      EXPECT_EQ(onDisk[0].text, *c.inserted);
      EXPECT_EQ(onDisk[0].inserted, true);
    } else {
      EXPECT_TRUE(inserter.texts.empty());
      EXPECT_TRUE(history.entries().empty());
      EXPECT_FALSE(json.has_value());
    }
  }
}

}  // namespace
}  // namespace murmly
