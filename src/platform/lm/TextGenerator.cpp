/*
 * Turns a prompt into answer tokens by running the model over one sequence state. The prompt's
 * shared prefix comes from the cache or is fed and stored there, then the rest is fed, and the
 * last pass leaves the first answer token in `next`. The decode loop then alternates between
 * accepting `next` and feeding it back to obtain its successor.
 */
#include "platform/lm/TextGenerator.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace murmly::lm {
namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::optional<SequenceState> PrefixCache::find(std::span<const TokenId> prefix) const {
  std::lock_guard lock(mutex_);
  // The four-iterator form also compares lengths, so a longer or shorter prefix is a miss.
  if (ids_.empty() || !std::equal(prefix.begin(), prefix.end(), ids_.begin(), ids_.end())) return std::nullopt;
  return state_;
}

// Ids and state change under one lock, so find() cannot pair new ids with an old state.
void PrefixCache::store(std::span<const TokenId> prefix, const SequenceState& state) {
  std::lock_guard lock(mutex_);
  ids_.assign(prefix.begin(), prefix.end());
  state_ = state;
}

GenerationOutcome generateGreedy(const TextModel& model, const GenerationRequest& request,
                                 const std::function<bool(TokenId)>& onToken, std::stop_token stop,
                                 PrefixCache* cache) {
  if (request.prompt.empty()) throw std::invalid_argument("the prompt has no tokens");
  GenerationOutcome outcome;
  const std::span<const TokenId> prompt(request.prompt);
  // A step of 0 would keep feed() from advancing, so it becomes 1.
  const std::size_t step = std::max<std::size_t>(1, request.prefillStep);
  auto start = std::chrono::steady_clock::now();
  // One buffer for every pass's logits; each pass picks its greedy token itself.
  std::vector<float> logits;
  TokenId next = 0;
  // Feeds prompt[begin, end) in steps; false when cancelled.
  const auto feed = [&](SequenceState& state, std::size_t begin, std::size_t end) {
    // With a step of 512, 1100 tokens are fed as 512, 512 and 76.
    for (; begin < end; begin += step) {
      if (stop.stop_requested()) return false;
      next = model.forwardGreedy(prompt.subspan(begin, std::min(step, end - begin)), state, logits);
    }
    return true;
  };
  // The prefix must leave at least one token to feed, whose logits choose the first answer token.
  const std::size_t shared = request.sharedPrefix < prompt.size() ? request.sharedPrefix : 0;
  std::optional<SequenceState> cached = shared > 0 && cache ? cache->find(prompt.first(shared)) : std::nullopt;
  SequenceState state = cached ? std::move(*cached) : model.makeState();
  bool fed = cached || feed(state, 0, shared);
  // Stored before the rest is fed, while the state covers exactly the shared tokens; a cancelled
  // prefix is not stored.
  if (fed && !cached && shared > 0 && cache) cache->store(prompt.first(shared), state);
  fed = fed && feed(state, shared, prompt.size());
  if (!fed) {
    outcome.end = GenerationEnd::cancelled;
    return outcome;
  }
  outcome.prefillSeconds = secondsSince(start);
  start = std::chrono::steady_clock::now();
  outcome.end = GenerationEnd::length;
  while (outcome.tokens.size() < request.maxTokens) {
    if (stop.stop_requested()) {
      outcome.end = GenerationEnd::cancelled;
      break;
    }
    const TokenId token = next;
    if (std::find(request.stopTokens.begin(), request.stopTokens.end(), token) != request.stopTokens.end()) {
      outcome.end = GenerationEnd::stop;
      break;
    }
    outcome.tokens.push_back(token);
    // The token is already in the outcome, so one that onToken refuses still counts as generated.
    if (onToken && !onToken(token)) {
      outcome.end = GenerationEnd::cancelled;
      break;
    }
    // Leaves before a pass whose token would go unused: maxTokens = 1 needs no decoding pass at
    // all.
    if (outcome.tokens.size() == request.maxTokens) break;
    const TokenId input[1] = {token};
    next = model.forwardGreedy(input, state, logits);
  }
  outcome.decodeSeconds = secondsSince(start);
  return outcome;
}

}  // namespace murmly::lm
