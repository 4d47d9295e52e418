#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/lm/LanguageModelRuntime.h"
#include "support/Executor.h"

namespace murmly::testing {

// A language-model runtime that answers from a script instead of a model. The model folder
// holds "script.json" (so the folder's files are real and can be verified by SHA-256); its keys:
//   "answer":       the fixed answer text; without it the answer echoes the text between
//                   "<transcript>\n" and "\n</transcript>" of the user message (or the message)
//   "chunkSize":    code points per streamed chunk (default 4); each chunk counts as one token
//   "chunkDelayMs": sleep before each chunk, on the runtime's executor clock (default 0)
//   "completion":   "stop" (default), "length", or "none" (the stream ends without a record)
//   "error":        the stream fails with LanguageModelError(generationFailed) after the chunks
//   "toolCall":     a tool name: the model asks for that tool after the chunks
//   "loadDelayMs":  sleep while loading (default 0); "loadError": loading fails with this text
// An answer with more chunks than the session's maximum token count stops there with the
// stop reason "length". A folder without "script.json" fails to load with invalidModel.
class ScriptedLanguageModelRuntime final : public lm::LanguageModelRuntime {
 public:
  // What the runtime saw, for assertions. Counters are updated on the runtime's executor.
  struct Record {
    std::mutex mutex;
    std::optional<lm::ChatSessionOptions> lastOptions;
    std::optional<std::string> lastUserMessage;
    int loads = 0;
    int sessions = 0;
    std::atomic<int> generationsRunning{0};
    // Generations that ended because the consumer asked them to stop.
    std::atomic<int> generationsStopped{0};
  };

  // Scripted generations and loads run (and sleep) on `executor`.
  explicit ScriptedLanguageModelRuntime(Executor& executor);

  Task<std::shared_ptr<lm::ModelContainer>> loadContainer(std::filesystem::path folder,
                                                          std::shared_ptr<lm::TokenizerLoading> tokenizerLoader) override;

  Record& record() { return *record_; }
  std::shared_ptr<Record> sharedRecord() { return record_; }

  // Writes a script into `folder` (creating it).
  static void writeScript(const std::filesystem::path& folder, const nlohmann::json& script);

 private:
  Executor& executor_;
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace murmly::testing
