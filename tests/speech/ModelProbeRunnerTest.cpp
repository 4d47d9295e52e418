/*
 * Tests a runner that reads model operations from launch arguments, carries them out in order
 * against a model store and writes a text report. Parsing and rendering are checked as plain
 * functions. For whole runs the fixture joins the store to a fake backend, transcriber and decoder
 * on a hand-pumped executor, so a run advances only when the test pumps it. The same report
 * reaches the task's result, the output stream and the info log.
 */
#include "speech/ModelProbeRunner.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "FakeModelBackend.h"
#include "pipeline/MurmlyError.h"
#include "speech/SpeechModelStore.h"
#include "support/CapturingLogSink.h"
#include "support/InMemoryDefaultsStorage.h"
#include "support/ManualExecutor.h"
#include "testsupport/FakeTranscriber.h"

namespace murmly {
namespace {

using ModelProbeRunner::Step;
using State = ModelInventory::InstallationState;

TEST(ModelProbeStepsTest, ReadsStepsFromTheLaunchArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<Step> expected;
  };
  // A value that cannot be read yields no step instead of an error, and so does a verb that lacks
  // the id it needs. Only the first `=` after the verb separates the argument, so
  // `transcribe=a=b.wav` keeps the file name `a=b.wav`, while an empty piece in front, as in
  // `=list`, is skipped.
  const Case cases[] = {
      {"no option", {"murmly", "list"}, {}},
      {"option last", {"murmly", "--model-probe"}, {}},
      {"verb without its id", {"murmly", "--model-probe", "download"}, {}},
      {"empty argument", {"murmly", "--model-probe=download="}, {}},
      {"verbs are case-sensitive", {"murmly", "--model-probe=LIST"}, {}},
      {"argument ignored", {"murmly", "--model-probe=list=extra"}, {Step::list()}},
      {"next argument", {"murmly", "--model-probe", "select=parakeet-v3-int4"},
       {Step::select(SpeechModelID{"parakeet-v3-int4"})}},
      {"argument holding =", {"murmly", "--model-probe=transcribe=a=b.wav"}, {Step::transcribe("a=b.wav")}},
      {"leading =", {"murmly", "--model-probe==list"}, {Step::list()}},
      {"an option as the value counts once", {"murmly", "--model-probe", "--model-probe=redownload"},
       {Step::redownload()}},
      {"repeated, in order",
       {"murmly", "--model-probe=delete=x", "--model-probe", "activate=y", "--model-probe=delete=x"},
       {Step::deleteModel(SpeechModelID{"x"}), Step::activate(SpeechModelID{"y"}), Step::deleteModel(SpeechModelID{"x"})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModelProbeRunner::steps(c.arguments), c.expected);
  }
  EXPECT_EQ(ModelProbeRunner::parseStep(""), std::nullopt);
}

TEST(ModelProbeRenderTest, StatesReadAsTheirCaseNames) {
  EXPECT_EQ(ModelProbeRunner::render(State::downloading(0.25)), "downloading(fraction: 0.25)");
  EXPECT_EQ(ModelProbeRunner::render(State::downloading(1)), "downloading(fraction: 1.0)");
  // The message holds quotes, a backslash and a newline. Each comes out escaped, so a failure text
  // cannot break the report into extra lines.
  EXPECT_EQ(ModelProbeRunner::render(State::failed("say \"no\"\\\n")), "failed(\"say \\\"no\\\"\\\\\\n\")");
  EXPECT_EQ(ModelProbeRunner::render(ModelAvailability::ready()), "ready");
}

class ModelProbeRunnerTest : public ::testing::Test {
 protected:
  ModelProbeRunnerTest() {
    store = SpeechModelStore::create(main, backend, SpeechModelDescriptor::catalog(),
                                     SpeechModelSelectionStore(defaults, HardwareProfile{}));
  }

  // Runs the steps to the end in one pump and returns the report split into lines. It suits only
  // steps that finish without outside help: a download waits for the test to end it, so the task
  // would still be open here, and the download test launches the runner itself.
  std::vector<std::string> run(std::vector<Step> steps) {
    auto task = launch(main, ModelProbeRunner::run(std::move(steps), *store, transcriber, decode, out));
    main.runUntilIdle();
    EXPECT_TRUE(task.isDone());
    const auto text = task.result();
    EXPECT_EQ(out.str(), text + "\n");
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
  }

