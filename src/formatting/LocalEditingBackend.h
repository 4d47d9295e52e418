#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formatting/LocalEditingError.h"
#include "formatting/LocalEditingGenerating.h"
#include "platform/language/LanguageRecognizing.h"
#include "platform/lm/LanguageModelRuntime.h"
#include "support/Executor.h"

namespace murmly {

// Holds the local editing model and edits one dictated text at a time with it: a fixed
// instruction prompt (English or Russian by the text's dominant language), greedy decoding and
// a token budget that follows the text's length. It answers the model's raw answer; the output
// check validatedOutput() decides whether an answer may replace the text.
//
// Its operations run one at a time on its serial executor: every call hops there and the
// caller resumes on its own executor. While one operation waits (for the runtime's load, for
// the next piece of the answer) another may run: an edit during an edit is refused with busy,
// an unload during a load makes that load end with CancellationError, and an unload during an
// edit lets the edit finish with the model it holds. Cancelling the caller cancels the
// operation: an edit stops at the next piece of the answer and the runtime stops generating.
class LocalEditingBackend final : public LocalEditingGenerating,
                                  public std::enable_shared_from_this<LocalEditingBackend> {
 public:
  static constexpr std::size_t kMaximumCharacters = 12000;

  // `executor` runs the backend's operations (tests pass a manual one); by default a serial
  // queue of the editing backend, alive for the whole process.
  static std::shared_ptr<LocalEditingBackend> make(std::shared_ptr<lm::LanguageModelRuntime> runtime,
                                                   const LanguageRecognizing& recognizer = LanguageRecognizing::standard(),
                                                   Executor* executor = nullptr);

  Task<void> load(std::filesystem::path folder) override;
  Task<void> unload() override;
  Task<std::string> generate(std::string text) override;

  // The output check: the trimmed answer, or LocalEditingError(unsafeOutput) when it is empty,
  // too short or too long for the text, contains "<think>", "</think>", "<transcript>" or
  // "```", changes the dominant language, or does not keep every protected token.
  static std::string validatedOutput(std::string_view answer, std::string_view text,
                                     const LanguageRecognizing& recognizer = LanguageRecognizing::standard());
  static const std::string& systemPrompt(std::string_view text,
                                         const LanguageRecognizing& recognizer = LanguageRecognizing::standard());
  // True unless both texts have at least 80 characters, both are recognised with a probability
  // above 0.8, and their languages differ.
  static bool sameDominantLanguage(std::string_view answer, std::string_view text,
                                   const LanguageRecognizing& recognizer = LanguageRecognizing::standard());
  // Web addresses and tokens containing digits (times, dates, versions, amounts, codes), with
  // ".,;!?" trimmed from their ends, sorted.
  static std::vector<std::string> protectedTokens(std::string_view text);
  // The sampling settings of one edit of `text`.
  static lm::GenerateParameters parameters(std::string_view text);

  static const std::string englishSystemPrompt;
  static const std::string russianSystemPrompt;

 private:
  LocalEditingBackend(std::shared_ptr<lm::LanguageModelRuntime> runtime, const LanguageRecognizing& recognizer,
                      Executor& executor);
  template <class T, class Body>
  Task<T> onBackend(Body body);
  Task<void> loadHere(std::filesystem::path folder);
  Task<std::string> generateHere(std::string text);

  std::shared_ptr<lm::LanguageModelRuntime> runtime_;
  const LanguageRecognizing& recognizer_;
  Executor& executor_;
  // Touched only on executor_.
  std::shared_ptr<lm::ModelContainer> container_;
  bool generating_ = false;
  std::int64_t loadRevision_ = 0;
};

}  // namespace murmly
