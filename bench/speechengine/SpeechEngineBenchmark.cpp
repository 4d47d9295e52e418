// Speed of the CPU speech engine on a full-size model folder (random weights are as fast as real
// ones). Prints "key value" lines that compare.sh gathers into its table.
//
//   murmly_speechengine_bench sgemm [--threads N]
//   murmly_speechengine_bench attention [--threads 1,8] [--frames 63,375] [--block 32|16] [--layers 24] [--heads 8]
//       [--head-dim 128] [--scale 0.088] [--seconds 0.3]
//   murmly_speechengine_bench engine --model DIR --variant int8|int4|float [--threads N] [--seconds 5,30,120]
//       [--repeat R] [--encoder-only yes] [--kernels best|sgemm] [--audio-dir DIR]
//
// --audio-dir times the float32 files DIR/audio_<s>s.f32 (what bench/peers/export_onnx.py writes,
// the signal the peers time) instead of the built-in synthetic audio.
#include <cblas.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/speechengine/DecoderState.h"
#include "platform/speechengine/Encoder.h"
#include "platform/speechengine/Kernels.h"
#include "platform/speechengine/ModelSet.h"
#include "platform/speechengine/RecognizerManager.h"
#include "platform/compute/ThreadPool.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

// Peak resident set of this process so far, in MiB.
double peakResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Noise shaped a little like speech (a few moving tones plus noise), deterministic.
std::vector<float> syntheticAudio(double seconds) {
  const std::size_t n = static_cast<std::size_t>(seconds * 16000);
  std::vector<float> samples(n);
  std::mt19937 generator(42);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
    const double tone =
        0.1 * std::sin(2 * M_PI * (220.0 + 80.0 * std::sin(t)) * t) + 0.05 * std::sin(2 * M_PI * 1250.0 * t);
    samples[i] = static_cast<float>(envelope * tone) + noise(generator);
  }
  return samples;
}

