/*
 * Runs the editing probe on a text file and compares what it prints, which is either a JSON report
 * or a single failure line. A test prepares the folder with makeModel and the input with
 * writeText, then calls probe, which verifies the folder against its manifest, loads the scripted
 * runtime and edits the text. Backend, deadline and runtime share one manual executor, so load
 * delays, chunk delays and the time budget all pass in virtual time. Failure lines carry a short
 * error name, not the error's message.
 */
#include "formatting/EditingProbeRunner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeLanguageRecognizer.h"
#include "platform/crypto/Sha256.h"
#include "support/AtomicFile.h"
#include "support/ManualExecutor.h"
#include "testsupport/ScriptedLanguageModelRuntime.h"
#include "testsupport/TemporaryDirectory.h"

namespace murmly {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Arguments = std::vector<std::string>;

TEST(EditingProbeArgumentsTest, TextFilePath) {
  EXPECT_EQ(EditingProbeRunner::textFilePath({"murmly"}), std::nullopt);
  EXPECT_EQ(EditingProbeRunner::textFilePath({"murmly", "--edit-text-file"}), std::nullopt);
  EXPECT_EQ(EditingProbeRunner::textFilePath({"murmly", "--edit-text-file=a.txt"}), std::nullopt);
  // The first occurrence wins. The value must be a separate argument: the equals form is not
  // recognised, and an option without a value counts as absent.
  EXPECT_EQ(EditingProbeRunner::textFilePath({"murmly", "--edit-text-file", "a.txt", "--edit-text-file", "b.txt"}),
            "a.txt");
}

class EditingProbeRunnerTest : public ::testing::Test {
 protected:
  // The model folder holds the runtime's script and a weights file, listed in a manifest.
  void makeModel(const nlohmann::json& script, bool corruptWeights = false) {
    testing::ScriptedLanguageModelRuntime::writeScript(model_, script);
    const std::string weights(1000, 'w');
    // The corrupt weights have the same length as the right ones, so a size check passes and only
    // the digest in the manifest can tell them apart.
    writeFileAtomically(model_ / "weights.bin", corruptWeights ? std::string(1000, 'x') : weights);
    // Read back from disk because writeScript decides how the JSON is laid out, and the size and
    // digest must match the bytes in the file.
    const std::string scriptText = *readFile(model_ / "script.json");
    nlohmann::json files = nlohmann::json::array(
        {{{"name", "script.json"}, {"bytes", scriptText.size()}, {"sha256", Sha256::hexDigest(scriptText)}},
         {{"name", "weights.bin"}, {"bytes", weights.size()}, {"sha256", Sha256::hexDigest(weights)}}});
    writeFileAtomically(root_ / "EditingModel.json",
                        nlohmann::json{{"repository", "r"}, {"revision", "v"}, {"files", files}}.dump());
  }
  void writeText(const std::string& text) { writeFileAtomically(textFile_, text); }

  // Runs the probe on virtual time and answers what it printed.
  std::string probe(Arguments arguments) {
    EditingProbeEnvironment environment;
    environment.runtime = runtime_;
    environment.recognizer = &recognizer_;
    environment.backendExecutor = &executor_;
    environment.deadlineExecutor = &executor_;
    environment.source = EditingModelFiles::Source{root_ / "EditingModel.json", "http://127.0.0.1:9/"};
    environment.defaultDirectory = model_;
    auto printed = std::make_shared<std::string>();
    environment.print = [printed](const std::string& text) { *printed += text; };
    // The text file goes in as its own parameter, so the option in `arguments` does not choose it
    // here; the model directory option is read from `arguments`.
    auto task = launch(executor_, EditingProbeRunner::run(textFile_.string(), std::move(arguments), environment));
    // Verification runs on real worker threads; everything else on virtual time.
    for (int round = 0; round < 400 && !task.isDone(); ++round) {
      // The short wait lets results from the worker threads arrive before the clock moves. Each
      // unfinished round then adds 100 ms, so the 400 rounds allow 40 seconds of virtual time.
      executor_.runUntil([&] { return task.isDone(); }, 5ms);
      if (!task.isDone()) executor_.advanceBy(100ms);
    }
    EXPECT_TRUE(task.isDone());
    return *printed;
  }
  // The count grows over all probes of one test, since they share the runtime. It is read under
  // the record's mutex.
  int loads() {
    std::lock_guard lock(runtime_->record().mutex);
    return runtime_->record().loads;
  }

