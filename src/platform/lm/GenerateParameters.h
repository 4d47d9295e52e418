#pragma once

#include <cstdint>
#include <optional>

namespace murmly::lm {

// The sampling settings of one generation, with the runtime's defaults. A temperature of 0 means
// greedy decoding (always the most probable token).
struct GenerateParameters {
  // Tokens to generate at most; none: until the model ends its answer.
  std::optional<int> maxTokens;
  // Key-value cache: a size limit in tokens (none: unlimited) and quantisation (none: off).
  std::optional<int> maxKVSize;
  std::optional<int> kvBits;
  int kvGroupSize = 64;
  int quantizedKVStart = 0;

  float temperature = 0.6f;
  float topP = 1.0f;
  // 0: no top-k filter.
  int topK = 0;
  float minP = 0.0f;

  // Penalties are off when none; each looks back over its context of tokens.
  std::optional<float> repetitionPenalty;
  int repetitionContextSize = 20;
  std::optional<float> presencePenalty;
  int presenceContextSize = 20;
  std::optional<float> frequencyPenalty;
  int frequencyContextSize = 20;

  // The prompt is processed in steps of this many tokens.
  int prefillStepSize = 512;
  // None: no fixed seed.
  std::optional<std::uint64_t> seed;

  bool operator==(const GenerateParameters&) const = default;
};

}  // namespace murmly::lm
