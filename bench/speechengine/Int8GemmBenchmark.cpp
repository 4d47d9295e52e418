// Speed of the integer matrix product alone, on the speech encoder's shapes, as a share of the
// machine's int8 peak measured in the same run (bench/peaks). Each measurement is the whole
// QuantizedLinear::apply() call (quantisation, task split, joins) on a pool made as the encoder
// makes its own; calls go round several copies of the weight, together larger than the L3 cache,
// so that each call finds its weights in memory as an encoder's layers do.
//
//   murmly_int8gemm_bench [--threads 8] [--rows 63,375] [--format int8|int4] [--seconds 0.5]
//       [--shapes 1024x4096,4096x1024,1024x1024,1024x2048,1024x3072] (in × out; the encoder's)
//       [--copies N] (default: enough for 64 MiB of weights) [--kernel yes]
//
//   flock /tmp/murmly-bench.lock taskset -c 7-14 build/release/bench/speechengine/murmly_int8gemm_bench
//
// Prints one JSON line per measurement, the median and the best call, the median's share of the
// peak; "kernel" lines (--kernel yes) time the kernel set's product alone on rows already quantised,
// each thread its own share of the strips, on one copy of the weights (kept in cache):
//   {"kind": "peak", "isa": "int8_vnni512", "threads": 8, "gops": 5400.0}
//   {"kind": "apply", "format": "int8", "rows": 375, "in": 1024, "out": 4096, "threads": 8,
//    "median_us": 700.1, "best_us": 650.2, "gops": 4493.2, "share_of_peak": 0.83}
// Operations count a multiply and an add each (2·rows·in·out).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Peaks.h"
#include "platform/compute/ThreadPool.h"
#include "platform/speechengine/Encoder.h"
#include "platform/speechengine/Int8Gemm.h"
#include "platform/speechengine/QuantizedLinear.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace gemm = murmly::kernels::int8gemm;

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

std::vector<std::size_t> sizes(const std::string& text) {
  std::vector<std::size_t> values;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) values.push_back(std::stoul(item));
  return values;
}

struct Timing {
  double median = 0, best = 0;
};

// Runs body(call) repeatedly for about `seconds` (after a warm-up round of `warmUp` calls); the
// median and the best call in µs.
template <typename Body>
Timing timeCalls(double seconds, std::size_t warmUp, Body&& body) {
  std::size_t call = 0;
  for (; call < warmUp; ++call) body(call);
  std::vector<double> times;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end || times.size() < 5) {
    const auto start = Clock::now();
    body(call++);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.front()};
}

struct Shape {
  std::size_t in, out;
};

// The weight of one shape in the stored form the model files hold, with its scales.
struct StoredWeight {
  std::vector<std::int8_t> int8;
  std::vector<std::uint8_t> nibbles;
  std::vector<float> scales;
  murmly::LinearWeightView view;
};

StoredWeight randomWeight(const Shape& shape, bool int4, std::mt19937& generator) {
  constexpr std::size_t kGroup = 32;
  StoredWeight w;
  w.view.out = shape.out;
  w.view.in = shape.in;
  std::uniform_int_distribution<int> weight(int4 ? -8 : -127, int4 ? 7 : 127);
  if (!int4) {
    w.int8.resize(shape.out * shape.in);
    for (auto& v : w.int8) v = static_cast<std::int8_t>(weight(generator));
    w.scales.assign(shape.out, 1e-3f);
    w.view.format = murmly::WeightFormat::Int8;
    w.view.data = w.int8.data();
  } else {
    w.nibbles.resize(shape.out * shape.in / 2);
    for (auto& b : w.nibbles) b = static_cast<std::uint8_t>((weight(generator) & 15) | (weight(generator) & 15) << 4);
    w.scales.assign(shape.out * shape.in / kGroup, 1e-2f);
    w.view.format = murmly::WeightFormat::Int4;
    w.view.data = w.nibbles.data();
    w.view.groupSize = kGroup;
  }
  w.view.scales = w.scales.data();
  return w;
}