  ManualExecutor executor_;
  testing::TemporaryDirectory root_;
  fs::path model_ = root_ / "model";
  fs::path textFile_ = root_ / "text.txt";
  // Must be declared after executor_, which its constructor takes.
  std::shared_ptr<testing::ScriptedLanguageModelRuntime> runtime_ =
      std::make_shared<testing::ScriptedLanguageModelRuntime>(executor_);
  testing::FakeLanguageRecognizer recognizer_;
};

TEST_F(EditingProbeRunnerTest, ReportsTheAnswerAsSortedJsonWithEscapedSlashes) {
  makeModel({{"answer", "See https://example.org/a for the 2/3 plan.\n"}, {"loadDelayMs", 700}, {"chunkDelayMs", 100}});
  writeText("see https://example.org/a for the 2/3 plan");
  const std::string printed = probe({"murmly", "--edit-text-file", textFile_.string()});
  ASSERT_EQ(printed.back(), '\n');
  // The raw text is searched first because parsing turns "\/" back into "/" and would hide the
  // escaping.
  EXPECT_NE(printed.find(R"("output": "See https:\/\/example.org\/a for the 2\/3 plan.\n")"), std::string::npos);
  EXPECT_LT(printed.find("\"accepted\""), printed.find("\"editingMs\""));
  EXPECT_LT(printed.find("\"editingMs\""), printed.find("\"loadMs\""));
  EXPECT_LT(printed.find("\"loadMs\""), printed.find("\"output\""));
  const nlohmann::json report = nlohmann::json::parse(printed);
  EXPECT_EQ(report.size(), 4u);
  EXPECT_TRUE(report["accepted"].get<bool>());
  EXPECT_EQ(report["output"], "See https://example.org/a for the 2/3 plan.\n");  // untrimmed
  // Lower bounds only, as the clock moves in steps of 100 ms and can pass the exact end of a
  // delay.
  EXPECT_GE(report["loadMs"].get<double>(), 700.0);  // the load, after the verification
  EXPECT_GE(report["editingMs"].get<double>(), 100.0);
}

TEST_F(EditingProbeRunnerTest, ARejectedAnswerIsReportedNotFailed) {
  // The markup in the answer makes the check refuse it, but the probe still prints the report,
  // with accepted set to false and the answer unchanged.
  makeModel({{"answer", "<think>hm</think> Ship it."}});
  writeText("ship it");
  const nlohmann::json report = nlohmann::json::parse(probe({"murmly", "--edit-text-file", textFile_.string()}));
  EXPECT_FALSE(report["accepted"].get<bool>());
  EXPECT_EQ(report["output"], "<think>hm</think> Ship it.");
}

TEST_F(EditingProbeRunnerTest, FailureLines) {
  writeText("some text");
  makeModel({}, /*corruptWeights=*/true);
  EXPECT_EQ(probe({"murmly", "--edit-text-file", textFile_.string()}), "Editing probe failed: Failure\n");
  // Nothing may be loaded from a folder that failed verification.
  EXPECT_EQ(loads(), 0);

  // Writes the right weights again; with the corrupt ones in place the probe would stop at
  // verification and never reach the length check.
  makeModel({});
  writeText(std::string(12001, 'a'));
  EXPECT_EQ(probe({"murmly", "--edit-text-file", textFile_.string()}), "Editing probe failed: inputTooLong\n");
  EXPECT_EQ(loads(), 1);  // verified and loaded first

  // One character per chunk and a virtual second for each chunk make the answer so slow that the
  // deadline passes first.
  makeModel({{"chunkDelayMs", 1000}, {"chunkSize", 1}});
  writeText(std::string(100, 'a'));
  EXPECT_EQ(probe({"murmly", "--edit-text-file", textFile_.string()}), "Editing probe failed: DeadlineExceeded\n");

  makeModel({{"loadError", "no weights"}});
  EXPECT_EQ(probe({"murmly", "--edit-text-file", textFile_.string()}), "Editing probe failed: LanguageModelError\n");

  // The bytes 0xFF and 0xFE never occur in valid UTF-8. Unreadable text ends in the same FileError
  // as the missing file below.
  writeText("\xff\xfe not UTF-8");
  EXPECT_EQ(probe({"murmly", "--edit-text-file", textFile_.string()}), "Editing probe failed: FileError\n");
  fs::remove(textFile_);
  EXPECT_EQ(probe({"murmly", "--edit-text-file", textFile_.string()}), "Editing probe failed: FileError\n");
}

TEST_F(EditingProbeRunnerTest, TheModelDirectoryOption) {
  makeModel({});
  writeText("some text");
  // A folder given on the command line replaces the default; as the last argument it is ignored.
  EXPECT_EQ(probe({"murmly", "--edit-text-file", textFile_.string(), "--editing-model-directory",
                   (root_ / "elsewhere").string()}),
            "Editing probe failed: FileError\n");
  // With no value after it the option falls back to the default directory, which holds a valid
  // model, so the answer is accepted.
  EXPECT_TRUE(nlohmann::json::parse(probe({"murmly", "--edit-text-file", textFile_.string(),
                                           "--editing-model-directory"}))["accepted"]
                  .get<bool>());
}

}  // namespace
}  // namespace murmly
