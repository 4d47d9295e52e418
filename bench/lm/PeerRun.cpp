// One measuring run of the language-model runtime, the counterpart of bench/lm/llamacpp/run.mjs
// (bench/lm/peer.sh runs both, interleaved).
//
//   murmly_lm_peer_run --model DIR --threads N --cases 128,512,2048 --decode 128 --edit 300:85
//
// Prints one JSON line: for each prompt length the prefill tokens/s and the decode tokens/s of
// the greedy tokens that follow, the seconds of the typical edit, and the process's peak
// resident memory. The prompts are the same token ids as llama.cpp's side.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/lm/TextGenerator.h"
#include "platform/lm/TextModel.h"

namespace {

// A 32-bit LCG from a fixed seed: the same ids as run.mjs's promptIds.
std::vector<murmly::TokenId> promptIds(std::size_t count, std::uint32_t salt) {
  std::uint32_t x = 0x9e3779b9u ^ salt;
  std::vector<murmly::TokenId> ids;
  for (std::size_t i = 0; i < count; ++i) {
    x = x * 1664525u + 1013904223u;
    ids.push_back(static_cast<murmly::TokenId>(x % 150000));
  }
  return ids;
}

double peakResidentMB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

std::vector<std::size_t> numbers(const std::string& list, char separator) {
  std::vector<std::size_t> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, separator);) out.push_back(std::stoul(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder, cases = "128,512,2048", edit = "300:85";
  std::size_t threads = 8, decodeTokens = 128;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--model") folder = value;
    else if (flag == "--threads") threads = std::stoul(value);
    else if (flag == "--cases") cases = value;
    else if (flag == "--decode") decodeTokens = std::stoul(value);
    else if (flag == "--edit") edit = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (folder.empty()) {
    std::fprintf(stderr, "usage: %s --model DIR [--threads N] [--cases A,B] [--decode N] [--edit P:A]\n", argv[0]);
    return 2;
  }
  const auto model = murmly::lm::TextModel::load(folder, threads);
  const auto run = [&](std::vector<murmly::TokenId> prompt, std::size_t answer) {
    murmly::lm::GenerationRequest request;
    request.prompt = std::move(prompt);
    request.maxTokens = answer;
    request.prefillStep = 512;  // what the editing backend asks for
    return murmly::lm::generateGreedy(*model, request);
  };
  (void)run(promptIds(16, 99), 4);  // warm-up: pages the weights in

  std::string json = "{\"side\":\"ours\",\"threads\":" + std::to_string(threads) + ",\"kernels\":\"" +
                     model->kernels().name + "\"";
  std::string prefill, decode;
  for (const std::size_t n : numbers(cases, ',')) {
    const auto outcome = run(promptIds(n, static_cast<std::uint32_t>(n)), decodeTokens + 1);
    // The first generated token comes from the prefill's logits; each later one needs a step.
    const double decodeRate = static_cast<double>(outcome.tokens.size() - 1) / outcome.decodeSeconds;
    const std::string key = "\"" + std::to_string(n) + "\":";
    prefill += (prefill.empty() ? "" : ",") + key + std::to_string(static_cast<double>(n) / outcome.prefillSeconds);
    decode += (decode.empty() ? "" : ",") + key + std::to_string(decodeRate);
  }
  const auto editShape = numbers(edit, ':');
  const auto editOutcome = run(promptIds(editShape.at(0), 1), editShape.at(1));
  json += ",\"prefill\":{" + prefill + "},\"decode\":{" + decode + "},\"editSeconds\":" +
          std::to_string(editOutcome.prefillSeconds + editOutcome.decodeSeconds) +
          ",\"peakRssMB\":" + std::to_string(peakResidentMB()) + "}";
  std::printf("%s\n", json.c_str());
  return 0;
}
