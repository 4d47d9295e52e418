#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "platform/lm/TextModel.h"

namespace murmly::lm {

struct GenerationRequest {
  std::vector<TokenId> prompt;
  std::size_t maxTokens = 512;
  // Ids that end the answer; the one that does is not part of it.
  std::vector<TokenId> stopTokens;
  // The prompt is fed in steps of this many tokens (bounds the prefill buffers).
  std::size_t prefillStep = 512;
  // The leading prompt tokens that many generations share (the instructions): they are fed
  // apart from the rest and, with a PrefixCache, computed once. 0: none.
  std::size_t sharedPrefix = 0;
};

// The state after one prompt prefix, kept for the next generation that starts with the same
// tokens (every edit starts with the same instructions). Holds a single prefix, so it never
// grows. Thread-safe.
class PrefixCache {
 public:
  // The cached state when `prefix` is the cached prefix.
  std::optional<SequenceState> find(std::span<const TokenId> prefix) const;
  void store(std::span<const TokenId> prefix, const SequenceState& state);

 private:
  mutable std::mutex mutex_;
  std::vector<TokenId> ids_;
  SequenceState state_;
};

enum class GenerationEnd {
  stop,       // a stop token came
  length,     // maxTokens were generated
  cancelled,  // the stop token was asked to stop, or onToken answered false
};

struct GenerationOutcome {
  GenerationEnd end = GenerationEnd::stop;
  std::vector<TokenId> tokens;  // generated, without the stop token
  double prefillSeconds = 0;
  double decodeSeconds = 0;
};

// Greedy decoding: prefill the prompt, then take the most probable token (the lowest id among
// equals) until a stop token, the token limit or cancellation, which is checked between
// tokens. onToken sees each generated token as it is chosen and answers false to stop. The
// shared prefix is always fed on its own, so a cached and a computed prefix give the same
// bits.
GenerationOutcome generateGreedy(const TextModel& model, const GenerationRequest& request,
                                 const std::function<bool(TokenId)>& onToken = {},
                                 std::stop_token stop = {}, PrefixCache* cache = nullptr);

}  // namespace murmly::lm