// DIR/audio_<seconds>s.f32: raw little-endian float32 samples at 16 kHz.
std::vector<float> audioFile(const std::string& folder, double seconds) {
  char name[64];
  std::snprintf(name, sizeof name, "/audio_%gs.f32", seconds);
  std::ifstream in(folder + name, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + folder + name);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// Multiply-adds ×2 of one encoder pass over `melFrames` valid mel frames.
double encoderFlops(const murmly::EncoderConfig& c, std::size_t melFrames) {
  auto half = [](double length) { return std::floor((length - 1) / 2) + 1; };
  const double t1 = half(static_cast<double>(melFrames)), t2 = half(t1), t3 = half(t2);
  const double f1 = half(static_cast<double>(c.nMels)), f2 = half(f1), f3 = half(f2);
  const double ch = static_cast<double>(c.subsamplingConvChannels), d = static_cast<double>(c.dModel);
  const double ff = static_cast<double>(c.ffDim), k = static_cast<double>(c.convKernelSize);
  const double sub = 2 * ch * 9 * t1 * f1 + 2 * ch * 9 * t2 * f2 + 2 * ch * ch * t2 * f2 + 2 * ch * 9 * t3 * f3 +
                     2 * ch * ch * t3 * f3 + 2 * t3 * ch * f3 * d;
  const double t = t3;
  const double layer = 2 * (2 * t * d * ff * 2)             // two feed-forwards
                       + 4 * 2 * t * d * d                  // q, k, v, out
                       + 2 * (2 * t - 1) * d * d            // positional projection
                       + 3 * 2 * t * t * d                  // content and position scores, weighted sum
                       + 2 * t * d * 2 * d + 2 * t * d * d  // pointwise convolutions
                       + 2 * t * d * k;                     // depthwise
  return sub + static_cast<double>(c.nLayers) * layer;
}

int runSgemm(int argc, char** argv) {
  const int threads =
      std::stoi(option(argc, argv, "--threads", std::to_string(murmly::ThreadPool::defaultThreadCount())));
  const int n = 4096;
  std::vector<float> a(static_cast<std::size_t>(n) * n, 0.5f), b(a.size(), 0.25f), c(a.size());
  openblas_set_num_threads(threads);
  double best = 0;
  for (int round = 0; round < 4; ++round) {
    const auto start = Clock::now();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
    best = std::max(best, 2.0 * n * n * n / secondsSince(start) / 1e9);
  }
  std::printf("sgemm_threads %d\nsgemm_gflops %.1f\n", threads, best);
  // The same peak as the engine runs it: one single-threaded SGEMM per pool thread.
  murmly::kernels::useSingleThreadedBlas();
  openblas_set_num_threads(1);
  murmly::ThreadPool pool(static_cast<std::size_t>(threads));
  const int m = 384, k = 1024, cols = 1024;  // one 30 s layer's shape
  std::vector<std::vector<float>> outs(pool.size(), std::vector<float>(static_cast<std::size_t>(m) * cols));
  std::vector<float> x(static_cast<std::size_t>(m) * k, 0.5f), w(static_cast<std::size_t>(cols) * k, 0.25f);
  best = 0;
  for (int round = 0; round < 4; ++round) {
    const auto start = Clock::now();
    pool.parallelFor(pool.size() * 8, [&](std::size_t i) {
      murmly::kernels::gemmTransB(m, cols, k, 1.0f, x.data(), k, w.data(), k, 0.0f, outs[i % outs.size()].data(), cols);
    });
    best = std::max(best, 2.0 * m * k * cols * pool.size() * 8 / secondsSince(start) / 1e9);
  }
  std::printf("sgemm_pool_gflops %.1f\n", best);
  return 0;
}

int runEngine(int argc, char** argv) {
  const std::string folder = option(argc, argv, "--model", "");
  const std::string variantName = option(argc, argv, "--variant", "int8");
  const std::size_t threads =
      std::stoul(option(argc, argv, "--threads", std::to_string(murmly::ThreadPool::defaultThreadCount())));
  const int repeat = std::stoi(option(argc, argv, "--repeat", "3"));
  std::vector<double> lengths;
  std::stringstream list(option(argc, argv, "--seconds", "5,30,120"));
  for (std::string item; std::getline(list, item, ',');) lengths.push_back(std::stod(item));
  const auto variant = variantName == "int4"    ? murmly::EncoderVariant::compactInt4
                       : variantName == "float" ? murmly::EncoderVariant::float32
                                                : murmly::EncoderVariant::balancedInt8;

  if (option(argc, argv, "--kernels", "best") == "sgemm") murmly::kernels::selectIsa(murmly::kernels::Isa::Avx2);
  auto pool = murmly::Encoder::makePool(threads);
  const auto loadStart = Clock::now();
  auto models = murmly::ModelSet::load(folder, variant, [&](const auto& config, const auto& weights) {
    return std::make_unique<murmly::Encoder>(config, weights, pool);
  });
  std::printf("variant %s\nthreads %zu\nload_s %.3f\n", variantName.c_str(), threads, secondsSince(loadStart));

  murmly::RecognizerManager manager;
  manager.initialize(models);
  const bool encoderOnly = option(argc, argv, "--encoder-only", "no") == "yes";
  const std::string audioDir = option(argc, argv, "--audio-dir", "");
  auto audioOf = [&](double seconds) { return audioDir.empty() ? syntheticAudio(seconds) : audioFile(audioDir, seconds); };
  for (const double seconds : lengths) {
    if (encoderOnly) {
      const auto mel = models->frontend().compute(audioOf(seconds));
      for (int round = 0; round < repeat; ++round) {
        const std::size_t joins = pool->forkJoins();
        const auto start = Clock::now();
        models->encoder().encode(mel.values, mel.validFrames);
        std::printf("encoder_%gs_s %.3f\n", seconds, secondsSince(start));
        if (round == 0) std::printf("encoder_%gs_fork_joins %zu\n", seconds, pool->forkJoins() - joins);
      }
      continue;
    }
    const auto audio = audioOf(seconds);
    double best = 1e30;
    std::size_t tokens = 0;
    std::string runs;
    for (int round = 0; round < repeat + 1; ++round) {  // the first round warms the caches
      murmly::DecoderState state;
      const auto start = Clock::now();
      const auto result = manager.transcribe(audio, state);
      const double elapsed = secondsSince(start);
      if (round > 0) {
        best = std::min(best, elapsed);
        runs += (runs.empty() ? "" : ",") + std::to_string(elapsed);
      }
      tokens = result.tokens.size();
    }
    std::printf("rtf_%gs %.4f\ntranscribe_%gs_s %.4f\ntranscribe_%gs_runs %s\ntokens_%gs %zu\n", seconds,
                best / seconds, seconds, best, seconds, runs.c_str(), seconds, tokens);
    if (seconds <= 30) {
      // The encoder alone on the same input, for its share and its GFLOP/s.
      const auto mel = models->frontend().compute(audio);
      double encodeBest = 1e30;
      for (int round = 0; round < repeat; ++round) {
        const auto start = Clock::now();
        const auto encoded = models->encoder().encode(mel.values, mel.validFrames);
        encodeBest = std::min(encodeBest, secondsSince(start));
      }
      const double ops = encoderFlops(models->encoderConfig(), mel.validFrames);
      std::printf("encoder_%gs_s %.4f\nencoder_%gs_gflops %.1f\nencoder_%gs_ops %.0f\n", seconds, encodeBest, seconds,
                  ops / encodeBest / 1e9, seconds, ops);
    }
  }
  std::printf("peak_rss_mib %.0f\n", peakResidentMiB());
  return 0;
}


std::vector<std::size_t> numbers(const std::string& text) {
  std::vector<std::size_t> values;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) values.push_back(std::stoul(item));
  return values;
}

