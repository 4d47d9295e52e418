#include "platform/lm/TextGenerator.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace murmly::lm {
namespace {

TokenId argmax(const std::vector<float>& logits) {
  return static_cast<TokenId>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

GenerationOutcome generateGreedy(const TextModel& model, const GenerationRequest& request,
                                 const std::function<bool(TokenId)>& onToken, std::stop_token stop) {
  if (request.prompt.empty()) throw std::invalid_argument("the prompt has no tokens");
  GenerationOutcome outcome;
  auto state = model.makeState();
  const std::size_t step = std::max<std::size_t>(1, request.prefillStep);
  auto start = std::chrono::steady_clock::now();
  std::vector<float> logits;
  for (std::size_t begin = 0; begin < request.prompt.size(); begin += step) {
    if (stop.stop_requested()) {
      outcome.end = GenerationEnd::cancelled;
      return outcome;
    }
    const std::size_t count = std::min(step, request.prompt.size() - begin);
    logits = model.forward(std::span(request.prompt).subspan(begin, count), state);
  }
  outcome.prefillSeconds = secondsSince(start);
  start = std::chrono::steady_clock::now();
  outcome.end = GenerationEnd::length;
  while (outcome.tokens.size() < request.maxTokens) {
    if (stop.stop_requested()) {
      outcome.end = GenerationEnd::cancelled;
      break;
    }
    const TokenId token = argmax(logits);
    if (std::find(request.stopTokens.begin(), request.stopTokens.end(), token) != request.stopTokens.end()) {
      outcome.end = GenerationEnd::stop;
      break;
    }
    outcome.tokens.push_back(token);
    if (onToken && !onToken(token)) {
      outcome.end = GenerationEnd::cancelled;
      break;
    }
    if (outcome.tokens.size() == request.maxTokens) break;
    const TokenId input[1] = {token};
    logits = model.forward(input, state);
  }
  outcome.decodeSeconds = secondsSince(start);
  return outcome;
}

}  // namespace murmly::lm