  // Members are destroyed in reverse order, so the executor, declared first, outlives the
  // fixture's hold on the store created with it.
  ManualExecutor main;
  std::shared_ptr<testing::FakeModelBackend> backend = std::make_shared<testing::FakeModelBackend>();
  UserDefaults defaults{std::make_unique<InMemoryDefaultsStorage>()};
  std::shared_ptr<SpeechModelStore> store;
  testing::FakeTranscriber transcriber;
  ModelProbeRunner::AudioFileDecoder decode = [](const std::string&) {
    // 8000 samples at 16,000 a second make half a second of audio, the length that the scripted
    // transcript also states.
    return std::make_pair(std::vector<float>(8000), 16000.0);
  };
  std::ostringstream out;
  ScopedLogCapture capture;
};

const std::vector<std::string> kEmptyInventory = {"  active: Balanced — absent", "  parakeet-v3-int8: absent",
                                                  "  parakeet-v3-int4: absent", "  reclaimable: 0 MB"};

TEST_F(ModelProbeRunnerTest, NoStepsGiveTheHeaderAndOneInventory) {
  auto expected = std::vector<std::string>{"Model probe — 0 step(s)"};
  expected.insert(expected.end(), kEmptyInventory.begin(), kEmptyInventory.end());
  EXPECT_EQ(run({}), expected);
}

TEST_F(ModelProbeRunnerTest, ListWritesTheInventoryBeforeAndAfter) {
  // Set after the store was created, so the inventory in the report has to come from a look at the
  // backend later than this.
  backend->installed = {"parakeet-v3-int4"};
  const auto lines = run({Step::list()});
  // Compact with its shared files takes 335,745,501 bytes. In units of a million bytes that is
  // 335.7, and the fraction is cut off, not rounded up to 336.
  const std::vector<std::string> inventory = {"  active: Balanced — absent", "  parakeet-v3-int8: absent",
                                              "  parakeet-v3-int4: installed", "  reclaimable: 335 MB"};
  // One header, four inventory lines, two lines for the step and four more inventory lines make
  // 11.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "Model probe — 1 step(s)");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 5), inventory);
  EXPECT_EQ(lines[5], "list:");
  EXPECT_TRUE(std::regex_match(lines[6], std::regex(R"(  ok in \d+\.\d s)"))) << lines[6];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 7, lines.end()), inventory);
  for (const auto& line : lines) EXPECT_TRUE(capture.contains(LogLevel::info, line)) << line;
  EXPECT_FALSE(store->didChange());
}

TEST_F(ModelProbeRunnerTest, StepsOutsideTheCatalogueAndFailuresEndOnlyTheirStep) {
  const auto lines = run({Step::activate(SpeechModelID{"zzz"}), Step::select(SpeechModelID{"zzz"}),
                          Step::deleteModel(SpeechModelID{"zzz"}), Step::deleteModel(SpeechModelID{"parakeet-v3-int8"})});
  // Inventory lines are left out and the elapsed time is cut from the ok lines, so the comparison
  // covers just the step labels and outcomes.
  std::vector<std::string> labels;
  for (const auto& line : lines) {
    if (!line.starts_with("  active") && !line.starts_with("  parakeet") && !line.starts_with("  reclaimable")) {
      labels.push_back(std::regex_replace(line, std::regex(R"(ok in \d+\.\d s)"), "ok"));
    }
  }
  // The same unknown id ends differently by verb: activate finds no model, select goes through,
  // and delete fails. Balanced is not installed either, yet its deletion is refused because it is
  // active, so that check comes first. Known models are labelled by display name, unknown ones by
  // raw id.
  EXPECT_EQ(labels, (std::vector<std::string>{"Model probe — 4 step(s)", "activate zzz:", "  no such model", "select zzz:",
                                              "  ok", "delete zzz:", "  FAILED after 0 s: zzz is not installed",
                                              "delete Balanced:", "  FAILED after 0 s: Balanced is the model in use"}));
}

TEST_F(ModelProbeRunnerTest, TranscribeReportsTheTranscriptOrTheDecoderFailure) {
  transcriber.transcripts.answerWith(RawTranscript{"hello there", 0.875f, 0.5, 12.25});
  auto lines = run({Step::transcribe("~/clip.wav")});
  EXPECT_EQ(lines[5], "transcribe clip.wav on Balanced:");
  // 12.25 is exact in binary, so printing one decimal is a tie, and the expected text takes the
  // even digit: 12.2, not 12.3.
  EXPECT_EQ(lines[6], "  0.50s audio  12.2 ms  confidence 0.875");
  EXPECT_EQ(lines[7], "  → hello there");
  ASSERT_EQ(transcriber.requests.size(), 1u);
  EXPECT_EQ(transcriber.requests[0].sampleCount, 8000u);

  // `run` compares the whole stream with a single report, so the text of the first run has to go
  // before the second.
  out.str("");
  decode = [](const std::string&) -> std::pair<std::vector<float>, double> {
    throw MurmlyError::generic("cannot convert");
  };
  lines = run({Step::transcribe("bad.wav")});
  EXPECT_EQ(lines[6], "  FAILED after 0 s: The operation couldn’t be completed. (Murmly.MurmlyError error 0.)");
  // The count stays at one because the decoder failed before the transcriber was asked.
  EXPECT_EQ(transcriber.requests.size(), 1u);
}

TEST_F(ModelProbeRunnerTest, DownloadProgressOfTheActiveModelIsLoggedOncePerWholePercent) {
  auto task = launch(main, ModelProbeRunner::run({Step::download(SpeechModelID{"parakeet-v3-int8"})}, *store,
                                                 transcriber, decode, out));
  main.runUntilIdle();
  ASSERT_EQ(backend->downloads.size(), 1u);
  // 0.1, 0.104 and 0.1049 fall on the same whole percent, 10, and give one line between them; 0.5
  // gives the next. The line for 0 % is there without a progress call from the test.
  for (double f : {0.1, 0.104, 0.1049, 0.5}) {
    backend->downloads[0]->progress(f);
    // Pumping after each value delivers them one by one, so the near-equal ones are not merged
    // merely by arriving together.
    main.runUntilIdle();
  }
  backend->succeed(0);
  main.runUntilIdle();
  ASSERT_TRUE(task.isDone());
  std::vector<std::string> progress;
  for (const auto& line : capture.messages("modelstore")) {
    if (line.starts_with("progress")) progress.push_back(line);
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"progress 0.000000 %", "progress 10.000000 %", "progress 50.000000 %"}));
  EXPECT_TRUE(out.str().find("download Balanced:\n  ok in ") != std::string::npos);
}

}  // namespace
}  // namespace murmly
