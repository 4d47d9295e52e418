// One phase of the language-model runtime, for profiles: prefill of a prompt, or decoding after
// a context of a given length.
//
//   murmly_lm_profile --model DIR [--threads 8] [--phase prefill|decode] [--context 512]
//                     [--tokens 64] [--perf-control FIFO] [--steps on]
//
// prefill: feeds a --context token prompt in the editing backend's 512-token steps, --tokens
// times over. decode: prefills --context tokens, then decodes --tokens steps. Only the phase
// itself is timed, and with --perf-control (a `perf record --control fifo:FIFO -D -1` fifo)
// only it is sampled. Prints the phase's tokens/s and the thread pool's fork-joins per token; with
// --steps on, also where a pass's time goes by kind of step (µs per pass: the step's share of the
// pass, its items' thread time, the threads' waiting before them, its serial part).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/compute/ThreadPool.h"
#include "platform/lm/TextModel.h"

namespace {

// Ids of the ordinary vocabulary (below the special tokens of the full-size folder; any id of a
// smaller test folder).
std::vector<murmly::TokenId> promptIds(std::size_t count, std::size_t vocabulary) {
  std::uint32_t x = 0x9e3779b9u;
  std::vector<murmly::TokenId> ids;
  for (std::size_t i = 0; i < count; ++i) {
    x = x * 1664525u + 1013904223u;
    ids.push_back(static_cast<murmly::TokenId>(x % std::min<std::size_t>(150000, vocabulary)));
  }
  return ids;
}

void perfControl(const std::string& fifo, const char* command) {
  if (fifo.empty()) return;
  std::ofstream(fifo) << command << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder, phase = "decode", fifo;
  bool steps = false;
  std::size_t threads = 8, context = 512, tokens = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--model") folder = value;
    else if (flag == "--threads") threads = std::stoul(value);
    else if (flag == "--phase") phase = value;
    else if (flag == "--context") context = std::stoul(value);
    else if (flag == "--tokens") tokens = std::stoul(value);
    else if (flag == "--perf-control") fifo = value;
    else if (flag == "--steps") steps = value == "on";
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (folder.empty() || (phase != "prefill" && phase != "decode") || context == 0) {
    std::fprintf(stderr, "usage: %s --model DIR [--threads N] [--phase prefill|decode] [--context N] [--tokens N]\n",
                 argv[0]);
    return 2;
  }
  const auto model = murmly::lm::TextModel::load(folder, threads);
  const auto prompt = promptIds(context, model->config().vocabSize);
  const auto prefill = [&](murmly::lm::SequenceState& state) {
    std::vector<float> logits;
    for (std::size_t begin = 0; begin < prompt.size(); begin += 512) {
      const std::size_t n = std::min<std::size_t>(512, prompt.size() - begin);
      logits = model->forward(std::span(prompt).subspan(begin, n), state);
    }
    return logits;
  };
  {
    auto warm = model->makeState();
    const murmly::TokenId few[4] = {1, 2, 3, 4};
    (void)model->forward(few, warm);
  }
  auto state = model->makeState();
  std::vector<float> logits;
  if (phase == "decode") logits = prefill(state);
  const std::size_t joinsBefore = model->forkJoins();
  murmly::lm::TextModel::StepProfile profile;
  if (steps) model->profileSteps(&profile);
  perfControl(fifo, "enable");
  const auto start = std::chrono::steady_clock::now();
  std::size_t fed = 0;
  if (phase == "prefill") {
    for (std::size_t round = 0; round < tokens; ++round) {
      state = model->makeState();
      (void)prefill(state);
      fed += context;
    }
  } else {
    murmly::TokenId next = model->greedyToken(logits);
    for (std::size_t step = 0; step < tokens; ++step) {
      const murmly::TokenId input[1] = {next};
      next = model->forwardGreedy(input, state, logits);
      ++fed;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  perfControl(fifo, "disable");
  model->profileSteps(nullptr);
  std::printf("%s after %zu tokens, %zu threads, kernels %s: %.1f tokens/s, %.1f fork-joins per token\n",
              phase.c_str(), context, model->threadCount(), model->kernels().name, static_cast<double>(fed) / seconds,
              static_cast<double>(model->forkJoins() - joinsBefore) / static_cast<double>(fed));
  if (steps && profile.passes > 0) {
    const double perPass = 1e6 / static_cast<double>(profile.passes);
    std::vector<std::pair<std::string, murmly::lm::TextModel::StepProfile::Entry>> rows(profile.steps.begin(),
                                                                                      profile.steps.end());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.span > b.second.span; });
    std::printf("µs per pass (%zu passes)           steps     span     work     wait   serial\n", profile.passes);
    double total = profile.plan;
    std::printf("  %-30s %7s %8.1f\n", "making the list of steps", "", profile.plan * perPass);
    for (const auto& [name, e] : rows) {
      total += e.span;
      std::printf("  %-30s %7.1f %8.1f %8.1f %8.1f %8.1f\n", name.c_str(),
                  static_cast<double>(e.count) / static_cast<double>(profile.passes), e.span * perPass,
                  e.work * perPass, e.wait * perPass, e.serial * perPass);
    }
    std::printf("  %-30s %7s %8.1f\n", "total", "", total * perPass);
  }
  return 0;
}
