// Speed of the integer matrix product alone, on the speech encoder's shapes: the whole
// QuantizedLinear::apply() call (quantisation, task split, joins) on a pool made as the encoder
// makes its own. --threads 1 measures one core's kernel.
//
//   murmly_int8gemm_bench [--threads 8] [--rows 63,375,1500] [--format int8|int4] [--seconds 0.3]
//       [--shapes 1024x4096,4096x1024,1024x1024,1024x2048]   (in × out; the defaults are the encoder's)
//
// Read against the machine's peak measured in the same run:
//   build/release/bench/peaks/murmly_peak_bench --threads 1,8 && build/release/bench/speechengine/murmly_int8gemm_bench
// Prints one JSON line per measurement:
//   {"kind": "apply", "format": "int8", "rows": 375, "in": 1024, "out": 4096, "threads": 8, "us": 480.1, "gops": 6543.2}
// Operations count a multiply and an add each (2·rows·in·out).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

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

// Runs body repeatedly for about `seconds` (after one warm-up call); returns the best time in µs.
template <typename Body>
double bestMicroseconds(double seconds, Body&& body) {
  body();
  double best = 1e30;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  int calls = 0;
  while (Clock::now() < end || calls < 5) {
    const auto start = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    ++calls;
  }
  return best;
}

struct Shape {
  std::size_t in, out;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::size_t threads = std::stoul(option(argc, argv, "--threads", "8"));
    const auto rowCounts = sizes(option(argc, argv, "--rows", "63,375,1500"));
    const std::string format = option(argc, argv, "--format", "int8");
    const double seconds = std::stod(option(argc, argv, "--seconds", "0.3"));
    if (format != "int8" && format != "int4") throw std::invalid_argument("--format is int8 or int4");
    auto pool = murmly::Encoder::makePool(threads);
    std::mt19937 generator(7);
    // The encoder's products: feed-forward in and out, the attention projections, the first
    // pointwise convolution.
    std::vector<Shape> shapes;
    std::stringstream shapeList(option(argc, argv, "--shapes", "1024x4096,4096x1024,1024x1024,1024x2048"));
    for (std::string item; std::getline(shapeList, item, ',');) {
      const auto x = item.find('x');
      if (x == std::string::npos) throw std::invalid_argument("--shapes takes INxOUT items, not " + item);
      shapes.push_back({std::stoul(item.substr(0, x)), std::stoul(item.substr(x + 1))});
    }
    for (const Shape shape : shapes) {
      const std::size_t in = shape.in, out = shape.out, group = 32;
      std::uniform_int_distribution<int> weight(format == "int8" ? -127 : -8, format == "int8" ? 127 : 7);
      std::vector<std::int8_t> int8;
      std::vector<std::uint8_t> nibbles;
      murmly::LinearWeightView view;
      view.out = out;
      view.in = in;
      std::vector<float> scales;
      if (format == "int8") {
        int8.resize(out * in);
        for (auto& w : int8) w = static_cast<std::int8_t>(weight(generator));
        scales.assign(out, 1e-3f);
        view.format = murmly::WeightFormat::Int8;
        view.data = int8.data();
      } else {
        nibbles.resize(out * in / 2);
        for (auto& b : nibbles) b = static_cast<std::uint8_t>((weight(generator) & 15) | (weight(generator) & 15) << 4);
        scales.assign(out * in / group, 1e-2f);
        view.format = murmly::WeightFormat::Int4;
        view.data = nibbles.data();
        view.groupSize = group;
      }
      view.scales = scales.data();
      const murmly::QuantizedLinear linear(view);
      for (const std::size_t rows : rowCounts) {
        std::normal_distribution<float> value(0.0f, 1.0f);
        std::vector<float> x(rows * in), y(rows * out);
        for (auto& v : x) v = value(generator);
        const double ops = 2.0 * static_cast<double>(rows) * static_cast<double>(in) * static_cast<double>(out);
        const double us = bestMicroseconds(seconds, [&] {
          linear.apply(x.data(), rows, in, y.data(), out, 1.0f, 0.0f, pool.get());
        });
        std::printf(
            "{\"kind\": \"apply\", \"format\": \"%s\", \"rows\": %zu, \"in\": %zu, \"out\": %zu, \"threads\": %zu, "
            "\"us\": %.1f, \"gops\": %.1f}\n",
            format.c_str(), rows, in, out, pool->size(), us, ops / us / 1e3);
        std::fflush(stdout);
      }
      if (threads == 1) {
        // The kernel set's product alone over quantised rows, blocks of 4 strips as the tasks
        // take them: what the register tiles reach without quantisation or task overhead.
        const std::size_t rows = rowCounts.back(), strips = out / gemm::kStripColumns, quads = gemm::quadsFor(in);
        const std::size_t lda = gemm::activationStride(in);
        std::vector<std::uint8_t> a(rows * lda, 100);
        std::vector<std::int8_t> w(strips * quads * gemm::kQuadBytes, -3);
        std::vector<float> scale(std::max(rows, out), 1.0f), c(rows * out);
        std::vector<std::int32_t> zero(std::max(rows, out), 7);
        const gemm::KernelSet& set = gemm::activeKernels();
        const double us = bestMicroseconds(seconds, [&] {
          for (std::size_t strip = 0; strip < strips; strip += 4) {
            gemm::Product p;
            p.a = a.data();
            p.lda = lda;
            p.rowScale = scale.data();
            p.rowZero = zero.data();
            p.rows = rows;
            p.weights = w.data() + strip * quads * gemm::kQuadBytes;
            p.strips = std::min<std::size_t>(4, strips - strip);
            p.quads = quads;
            p.cols = p.strips * gemm::kStripColumns;
            p.colScale = scale.data();
            p.colSum = zero.data();
            p.c = c.data() + strip * gemm::kStripColumns;
            p.ldc = out;
            set.product(p);
          }
        });
        const double ops = 2.0 * static_cast<double>(rows) * static_cast<double>(in) * static_cast<double>(out);
        std::printf(
            "{\"kind\": \"kernel\", \"set\": \"%s\", \"rows\": %zu, \"in\": %zu, \"out\": %zu, \"us\": %.1f, "
            "\"gops\": %.1f}\n",
            set.name, rows, in, out, us, ops / us / 1e3);
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "murmly_int8gemm_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
