// Prefill and decode speed of the language-model runtime on a full-size folder, against the
// memory bandwidth measured in the same run.
//
//   murmly_lm_bench --model DIR [--threads 8] [--prompt 300] [--answer 85] [--rounds 3]
//                   [--slice 4]
//
// A typical edit: the English instructions (about 200 tokens), a 60-word dictation (about 80)
// and the template's markers make a prompt of about 300 tokens; the answer is about as long as
// the dictation. Random weights never end their answer, so the answer length is fixed here.
//
// Two figures for decode against the bandwidth limit, the second the one to quote:
// - per round: a whole answer's decode rate against the bandwidth read just before and after it
//   (about 1.5 s apart; the host's bandwidth moves within that);
// - per slice: the answer decoded in slices of --slice tokens (about 60 ms), each between two
//   short bandwidth readings (the best of five passes over 256 MB, about 15 ms), so that a slice and its readings
//   see the same host; the ratio is taken per slice and its median reported. Time the host took
//   from this process's processors (steal, per processor in /proc/stat) is recorded per slice,
//   and slices with any are left out of the median.

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/compute/ThreadPool.h"
#include "platform/lm/TextGenerator.h"
#include "platform/lm/TextModel.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Seconds of CPU time the host took away from the processors this process may run on (the 8th
// value of their /proc/stat lines, in 1/100 s).
double stealOnOurProcessors() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) CPU_ZERO(&allowed);
  std::ifstream stat("/proc/stat");
  std::string line;
  long long total = 0;
  while (std::getline(stat, line)) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    long long values[8] = {};
    fields >> cpu;
    for (auto& v : values) fields >> v;
    if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed)) total += values[7];
  }
  return static_cast<double>(total) / 100.0;
}

// Seconds of CPU time the host took away (the 8th value of /proc/stat's first line, in 1/100 s).
double stealSeconds() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  long long values[8] = {};
  stat >> cpu;
  for (auto& v : values) stat >> v;
  return static_cast<double>(values[7]) / 100.0;
}

// Read bandwidth in GB/s: the pool's threads sum disjoint parts of a buffer far larger than the
// caches (filled once), best of five timed passes. Around each round the buffer is 2 GB; beside
// each decode slice 256 MB (eight times the last-level cache), read in about 15 ms.
class BandwidthReading {
 public:
  BandwidthReading(murmly::ThreadPool& pool, std::size_t bytes)
      : pool_(pool), bytes_(bytes), buffer_(bytes / sizeof(std::uint64_t)) {
    const std::size_t count = buffer_.size();
    pool_.parallelFor(64, [&](std::size_t part) {
      for (std::size_t i = part * count / 64; i < (part + 1) * count / 64; ++i) buffer_[i] = i;
    });
  }
  double read() {
    double best = 0;
    for (int pass = 0; pass < 5; ++pass) best = std::max(best, readOnce());
    return best;
  }

 private:
  double readOnce() {
    const std::size_t count = buffer_.size();
    const auto start = Clock::now();
    pool_.parallelFor(64, [&](std::size_t part) {
      const std::size_t begin = part * count / 64, end = (part + 1) * count / 64;
      std::uint64_t a = 0, b = 0, c = 0, d = 0;
      for (std::size_t i = begin; i + 4 <= end; i += 4) {
        a += buffer_[i];
        b += buffer_[i + 1];
        c += buffer_[i + 2];
        d += buffer_[i + 3];
      }
      sums_[part] = a + b + c + d;
    });
    const double rate = static_cast<double>(bytes_) / seconds(start) / 1e9;
    volatile std::uint64_t sink = 0;
    for (auto s : sums_) sink = sink + s;
    return rate;
  }

  murmly::ThreadPool& pool_;
  std::size_t bytes_;
  std::vector<std::uint64_t> buffer_;
  std::uint64_t sums_[64] = {};
};