// The kernel set's product alone over quantised rows, blocks of 4 strips as the tasks take them,
// each thread its own share of the strips: what the register tiles reach without quantisation,
// task overhead or joins.
Timing kernelAlone(const Shape& shape, std::size_t rows, murmly::ThreadPool& pool, double seconds) {
  const std::size_t strips = shape.out / gemm::kStripColumns, quads = gemm::quadsFor(shape.in);
  const std::size_t lda = gemm::activationStride(shape.in);
  std::vector<std::uint8_t> a(rows * lda, 100);
  std::vector<std::int8_t> w(strips * quads * gemm::kQuadBytes, -3);
  std::vector<float> scale(std::max(rows, shape.out), 1.0f), c(rows * shape.out);
  std::vector<std::int32_t> zero(std::max(rows, shape.out), 7);
  const gemm::KernelSet& set = gemm::activeKernels();
  const std::size_t workers = pool.size(), groups = strips / 4;
  return timeCalls(seconds, 1, [&](std::size_t) {
    pool.parallelFor(workers, [&](std::size_t t) {
      for (std::size_t group = groups * t / workers; group < groups * (t + 1) / workers; ++group) {
        gemm::Product p;
        p.a = a.data();
        p.lda = lda;
        p.rowScale = scale.data();
        p.rowZero = zero.data();
        p.rows = rows;
        p.weights = w.data() + group * 4 * quads * gemm::kQuadBytes;
        p.strips = 4;
        p.quads = quads;
        p.cols = 4 * gemm::kStripColumns;
        p.colScale = scale.data();
        p.colSum = zero.data();
        p.c = c.data() + group * 4 * gemm::kStripColumns;
        p.ldc = shape.out;
        set.product(p);
      }
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::size_t threads = std::stoul(option(argc, argv, "--threads", "8"));
    const auto rowCounts = sizes(option(argc, argv, "--rows", "63,375"));
    const std::string format = option(argc, argv, "--format", "int8");
    const double seconds = std::stod(option(argc, argv, "--seconds", "0.5"));
    const std::size_t copiesWanted = std::stoul(option(argc, argv, "--copies", "0"));
    const bool kernel = option(argc, argv, "--kernel", "no") == "yes";
    if (format != "int8" && format != "int4") throw std::invalid_argument("--format is int8 or int4");
    auto pool = murmly::Encoder::makePool(threads);
    // The best of three readings: a host that takes time away lowers a reading, never raises it.
    std::string isa;
    double peak = 0.0;
    for (int reading = 0; reading < 3; ++reading) {
      peak = std::max(peak, murmly::peaks::int8Peak(static_cast<int>(pool->size()), 0.2, isa));
    }
    std::printf("{\"kind\": \"peak\", \"isa\": \"%s\", \"threads\": %zu, \"gops\": %.1f}\n", isa.c_str(), pool->size(),
                peak);
    std::mt19937 generator(7);
    std::vector<Shape> shapes;
    std::stringstream shapeList(option(argc, argv, "--shapes", "1024x4096,4096x1024,1024x1024,1024x2048,1024x3072"));
    for (std::string item; std::getline(shapeList, item, ',');) {
      const auto x = item.find('x');
      if (x == std::string::npos) throw std::invalid_argument("--shapes takes INxOUT items, not " + item);
      shapes.push_back({std::stoul(item.substr(0, x)), std::stoul(item.substr(x + 1))});
    }
    for (const Shape& shape : shapes) {
      const StoredWeight stored = randomWeight(shape, format == "int4", generator);
      const std::size_t bytes = shape.in * shape.out / (format == "int4" ? 2 : 1);
      const std::size_t copies = copiesWanted > 0 ? copiesWanted : std::max<std::size_t>(1, (64u << 20) / bytes + 1);
      std::vector<std::unique_ptr<murmly::QuantizedLinear>> linears;
      for (std::size_t i = 0; i < copies; ++i) linears.push_back(std::make_unique<murmly::QuantizedLinear>(stored.view));
      for (const std::size_t rows : rowCounts) {
        std::normal_distribution<float> value(0.0f, 1.0f);
        std::vector<float> x(rows * shape.in), y(rows * shape.out);
        for (auto& v : x) v = value(generator);
        const double ops = 2.0 * static_cast<double>(rows) * static_cast<double>(shape.in) * static_cast<double>(shape.out);
        const Timing t = timeCalls(seconds, copies, [&](std::size_t call) {
          linears[call % copies]->apply(x.data(), rows, shape.in, y.data(), shape.out, 1.0f, 0.0f, pool.get());
        });
        const double gops = ops / t.median / 1e3;
        std::printf(
            "{\"kind\": \"apply\", \"format\": \"%s\", \"rows\": %zu, \"in\": %zu, \"out\": %zu, \"threads\": %zu, "
            "\"median_us\": %.1f, \"best_us\": %.1f, \"gops\": %.1f, \"share_of_peak\": %.3f}\n",
            format.c_str(), rows, shape.in, shape.out, pool->size(), t.median, t.best, gops,
            peak > 0 ? gops / peak : 0.0);
        std::fflush(stdout);
        if (kernel && format == "int8") {
          const Timing k = kernelAlone(shape, rows, *pool, seconds);
          const double kernelGops = ops / k.median / 1e3;
          std::printf(
              "{\"kind\": \"kernel\", \"set\": \"%s\", \"rows\": %zu, \"in\": %zu, \"out\": %zu, \"threads\": %zu, "
              "\"median_us\": %.1f, \"best_us\": %.1f, \"gops\": %.1f, \"share_of_peak\": %.3f}\n",
              gemm::activeKernels().name, rows, shape.in, shape.out, pool->size(), k.median, k.best, kernelGops,
              peak > 0 ? kernelGops / peak : 0.0);
          std::fflush(stdout);
        }
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "murmly_int8gemm_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
