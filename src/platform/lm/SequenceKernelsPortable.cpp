// The portable sequence kernels: plain C++ built with -ffp-contract=off, the reference every
// other set is held to bit for bit.

#include <algorithm>
#include <cmath>

#include "platform/lm/SequenceKernels.h"

namespace murmly::lm {
namespace {

inline float silu(float x) { return x / (1.0f + std::exp(-x)); }
inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

void rmsNorm(const float* x, const float* weight, std::size_t n, double eps, float* out) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  const float scale = static_cast<float>(1.0 / std::sqrt(sum / static_cast<double>(n) + eps));
  for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * scale * weight[i];
}

void addRmsNorm(float* x, const float* delta, const float* weight, std::size_t n, double eps, float* out) {
  for (std::size_t i = 0; i < n; ++i) x[i] += delta[i];
  if (weight) rmsNorm(x, weight, n, eps, out);
}

void gatedRmsNorm(float* o, const float* weight, const float* gate, std::size_t n, double eps) {
  rmsNorm(o, weight, n, eps, o);
  for (std::size_t e = 0; e < n; ++e) o[e] *= silu(gate[e]);
}

void siluMul(float* gate, const float* up, std::size_t n) {
  for (std::size_t r = 0; r < n; ++r) gate[r] = silu(gate[r]) * up[r];
}

void rope(float* head, std::size_t rotary, const float* cosines, const float* sines) {
  const std::size_t half = rotary / 2;
  for (std::size_t i = 0; i < half; ++i) {
    const float x1 = head[i];
    const float x2 = head[i + half];
    head[i] = x1 * cosines[i] - x2 * sines[i];
    head[i + half] = x2 * cosines[i] + x1 * sines[i];
  }
}

// Eight running sums (a single sum would chain every addition).
float dot(const float* a, const float* b, std::size_t n) {
  float sums[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t u = 0; u < 8; ++u) sums[u] += a[i + u] * b[i + u];
  }
  for (; i < n; ++i) sums[0] += a[i] * b[i];
  return ((sums[0] + sums[4]) + (sums[1] + sums[5])) + ((sums[2] + sums[6]) + (sums[3] + sums[7]));
}

void addScaled(float* y, float w, const float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] += w * x[i];
}

void convolveSilu(const float* const* rows, const float* taps, std::size_t kernel, std::size_t width, float* out) {
  std::fill(out, out + width, 0.0f);
  for (std::size_t k = 0; k < kernel; ++k) {
    const float* row = rows[k];
    const float* w = taps + k * width;
    for (std::size_t ch = 0; ch < width; ++ch) out[ch] += w[ch] * row[ch];
  }
  for (std::size_t ch = 0; ch < width; ++ch) out[ch] = silu(out[ch]);
}

void readState(const float* S, std::size_t ld, std::size_t rows, std::size_t width, const float* k, const float* q,
               float* m, float* p) {
  std::fill(m, m + width, 0.0f);
  std::fill(p, p + width, 0.0f);
  for (std::size_t i = 0; i < rows; ++i) {
    const float* s = S + i * ld;
    const float ki = k[i], qi = q[i];
    for (std::size_t e = 0; e < width; ++e) {
      m[e] += s[e] * ki;
      p[e] += s[e] * qi;
    }
  }
}

void deltaOutput(const float* v, const float* m, const float* p, float strength, float decay, float kq,
                 std::size_t width, float* delta, float* o) {
  for (std::size_t e = 0; e < width; ++e) {
    delta[e] = strength * (v[e] - decay * m[e]);
    o[e] = decay * p[e] + kq * delta[e];
  }
}

void updateState(float* S, std::size_t ld, std::size_t rows, std::size_t width, float decay, const float* k,
                 const float* delta, const float* nextK, const float* nextQ, float* nextM, float* nextP) {
  if (!nextK) {
    for (std::size_t i = 0; i < rows; ++i) {
      float* s = S + i * ld;
      const float ki = k[i];
      for (std::size_t e = 0; e < width; ++e) s[e] = decay * s[e] + ki * delta[e];
    }
    return;
  }
  std::fill(nextM, nextM + width, 0.0f);
  std::fill(nextP, nextP + width, 0.0f);
  for (std::size_t i = 0; i < rows; ++i) {
    float* s = S + i * ld;
    const float ki = k[i], nk = nextK[i], nq = nextQ[i];
    for (std::size_t e = 0; e < width; ++e) {
      s[e] = decay * s[e] + ki * delta[e];
      nextM[e] += s[e] * nk;
      nextP[e] += s[e] * nq;
    }
  }
}

AttentionPartial attendBlock(const float* query, const float* keys, const float* values, std::size_t stride,
                             std::size_t count, std::size_t d, float scale, float* scores, float* out) {
  AttentionPartial partial;
  for (std::size_t s = 0; s < count; ++s) {
    scores[s] = dot(query, keys + s * stride, d) * scale;
    partial.best = std::max(partial.best, scores[s]);
  }
  std::fill(out, out + d, 0.0f);
  // Four weighted values per pass over the output (one store per four products).
  std::size_t s = 0;
  for (; s + 4 <= count; s += 4) {
    float p[4];
    for (std::size_t j = 0; j < 4; ++j) {
      p[j] = std::exp(scores[s + j] - partial.best);
      partial.total += p[j];
    }
    const float* v0 = values + s * stride;
    const float* v1 = v0 + stride;
    const float* v2 = v1 + stride;
    const float* v3 = v2 + stride;
    for (std::size_t i = 0; i < d; ++i) out[i] += (p[0] * v0[i] + p[1] * v1[i]) + (p[2] * v2[i] + p[3] * v3[i]);
  }
  for (; s < count; ++s) {
    const float p = std::exp(scores[s] - partial.best);
    partial.total += p;
    addScaled(out, p, values + s * stride, d);
  }
  return partial;
}

void mergePartial(AttentionPartial& running, float* out, const AttentionPartial& block, const float* blockOut,
                  std::size_t d) {
  if (running.best == -INFINITY) {
    running = block;
    std::copy(blockOut, blockOut + d, out);
    return;
  }
  const float best = std::max(running.best, block.best);
  const float keep = std::exp(running.best - best);
  const float add = std::exp(block.best - best);
  for (std::size_t i = 0; i < d; ++i) out[i] = out[i] * keep + blockOut[i] * add;
  running.total = running.total * keep + block.total * add;
  running.best = best;
}

void finishHead(const float* out, const AttentionPartial& running, const float* gate, std::size_t d, float* dst) {
  for (std::size_t i = 0; i < d; ++i) {
    dst[i] = out[i] / running.total;
    if (gate) dst[i] *= sigmoid(gate[i]);
  }
}

const SequenceKernels kPortable{"portable", rmsNorm,     addRmsNorm,  gatedRmsNorm, siluMul,      rope,
                                dot,        convolveSilu, readState,  deltaOutput,  updateState, attendBlock,
                                mergePartial, finishHead};

}  // namespace

const SequenceKernels& portableSequenceKernels() { return kPortable; }

}  // namespace murmly::lm
