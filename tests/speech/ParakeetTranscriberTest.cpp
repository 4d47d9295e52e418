/*
 * Checks how the transcriber loads, warms, uses and releases a model, with a fake engine whose
 * loads and outputs can be held, failed or answered one by one. Each call is launched and the
 * executor drained, so afterwards a task is either done or waiting for the fake or for an earlier
 * operation. The tests then read what the engine recorded and what was logged under "asr". The
 * last test swaps in the real recogniser on a tiny model, with a worker pool, and so has to pump
 * until each task is done.
 */
#include "speech/ParakeetTranscriber.h"

#include <gtest/gtest.h>

#include "FakeRecognitionEngine.h"
#include "pipeline/MurmlyError.h"
#include "pipeline/TranscriptionRequestError.h"
#include "platform/speechengine/TinyModel.h"
#include "speech/ParakeetRecognitionEngine.h"
#include "support/CapturingLogSink.h"
#include "support/ManualExecutor.h"
#include "support/WorkerPool.h"
#include "testsupport/TemporaryDirectory.h"

namespace murmly {
namespace {

using testing::FakeRecognitionEngine;

class ParakeetTranscriberTest : public ::testing::Test {
 protected:
  // Runs the task as far as it can go without outside help. With answers held back in the fake, a
  // returned task may well be unfinished, and tests use that to line up overlapping calls.
  template <class T>
  Task<T> start(Task<T> task) {
    auto launched = launch(main, std::move(task));
    main.runUntilIdle();
    return launched;
  }
  // Turns a finished task's failure into a value, with nullptr for success. Call it on a task that
  // is done.
  template <class T>
  static std::exception_ptr errorOf(const Task<T>& task) {
    try {
      task.result();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  std::size_t countLines(std::string_view fragment) {
    std::size_t n = 0;
    // Adds 1 for each line containing the fragment, however often it occurs in that line. Counting
    // is needed where a second occurrence would be wrong, which a plain "contains" check cannot
    // show.
    for (const auto& line : capture.messages("asr")) n += line.find(fragment) != std::string::npos;
    return n;
  }

  ManualExecutor main;
  ScopedLogCapture capture;
  // The test keeps its own pointer to the engine it gives the transcriber, so it can script
  // answers and read the records afterwards.
  std::shared_ptr<FakeRecognitionEngine> engine = std::make_shared<FakeRecognitionEngine>();
  // Declared after the engine because it is built from it. The "/m" folder need not exist: the
  // fake engine does the loading, and the path shows up in the load failure message.
  ParakeetTranscriber transcriber{engine, TranscriptionSettings{}, SpeechModelDescriptor::balanced(),
                                  [](const SpeechModelDescriptor& d) { return std::filesystem::path("/m") / d.storage.repoFolder; }};
};

TEST_F(ParakeetTranscriberTest, TheFirstTranscriptionLoadsAndIsMarkedTheSecondIsNot) {
  // No prepare() comes first, so the call itself has to load the model. 16000 samples at 16000 Hz
  // give the duration of 1.0 checked below.
  auto first = start(transcriber.transcribe(std::vector<float>(16000, 0.1f), 16000));
  ASSERT_TRUE(first.isDone());
  const auto transcript = first.result();
  EXPECT_EQ(transcript.text, "hello");
  EXPECT_FLOAT_EQ(transcript.confidence, 0.75f);
  EXPECT_DOUBLE_EQ(transcript.audioDuration, 1.0);
  EXPECT_TRUE(capture.containsFragment(LogLevel::info, "Speech model loaded: weights "));
  EXPECT_EQ(countLines(" (FIRST inference after load)"), 1u);
  // 4800 samples are 0.3 seconds, the shortest length accepted, as the next test rejects 4799.
  auto second = start(transcriber.transcribe(std::vector<float>(4800, 0.1f), 16000));
  EXPECT_NO_THROW(second.result());
  EXPECT_EQ(countLines(" (FIRST inference after load)"), 1u);
  EXPECT_TRUE(capture.containsFragment(LogLevel::info, "ms, confidence 0.750000, 5 chars"));
  EXPECT_EQ(engine->loadedModels.size(), 1u);
  const auto config = engine->lastConfig;
  EXPECT_EQ(config.sampleRate, 16000);
  EXPECT_EQ(config.encoderHiddenSize, 1024u);
  EXPECT_EQ(config.parallelChunkConcurrency, 4u);
  EXPECT_TRUE(config.streamingEnabled);
  // 480000 samples are 30 seconds at the 16000 Hz sample rate above.
  EXPECT_EQ(config.streamingThresholdSamples, 480000u);
}

TEST_F(ParakeetTranscriberTest, RequestChecksComeBeforeAnyLoad) {
  // One sample below the accepted minimum, at the right rate, so length is the sole reason to
  // refuse it.
  auto short_ = start(transcriber.transcribe(std::vector<float>(4799), 16000));
  // A full second of audio, hence long enough; here the rate is what gets it refused.
  auto rate = start(transcriber.transcribe(std::vector<float>(44100), 44100));
  for (const auto* task : {&short_, &rate}) {
    try {
      task->result();
      ADD_FAILURE() << "accepted";
    } catch (const TranscriptionRequestError&) {
    }
  }
  // Checking first means a request that cannot succeed does not cost a model load.
  EXPECT_TRUE(engine->loadedModels.empty());
}

TEST_F(ParakeetTranscriberTest, LongFormProgressIsFollowedOnlyAbove240000Samples) {
  // 240000 samples are 15 seconds at 16000 Hz. The limit itself still counts as short, so no
  // progress stream is opened; one sample more opens one.
  auto exact = start(transcriber.transcribe(std::vector<float>(240000), 16000));
  EXPECT_NO_THROW(exact.result());
  EXPECT_EQ(engine->progressStreams, 0);
  // Holding the output keeps the long transcription open, which leaves time to send a progress
  // value through its stream before it ends.
  engine->outputs.hold();
  auto longer = start(transcriber.transcribe(std::vector<float>(240001), 16000));
  EXPECT_EQ(engine->progressStreams, 1);
  engine->lastStream.yield(0.5);
  main.runUntilIdle();
  EXPECT_TRUE(capture.contains(LogLevel::debug, "Long-form transcription progress: 0.500000"));
  engine->outputs.failNext(std::runtime_error("decoder exploded"));
  main.runUntilIdle();
  ASSERT_TRUE(longer.isDone());
  try {
    longer.result();
    ADD_FAILURE();
  } catch (const MurmlyError& error) {
    // The engine's own error type does not reach the caller; its message is carried inside a
    // MurmlyError.
    EXPECT_EQ(error, MurmlyError::transcriptionFailed("decoder exploded"));
  }
  EXPECT_TRUE(capture.contains(LogLevel::error, "Transcription failed: decoder exploded"));
  // The reader was cancelled: a later value is not logged.
  engine->lastStream.yield(0.9);
  main.runUntilIdle();
  EXPECT_FALSE(capture.contains(LogLevel::debug, "Long-form transcription progress: 0.900000"));
}

TEST_F(ParakeetTranscriberTest, ActivationLoadsWarmsAndReleasesOnlyOnAChange) {
  // Balanced is already the transcriber's descriptor but is not loaded yet. So this loads and
  // warms it without the "Activating" line, which marks a change of model.
  auto same = start(transcriber.activate(SpeechModelDescriptor::balanced()));
  EXPECT_NO_THROW(same.result());
  ASSERT_EQ(engine->transcriptions.size(), 1u);
  EXPECT_EQ(engine->transcriptions[0].samples, 16000u);  // one second of silence
  EXPECT_FALSE(capture.containsFragment(LogLevel::info, "Activating speech model"));
  // Model loaded and descriptor unchanged: nothing is left to do, so the load and transcription
  // counts stay at 1.
  auto again = start(transcriber.activate(SpeechModelDescriptor::balanced()));
  EXPECT_EQ(engine->loadedModels.size(), 1u);
  EXPECT_EQ(engine->transcriptions.size(), 1u);
  auto other = start(transcriber.activate(SpeechModelDescriptor::compact()));
  EXPECT_NO_THROW(other.result());
  EXPECT_TRUE(capture.contains(LogLevel::info, "Activating speech model Compact"));
  // The old recogniser is given up when the model changes. Loads and warm-up transcriptions both
  // go from 1 to 2 with this switch.
  EXPECT_EQ(engine->releases, 1);
  EXPECT_EQ(engine->loadedModels, (std::vector<std::string>{"parakeet-v3-int8", "parakeet-v3-int4"}));
  EXPECT_EQ(engine->transcriptions.size(), 2u);

  auto unload = start(transcriber.unload());
  EXPECT_TRUE(capture.contains(LogLevel::info, "Speech model Compact unloaded"));
  // Emptying the log first lets the next check prove that unloading with nothing loaded writes no
  // line at all.
  capture.clear();
  auto unloadAgain = start(transcriber.unload());
  EXPECT_TRUE(capture.messages("asr").empty());
  // After an unload, a warm-up has to load the model again before its silent transcription, which
  // takes both counts to 3.
  auto warm = start(transcriber.warmUp());
  EXPECT_NO_THROW(warm.result());
  EXPECT_EQ(engine->loadedModels.size(), 3u);
  EXPECT_EQ(engine->transcriptions.size(), 3u);
}

TEST_F(ParakeetTranscriberTest, LoadFailuresAreReportedAndRetriedByTheNextCall) {
  // The failure stays in force until answerWith(0) replaces it further down.
  engine->loads.failWith(std::runtime_error("Encoder.mlmodelc: config.json is missing"));
  auto failed = start(transcriber.prepare());
  try {
    failed.result();
    ADD_FAILURE();
  } catch (const MurmlyError& error) {
    EXPECT_EQ(error, MurmlyError::speechModelUnavailable("Encoder.mlmodelc: config.json is missing"));
  }
  EXPECT_TRUE(capture.contains(LogLevel::error,
                               "Speech model Balanced failed to load from /m/parakeet-tdt-0.6b-v3: "
                               "Encoder.mlmodelc: config.json is missing"));
  EXPECT_FALSE(transcriber.isLoaded());
  engine->loads.answerWith(0);
  // Now the files load but building the recogniser fails, a second point at which a load can break
  // off.
  engine->failRecognizer = true;
  auto managerFails = start(transcriber.transcribe(std::vector<float>(16000), 16000));
  EXPECT_NE(errorOf(managerFails), nullptr);
  // The fake records attempts, not successes: the failed prepare() is one and this call the other.
  EXPECT_EQ(engine->loadedModels.size(), 2u);
  engine->failRecognizer = false;
  // Neither failure may leave the transcriber stuck or half loaded; a later call simply starts the
  // load over.
  auto works = start(transcriber.transcribe(std::vector<float>(16000), 16000));
  EXPECT_NO_THROW(works.result());
}

TEST_F(ParakeetTranscriberTest, OperationsRunOneAtATimeSoTheLoadedModelMatchesTheDescriptor) {
  // prepare(A) is loading when activate(B) and a transcription arrive: each waits its turn.
  engine->loads.hold();
  // Holds the first load open, so the two calls after it have to queue behind it.
  auto prepare = start(transcriber.prepare());
  auto activate = start(transcriber.activate(SpeechModelDescriptor::compact()));
  auto transcribe = start(transcriber.transcribe(std::vector<float>(16000), 16000));
  // A second entry here would mean that the activation had begun loading while the first load was
  // still running.
  EXPECT_EQ(engine->loadedModels.size(), 1u);
  EXPECT_EQ(engine->loads.waiting(), 1u);
  engine->loads.answerNext(0);
  main.runUntilIdle();
  EXPECT_TRUE(prepare.isDone());
  ASSERT_EQ(engine->loads.waiting(), 1u);  // now the activation loads Compact
  engine->loads.answerNext(0);
  main.runUntilIdle();
  ASSERT_TRUE(activate.isDone() && transcribe.isDone());
  EXPECT_NO_THROW(transcribe.result());
  EXPECT_EQ(transcriber.descriptor().id.rawValue, "parakeet-v3-int4");
  // Both the activation's warm-up and the queued request must have run on Compact. An int8 entry
  // would mean that a transcription used a model the descriptor no longer names.
  for (const auto& t : engine->transcriptions) {
    EXPECT_EQ(t.model, "parakeet-v3-int4");
    EXPECT_FALSE(t.recognizerWasReleased);
  }
}

TEST_F(ParakeetTranscriberTest, AnUnloadWaitsForTheRunningTranscription) {
  // Loads the model in advance, so that the transcription below waits on its output and not on a
  // load.
  auto warm = start(transcriber.warmUp());
  engine->outputs.hold();
  auto transcribe = start(transcriber.transcribe(std::vector<float>(16000), 16000));
  auto unload = start(transcriber.unload());
  EXPECT_FALSE(unload.isDone());
  EXPECT_EQ(engine->releases, 0);  // the recogniser is not freed under the transcription
  engine->outputs.answerNext(FakeRecognitionEngine::output("still here", 0.5f));
  main.runUntilIdle();
  EXPECT_EQ(transcribe.result().text, "still here");
  EXPECT_TRUE(unload.isDone());
  // Compared with the 0 above, this shows that the release happened after the answer came through.
  EXPECT_EQ(engine->releases, 1);
}

// The real recogniser on the generated tiny model, through the backend's load from a models
// root laid out as a download leaves it.
TEST(ParakeetTranscriberEndToEnd, TranscribesWithTheRealEngineOnTheTinyModel) {
  ManualExecutor main;
  WorkerPool pool("transcriber-test");  // joined before `main` goes
  testing::TemporaryDirectory directory;
  const auto root = directory / "Models";
  std::filesystem::create_directories(root);
  // Both encoders are copied, and the Compact descriptor decides which is used.
  testing::copyModel(testing::tinyModelFolder(), root / "parakeet-tdt-0.6b-v3");
  auto backend = std::make_shared<ParakeetModelBackend>(
      ParakeetModelBackend::Options{root, "http://127.0.0.1:9", std::chrono::milliseconds(1), &pool});

  // The tiny model's encoder is 64 wide; everything else is the transcriber's configuration.
  struct TinyWidth final : RecognitionEngine {
    TinyWidth(std::shared_ptr<ParakeetModelBackend> b, Executor& worker) : real(std::move(b), &worker) {}
    Task<std::shared_ptr<LoadedModels>> load(SpeechModelDescriptor model) override { return real.load(std::move(model)); }
    Task<std::shared_ptr<Recognizer>> makeRecognizer(AsrConfig config, std::shared_ptr<LoadedModels> models) override {
      // Replaces the 1024 set by the transcriber just before the recogniser is built. The config
      // is passed by value, so the transcriber's own settings are untouched.
      config.encoderHiddenSize = 64;
      return real.makeRecognizer(config, std::move(models));
    }
    ParakeetRecognitionEngine real;
  };
  ParakeetTranscriber transcriber(std::make_shared<TinyWidth>(backend, pool), TranscriptionSettings{},
                                  SpeechModelDescriptor::compact(),
                                  [&](const SpeechModelDescriptor& d) { return backend->modelFolder(d); });
  ScopedLogCapture capture;
  auto activate = launch(main, transcriber.activate(SpeechModelDescriptor::compact()));
  // Work runs on pool threads here, so the executor can be idle while the task is still
  // unfinished; draining it once would not be enough.
  ASSERT_TRUE(main.runUntil([&] { return activate.isDone(); }, std::chrono::seconds(60)));
  EXPECT_NO_THROW(activate.result());
  // 32000 samples at 16000 Hz make the 2.0 seconds expected below. The text is not compared, just
  // limits that must hold whatever the tiny model answers.
  auto transcribe = launch(main, transcriber.transcribe(testing::makeInput(testing::InputKind::tone, 32000), 16000));
  ASSERT_TRUE(main.runUntil([&] { return transcribe.isDone(); }, std::chrono::seconds(60)));
  const auto transcript = transcribe.result();
  EXPECT_DOUBLE_EQ(transcript.audioDuration, 2.0);
  EXPECT_GE(transcript.confidence, 0.0f);
  EXPECT_LE(transcript.confidence, 1.0f);
  EXPECT_GT(transcript.latencyMs, 0.0);
  EXPECT_TRUE(capture.containsFragment(LogLevel::info, "Transcribed 2.000000s in "));
  auto unload = launch(main, transcriber.unload());
  ASSERT_TRUE(main.runUntil([&] { return unload.isDone(); }));
}

}  // namespace
}  // namespace murmly
