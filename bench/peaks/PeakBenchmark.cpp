// The machine's arithmetic peaks, for reading the speech engine's speed as a share of what the
// processor can do: fp32 fused multiply-add and the int8 dot products a quantised matrix product
// is built from (AVX-512 VNNI `vpdpbusd`, and AVX2 `vpmaddubsw` + `vpmaddwd` where VNNI is absent).
// Each thread runs independent chains of the one instruction kind on registers only, so the
// figure is the issue rate of the arithmetic units, not of memory.
//
//   murmly_peak_bench [--threads 1,8,all] [--seconds 0.3]
//
// Prints one JSON line per (kind, thread count):
//   {"kind": "peak", "isa": "int8_vnni512", "threads": 8, "gops": 3712.4, "per_thread_gops": 464.1}
// Operations are counted as a multiply and an add each: one 512-bit vpdpbusd is 64 products
// summed into 16 lanes, 128 operations; one 512-bit FMA is 32 floating-point operations.
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Peaks.h"

namespace {

using namespace murmly::peaks;

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const double seconds = std::stod(option(argc, argv, "--seconds", "0.3"));
    std::vector<int> counts;
    std::stringstream list(option(argc, argv, "--threads", "1,8,all"));
    for (std::string item; std::getline(list, item, ',');) {
      const int n = item == "all" ? availableThreads() : std::stoi(item);
      if (n < 1) throw std::invalid_argument("thread counts must be at least 1");
      bool seen = false;
      for (const int c : counts) seen = seen || c == n;
      if (!seen) counts.push_back(n);
    }
    const auto peaks = peaksOfThisMachine();
    if (peaks.empty()) {
      std::fprintf(stderr, "murmly_peak_bench: this processor has neither AVX2 nor AVX-512\n");
      return 1;
    }
    for (const int threads : counts) {
      for (const auto& peak : peaks) {
        measure(peak, threads, seconds / 4);  // wakes the cores and settles their clocks
        const double ops = measure(peak, threads, seconds);
        std::printf(
            "{\"kind\": \"peak\", \"isa\": \"%s\", \"threads\": %d, \"gops\": %.1f, \"per_thread_gops\": %.1f}\n",
            peak.isa, threads, ops / 1e9, ops / 1e9 / threads);
        std::fflush(stdout);
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "murmly_peak_bench: %s\n", error.what());
    return 2;
  }
  return 0;
}
