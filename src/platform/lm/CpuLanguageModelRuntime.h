#pragma once

#include <cstddef>
#include <memory>

#include "platform/lm/LanguageModelRuntime.h"

namespace murmly::lm {

// The language-model runtime on this machine's processor: loads the Qwen3.5 text model of an
// MLX 4-bit folder (TextModel) and answers chat sessions with greedy decoding.
//
// Loading runs on the shared worker pool; each answer is generated on a worker-pool thread of
// its own, driving the model's compute threads, and its text chunks reach the consumer through
// the response stream. A container keeps the state after the latest instructions, so an edit
// with the same instructions feeds only its own message.
class CpuLanguageModelRuntime final : public LanguageModelRuntime {
 public:
  // threads: the model's compute threads including the generating one (0: the processors, at
  // most 8, where decoding already saturates the memory bus).
  explicit CpuLanguageModelRuntime(std::size_t threads = 0);

  Task<std::shared_ptr<ModelContainer>> loadContainer(std::filesystem::path folder,
                                                      std::shared_ptr<TokenizerLoading> tokenizerLoader) override;

 private:
  std::size_t threads_;
};

}  // namespace murmly::lm