std::vector<float> randomValues(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> values(n);
  for (float& v : values) v = normal(generator);
  return values;
}

// The attention kernel alone (kernels::relativeAttention): every head and block of query rows of
// a layer on a pool made as the encoder makes its own, with random queries, keys and values and a
// positional table prepared for 30 s as the encoder keeps it, each of --layers layers its own (so
// that, as in the encoder, a layer's inputs are not left in the caches by the one before).
// Operations count a multiply and an add each: content, position and value products,
// 2·heads·frames·3·frames·headDim. --scores bf16 times kernels::relativeAttentionBf16 on the same
// values rounded into its words.
int runAttention(int argc, char** argv) {
  const std::size_t heads = std::stoul(option(argc, argv, "--heads", "8"));
  const std::size_t dk = std::stoul(option(argc, argv, "--head-dim", "128"));
  const double seconds = std::stod(option(argc, argv, "--seconds", "0.3"));
  const bool bf16 = option(argc, argv, "--scores", "float") == "bf16";
  if (!murmly::kernels::hasRelativeAttention(dk) || (bf16 && !murmly::kernels::hasBf16Attention(dk))) {
    std::fprintf(stderr, "murmly_speechengine_bench: no attention kernel for head width %zu here\n", dk);
    return 1;
  }
  const std::size_t d = heads * dk, prepared = 375, stride = 2 * prepared - 1;
  const std::size_t layers = std::stoul(option(argc, argv, "--layers", "24"));
  const float scale = std::stof(option(argc, argv, "--scale", "0.088"));
  const auto bias = randomValues(2 * d, 4);
  std::vector<std::vector<float>> tables;
  for (std::size_t i = 0; i < layers; ++i) {
    tables.push_back(randomValues(d * stride, 3 + static_cast<unsigned>(i)));
    if (bf16) {
      std::vector<float> words(d / 2 * stride);
      murmly::kernels::packBf16Pairs(tables.back().data(), d, stride, stride, words.data(), stride);
      tables.back() = std::move(words);
    }
  }
  for (const std::size_t threads : numbers(option(argc, argv, "--threads", "1,8"))) {
    const auto pool = murmly::Encoder::makePool(threads);
    for (const std::size_t frames : numbers(option(argc, argv, "--frames", "63,375"))) {
      // Rows of keys and values one cache line longer than d_model, as the encoder keeps them.
      const std::size_t ld = murmly::kernels::attentionRowStride(d);
      std::vector<std::vector<float>> q, k, v;
      const std::size_t ldk = bf16 ? murmly::kernels::attentionKeyWordStride(d) : ld;
      for (std::size_t i = 0; i < layers; ++i) {
        q.push_back(randomValues(frames * d, 100 + static_cast<unsigned>(i)));
        k.push_back(randomValues(frames * ld, 200 + static_cast<unsigned>(i)));
        v.push_back(randomValues(frames * ld, 300 + static_cast<unsigned>(i)));
        if (bf16) {
          std::vector<float> keyWords(frames * ldk), valueWords((frames + 1) / 2 * ld);
          murmly::kernels::packBf16Rows(k.back().data(), frames, d, ld, keyWords.data(), ldk);
          murmly::kernels::packBf16Pairs(v.back().data(), frames, d, ld, valueWords.data(), ld);
          k.back() = std::move(keyWords);
          v.back() = std::move(valueWords);
        }
      }
      std::vector<float> context(frames * d);
      std::size_t layer = 0;
      const std::size_t rows = std::stoul(option(argc, argv, "--block", "32"));
      const std::size_t blocks = (frames + rows - 1) / rows;
      auto attend = [&] {
        layer = (layer + 1) % layers;
        pool->parallelFor(heads * blocks, [&](std::size_t task) {
          const std::size_t head = task / blocks, first = task % blocks * rows;
          murmly::kernels::RelativeAttentionBlock b;
          b.query = q[layer].data() + first * d + head * dk;
          b.ldq = d;
          b.rows = std::min(rows, frames - first);
          b.firstRow = first;
          // Key and table words hold two channels each.
          const std::size_t channel = bf16 ? head * dk / 2 : head * dk;
          b.keys = k[layer].data() + channel;
          b.values = v[layer].data() + head * dk;
          b.ldkv = ldk;
          b.ldv = ld;
          b.frames = frames;
          b.positions = tables[layer].data() + channel * stride;
          b.positionStride = stride;
          b.positionCentre = prepared - 1;
          b.biasU = bias.data() + head * dk;
          b.biasV = bias.data() + d + head * dk;
          b.headDim = dk;
          b.scale = scale;
          b.context = context.data() + first * d + head * dk;
          b.ldc = d;
          thread_local std::vector<float> scratch;
          scratch.resize(murmly::kernels::relativeAttentionScratch(dk, frames));
          if (bf16) {
            murmly::kernels::relativeAttentionBf16(b, scratch.data());
          } else {
            murmly::kernels::relativeAttention(b, scratch.data());
          }
        });
      };
      attend();
      double best = 1e30;
      const auto end = Clock::now() + std::chrono::duration<double>(seconds);
      for (int calls = 0; Clock::now() < end || calls < 5; ++calls) {
        const auto start = Clock::now();
        attend();
        best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      const double ops = 2.0 * static_cast<double>(heads * frames * 3 * frames * dk);
      std::printf(
          "{\"kind\": \"attention\", \"scores\": \"%s\", \"frames\": %zu, \"threads\": %zu, \"us\": %.1f, "
          "\"gflops\": %.1f}\n",
          bf16 ? "bf16" : "float", frames, threads, best, ops / best / 1e3);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "sgemm") return runSgemm(argc, argv);
    if (mode == "engine") return runEngine(argc, argv);
    if (mode == "attention") return runAttention(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "murmly_speechengine_bench: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "usage: murmly_speechengine_bench sgemm|engine|attention [options]\n");
  return 2;
}