double readBandwidth(murmly::ThreadPool& pool) { return BandwidthReading(pool, std::size_t{2} << 30).read(); }

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The value a quarter (n = 1) or three quarters (n = 3) of the way up.
double quarter(std::vector<double> v, std::size_t n) {
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) * n / 4];
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  std::size_t threads = 8, promptTokens = 300, answerTokens = 85, rounds = 3, sliceTokens = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--model") folder = value;
    else if (flag == "--threads") threads = std::stoul(value);
    else if (flag == "--prompt") promptTokens = std::stoul(value);
    else if (flag == "--answer") answerTokens = std::stoul(value);
    else if (flag == "--rounds") rounds = std::stoul(value);
    else if (flag == "--slice") sliceTokens = std::max<std::size_t>(1, std::stoul(value));
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (folder.empty()) {
    std::fprintf(stderr, "usage: %s --model DIR [--threads N] [--prompt N] [--answer N] [--rounds N] [--slice N]\n", argv[0]);
    return 2;
  }
  auto start = Clock::now();
  const auto model = murmly::lm::TextModel::load(folder, threads);
  const double loadSeconds = seconds(start);
  murmly::ThreadPool pool(threads);
  const double bandwidth = readBandwidth(pool);
  const double bytesPerToken = static_cast<double>(model->bytesReadPerToken());
  // The decoding steps run at positions promptTokens ... promptTokens + answerTokens - 2 (the
  // first answer token comes from the prefill); what they read besides the weights, on average.
  double stateBytes = 0;
  for (std::size_t p = promptTokens; p + 1 < promptTokens + answerTokens; ++p) {
    stateBytes += static_cast<double>(model->stateBytesReadPerToken(p)) / static_cast<double>(answerTokens - 1);
  }

  std::mt19937 random(7);
  murmly::lm::GenerationRequest request;
  for (std::size_t i = 0; i < promptTokens; ++i) {
    request.prompt.push_back(static_cast<murmly::TokenId>(random() % 150000));
  }
  request.maxTokens = answerTokens;
  request.prefillStep = 512;

  std::printf("kernels %s, %zu threads, load %.2f s, read per decoded token: weights %.1f MB, recurrent state and "
              "attention cache %.1f MB (mean over the answer)\n",
              model->kernels().name, model->threadCount(), loadSeconds, bytesPerToken / 1e6, stateBytes / 1e6);
  std::printf("read bandwidth %.1f GB/s -> decode limit %.1f tokens/s (weights and state)\n", bandwidth,
              bandwidth * 1e9 / (bytesPerToken + stateBytes));
  {
    // The decode kernel alone on the output matrix (the largest), one thread and all.
    const auto& w = model->outputMatrix();
    std::vector<float> x(w.cols, 0.01f), y(w.rows);
    murmly::lm::PreparedInput in(model->integerProducts() && w.packed);
    in.assign(x.data(), 1, w.cols);
    const double matrixBytes = static_cast<double>(in.integer ? w.packed->byteSize() : w.byteSize());
    for (const std::size_t n : {std::size_t{1}, threads}) {
      murmly::ThreadPool kernelPool(n);
      double best = 0;
      for (int pass = 0; pass < 3; ++pass) {
        const auto begin = Clock::now();
        const std::size_t chunks = 16 * n;
        kernelPool.parallelFor(chunks, [&](std::size_t i) {
          // Whole 16-row groups, as the model splits its products.
          const std::size_t first = i * w.rows / chunks / 16 * 16;
          const std::size_t last = i + 1 == chunks ? w.rows : (i + 1) * w.rows / chunks / 16 * 16;
          if (in.integer) {
            model->kernels().packedMatVec(*w.packed, in.quantized, y.data(), first, last);
          } else {
            model->kernels().matVec(w, in, y.data(), first, last);
          }
        });
        best = std::max(best, matrixBytes / seconds(begin) / 1e9);
      }
      std::printf("decode kernel (%s) on the %zux%zu output matrix, %zu threads: %.1f GB/s\n",
                  in.integer ? "integer" : "float", w.rows, w.cols, n, best);
    }
  }
  // On a shared host the memory bandwidth moves with the neighbours' load from one second to the
  // next, so each round is held against the bandwidth measured around it (the higher of the
  // readings just before and just after, which is the stricter limit).
  // "of limit": the bytes a decoded token reads (weights and state) over the bandwidth;
  // "weights only": the weights alone (the state left out, as earlier runs counted).
  std::printf("round  prefill tok/s  decode tok/s  bandwidth GB/s  of limit  weights only  edit s  steal s\n");
  std::vector<double> prefill, decode, edit, ratios, weightRatios;
  for (std::size_t round = 0; round < rounds; ++round) {
    const double bandwidthBefore = readBandwidth(pool);
    const double stealBefore = stealSeconds();
    const auto outcome = murmly::lm::generateGreedy(*model, request);
    const double steal = stealSeconds() - stealBefore;
    const double roundBandwidth = std::max(bandwidthBefore, readBandwidth(pool));
    const double prefillRate = static_cast<double>(promptTokens) / outcome.prefillSeconds;
    // The first generated token comes from the prefill's logits; the rest each need a step.
    const double decodeRate = static_cast<double>(outcome.tokens.size() - 1) / outcome.decodeSeconds;
    const double ratio = decodeRate * (bytesPerToken + stateBytes) / (roundBandwidth * 1e9);
    const double weightRatio = decodeRate * bytesPerToken / (roundBandwidth * 1e9);
    std::printf("%5zu  %13.1f  %12.1f  %14.1f  %7.0f%%  %11.0f%%  %6.2f  %7.2f\n", round + 1, prefillRate, decodeRate,
                roundBandwidth, 100 * ratio, 100 * weightRatio, outcome.prefillSeconds + outcome.decodeSeconds, steal);
    prefill.push_back(prefillRate);
    decode.push_back(decodeRate);
    edit.push_back(outcome.prefillSeconds + outcome.decodeSeconds);
    ratios.push_back(ratio);
    weightRatios.push_back(weightRatio);
  }
  std::sort(prefill.begin(), prefill.end());
  std::sort(decode.begin(), decode.end());
  std::sort(edit.begin(), edit.end());
  std::sort(ratios.begin(), ratios.end());
  std::sort(weightRatios.begin(), weightRatios.end());
  const auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
  // An edit after the first: the instructions' state (the first ~215 tokens) comes from the
  // container's cache, so only the dictation's turn is prefilled.
  murmly::lm::PrefixCache cache;
  request.sharedPrefix = std::min<std::size_t>(215, promptTokens - 1);
  (void)murmly::lm::generateGreedy(*model, request, {}, {}, &cache);
  std::vector<double> cachedEdit;
  for (std::size_t round = 0; round < rounds; ++round) {
    const auto outcome = murmly::lm::generateGreedy(*model, request, {}, {}, &cache);
    cachedEdit.push_back(outcome.prefillSeconds + outcome.decodeSeconds);
  }
  std::sort(cachedEdit.begin(), cachedEdit.end());
  std::printf("typical edit with the instructions cached (%zu of %zu prompt tokens): median %.2f s\n",
              request.sharedPrefix, promptTokens, cachedEdit[cachedEdit.size() / 2]);
  // The slices: each round prefills the prompt, then decodes the answer slice by slice, a
  // bandwidth reading before the first slice and after each.
  std::vector<double> sliceRatios, allSliceRatios, sliceRates, sliceBandwidths;
  std::size_t stolen = 0;
  {
    BandwidthReading reading(pool, std::size_t{256} << 20);
    for (std::size_t round = 0; round < rounds; ++round) {
      auto state = model->makeState();
      std::vector<float> logits;
      murmly::TokenId next = 0;
      for (std::size_t begin = 0; begin < promptTokens; begin += request.prefillStep) {
        const std::size_t n = std::min(request.prefillStep, promptTokens - begin);
        next = model->forwardGreedy(std::span(request.prompt).subspan(begin, n), state, logits);
      }
      double steal = stealOnOurProcessors();
      double before = reading.read();
      for (std::size_t done = 1; done < answerTokens;) {
        const std::size_t n = std::min(sliceTokens, answerTokens - done);
        double bytes = 0;
        const auto sliceStart = Clock::now();
        for (std::size_t i = 0; i < n; ++i) {
          bytes += bytesPerToken + static_cast<double>(model->stateBytesReadPerToken(state.position));
          const murmly::TokenId input[1] = {next};
          next = model->forwardGreedy(input, state, logits);
        }
        const double rate = bytes / seconds(sliceStart) / 1e9;
        const double after = reading.read();
        const double stealAfter = stealOnOurProcessors();
        const double ratio = rate / std::max(before, after);
        allSliceRatios.push_back(ratio);
        if (stealAfter > steal) {
          ++stolen;
        } else {
          sliceRatios.push_back(ratio);
          sliceRates.push_back(static_cast<double>(n) * 1e9 * rate / bytes);
          sliceBandwidths.push_back(std::max(before, after));
        }
        steal = stealAfter;
        before = after;
        done += n;
      }
    }
  }
  std::printf("slices of %zu decoded tokens, each between two bandwidth readings: %zu, %zu left out for steal\n",
              sliceTokens, allSliceRatios.size(), stolen);
  if (!sliceRatios.empty()) {
    std::printf("slices without steal: decode %.1f tok/s, bandwidth %.1f GB/s, of the limit %.0f%% median (quartiles "
                "%.0f%% .. %.0f%%; all slices %.0f%%)\n",
                medianOf(sliceRates), medianOf(sliceBandwidths), 100 * medianOf(sliceRatios),
                100 * quarter(sliceRatios, 1), 100 * quarter(sliceRatios, 3), 100 * medianOf(allSliceRatios));
  }
  std::printf(
      "median: prefill %.1f tok/s, decode %.1f tok/s (%.0f%% of the bandwidth limit, %.0f%% counting the weights "
      "only; each round against its own bandwidth), typical edit %.2f s\n",
      median(prefill), median(decode), 100 * median(ratios), 100 * median(weightRatios), median(edit));
  return 0;
}
