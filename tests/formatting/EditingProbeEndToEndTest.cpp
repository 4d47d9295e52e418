// The probe through the production pieces: manifest verification, the CPU runtime loading the
// tiny random model with the folder's tokenizer (TransformersLoader, TokenizerBridge), the
// backend's session and stream.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeLanguageRecognizer.h"
#include "formatting/EditingProbeRunner.h"
#include "platform/crypto/Sha256.h"
#include "platform/lm/ProductionRuntime.h"
#include "platform/lm/TinyQwen.h"
#include "support/AtomicFile.h"
#include "support/ManualExecutor.h"
#include "testsupport/TemporaryDirectory.h"

namespace murmly {
namespace {
namespace fs = std::filesystem;

TEST(EditingProbeEndToEndTest, TheCpuRuntimeEditsThroughTheBackend) {
  const fs::path& model = testing::tinyQwenFolder();
  ASSERT_TRUE(fs::is_directory(model));
  testing::TemporaryDirectory root;
  nlohmann::json files = nlohmann::json::array();
  for (const auto& entry : fs::directory_iterator(model)) {
    const std::string bytes = *readFile(entry.path());
    files.push_back({{"name", entry.path().filename().string()}, {"bytes", bytes.size()}, {"sha256", Sha256::hexDigest(bytes)}});
  }
  writeFileAtomically(root / "EditingModel.json", nlohmann::json{{"repository", "r"}, {"revision", "v"}, {"files", files}}.dump());
  writeFileAtomically(root / "text.txt", "hello world, this is the meeting at 10:30 on 5/12");

  ManualExecutor executor;
  testing::FakeLanguageRecognizer recognizer;
  EditingProbeEnvironment environment;
  environment.runtime = lm::makeProductionLanguageModelRuntime();
  environment.recognizer = &recognizer;
  environment.backendExecutor = &executor;
  environment.deadlineExecutor = &executor;  // virtual time: the budget never runs out here
  environment.source = EditingModelFiles::Source{root / "EditingModel.json", "http://127.0.0.1:9/"};
  auto printed = std::make_shared<std::string>();
  environment.print = [printed](const std::string& text) { *printed += text; };
  auto task = launch(executor, EditingProbeRunner::run((root / "text.txt").string(),
                                                       {"murmly", "--editing-model-directory", model.string()}, environment));
  ASSERT_TRUE(executor.runUntil([&] { return task.isDone(); }, std::chrono::seconds(120)));
  // A random model rarely ends its answer by itself, so "incomplete" (the token budget) is the
  // likely outcome; what must not happen is a failure to verify, load or tokenise.
  if (printed->starts_with("{")) {
    const nlohmann::json report = nlohmann::json::parse(*printed);
    EXPECT_TRUE(report.contains("output"));
  } else {
    EXPECT_EQ(*printed, "Editing probe failed: incomplete\n");
  }
}

}  // namespace
}  // namespace murmly
