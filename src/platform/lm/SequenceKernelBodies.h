#pragma once

// The sequence kernels written once over a 16-lane vector type. Each kernel set's file
// instantiates SequenceKernelBodies with its own lanes (AVX-512: one 512-bit register; AVX2: two
// 256-bit ones; portable: sixteen floats), so every set performs the same operations on the
// same lanes in the same order and gives the same bits by construction.
//
// Lanes (a type local to its file, so that every instantiation is too: no kernel compiled for
// one instruction set can be linked into another's place) provides, on 16 float lanes V:
//   zero(), broadcast(x), load(p), loadFirst(p, n) (lanes >= n zero), store(p, v),
//   storeFirst(p, v, n), add, sub, mul, div, fma(a, b, c) = a * b + c rounded once,
//   max(a, b) = a > b ? a : b, min(a, b) = a < b ? a : b, keepFirst(v, n) (lanes >= n zero),
//   pow2(t): the float whose bits are (bits(t) - bits(kMagic) + 127) << 23,
//   sum(v): ((l0 + l8) + (l4 + l12)) ... the tree of halves: 16 -> 8 -> 4 -> 2 -> 1,
//   first(v): lane 0;
// on 16 double lanes D: zeroD(), addSquares(d, v) (d += double(v)^2 per lane), sumD(d) (the
// same tree); and kChunk and kGroupChunk, the number of V per head a state or attention kernel
// keeps in registers per column block.
// Scalar code here is plain IEEE float arithmetic, compiled with -ffp-contract=off everywhere.

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "platform/lm/SequenceKernels.h"

namespace murmly::lm {

// 1.5 * 2^23: adding it rounds a float of magnitude below 2^22 to an integer held in the
// low mantissa bits.
inline constexpr float kMagic = 12582912.0f;

template <class L>
struct SequenceKernelBodies {
  using V = typename L::V;
  static constexpr std::size_t kLanes = 16;

  // exp(x) within 2 ulp for x in [-87.33, 88.37]: x = n ln2 + r with |r| <= ln2 / 2,
  // exp(r) by a degree-7 polynomial (Cephes' coefficients), times 2^n built in the exponent
  // bits. Inputs are clamped to that range first (below it the result is at most the smallest
  // normal float, above it exp(88.37)); NaN stays NaN.
  static V exp(V x) {
    x = L::max(L::broadcast(-87.3365402f), x);
    x = L::min(L::broadcast(88.3762589f), x);
    const V t = L::fma(x, L::broadcast(1.44269502f), L::broadcast(kMagic));
    const V n = L::sub(t, L::broadcast(kMagic));
    V r = L::fma(n, L::broadcast(-0.693359375f), x);
    r = L::fma(n, L::broadcast(2.12194440e-4f), r);
    V p = L::broadcast(1.9875691500e-4f);
    p = L::fma(p, r, L::broadcast(1.3981999507e-3f));
    p = L::fma(p, r, L::broadcast(8.3334519073e-3f));
    p = L::fma(p, r, L::broadcast(4.1665795894e-2f));
    p = L::fma(p, r, L::broadcast(1.6666665459e-1f));
    p = L::fma(p, r, L::broadcast(5.0000001201e-1f));
    V y = L::fma(p, L::mul(r, r), r);
    y = L::add(y, L::broadcast(1.0f));
    return L::mul(y, L::pow2(t));
  }
  static V sigmoid(V x) {
    const V one = L::broadcast(1.0f);
    return L::div(one, L::add(one, exp(L::sub(L::zero(), x))));
  }
  static V silu(V x) { return L::div(x, L::add(L::broadcast(1.0f), exp(L::sub(L::zero(), x)))); }
  static float scalarExp(float x) { return L::first(exp(L::broadcast(x))); }

  // ---- norms and gates ----

  static double sumOfSquares(const float* x, std::size_t n) {
    auto acc = L::zeroD();
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) acc = L::addSquares(acc, L::load(x + i));
    if (i < n) acc = L::addSquares(acc, L::loadFirst(x + i, n - i));
    return L::sumD(acc);
  }
  static float normScale(double squares, std::size_t n, double eps) {
    return static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(n) + eps));
  }
  // out = (x * scale) * weight.
  static void scaleBy(const float* x, float scale, const float* weight, std::size_t n, float* out) {
    const V s = L::broadcast(scale);
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) L::store(out + i, L::mul(L::mul(L::load(x + i), s), L::load(weight + i)));
    if (i < n) {
      L::storeFirst(out + i, L::mul(L::mul(L::loadFirst(x + i, n - i), s), L::loadFirst(weight + i, n - i)), n - i);
    }
  }

  static void rmsNorm(const float* x, const float* weight, std::size_t n, double eps, float* out) {
    scaleBy(x, normScale(sumOfSquares(x, n), n, eps), weight, n, out);
  }

  static void addRmsNorm(float* x, const float* delta, const float* weight, std::size_t n, double eps, float* out) {
    auto acc = L::zeroD();
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
      const V sum = L::add(L::load(x + i), L::load(delta + i));
      L::store(x + i, sum);
      acc = L::addSquares(acc, sum);
    }
    if (i < n) {
      const V sum = L::add(L::loadFirst(x + i, n - i), L::loadFirst(delta + i, n - i));
      L::storeFirst(x + i, sum, n - i);
      acc = L::addSquares(acc, sum);
    }
    if (weight) scaleBy(x, normScale(L::sumD(acc), n, eps), weight, n, out);
  }

  static void gatedRmsNorm(float* o, const float* weight, const float* gate, std::size_t n, double eps) {
    const V s = L::broadcast(normScale(sumOfSquares(o, n), n, eps));
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
      const V normed = L::mul(L::mul(L::load(o + i), s), L::load(weight + i));
      L::store(o + i, L::mul(normed, silu(L::load(gate + i))));
    }
    if (i < n) {
      const std::size_t r = n - i;
      const V normed = L::mul(L::mul(L::loadFirst(o + i, r), s), L::loadFirst(weight + i, r));
      L::storeFirst(o + i, L::mul(normed, silu(L::loadFirst(gate + i, r))), r);
    }
  }

  static void siluMul(float* gate, const float* up, std::size_t n) {
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) L::store(gate + i, L::mul(silu(L::load(gate + i)), L::load(up + i)));
    if (i < n) {
      L::storeFirst(gate + i, L::mul(silu(L::loadFirst(gate + i, n - i)), L::loadFirst(up + i, n - i)), n - i);
    }
  }

  // x1' = x1 c - x2 s, x2' = x2 c + x1 s, each with one rounding of the product by c.
  static void rope(float* head, std::size_t rotary, const float* cosines, const float* sines) {
    const std::size_t half = rotary / 2;
    float* first = head;
    float* second = head + half;
    for (std::size_t i = 0; i < half; i += kLanes) {
      const std::size_t r = std::min(kLanes, half - i);
      const V x1 = L::loadFirst(first + i, r), x2 = L::loadFirst(second + i, r);
      const V c = L::loadFirst(cosines + i, r), s = L::loadFirst(sines + i, r);
      L::storeFirst(first + i, L::fma(x1, c, L::sub(L::zero(), L::mul(x2, s))), r);
      L::storeFirst(second + i, L::fma(x2, c, L::mul(x1, s)), r);
    }
  }

  // Lane l sums a[i] b[i] for i = l mod 16 in order, then the lanes fold as a tree.
  static float dot(const float* a, const float* b, std::size_t n) {
    V acc = L::zero();
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) acc = L::fma(L::load(a + i), L::load(b + i), acc);
    if (i < n) acc = L::fma(L::loadFirst(a + i, n - i), L::loadFirst(b + i, n - i), acc);
    return L::sum(acc);
  }

  // ---- the Gated DeltaNet ----

  static void convolveSilu(const float* const* rows, const float* taps, std::size_t tapStride, std::size_t kernel,
                           std::size_t width, float* out) {
    for (std::size_t ch = 0; ch < width; ch += kLanes) {
      const std::size_t r = std::min(kLanes, width - ch);
      V sum = L::mul(L::loadFirst(taps + ch, r), L::loadFirst(rows[0] + ch, r));
      for (std::size_t k = 1; k < kernel; ++k) {
        sum = L::fma(L::loadFirst(taps + k * tapStride + ch, r), L::loadFirst(rows[k] + ch, r), sum);
      }
      L::storeFirst(out + ch, silu(sum), r);
    }
  }

  // Calls block.template operator()<C>(e0, w) over columns [0, width): whole blocks of kMax
  // vectors, then one block of the C vectors that remain, so that a remainder also runs as
  // several independent chains.
  template <std::size_t kMax, class Block>
  static void forColumnBlocks(std::size_t width, const Block& block) {
    constexpr std::size_t kBlock = kMax * kLanes;
    std::size_t e0 = 0;
    for (; e0 + kBlock <= width; e0 += kBlock) block.template operator()<kMax>(e0, kBlock);
    if (e0 < width) remainderBlock<kMax>(e0, width - e0, block);
  }
  template <std::size_t C, class Block>
  static void remainderBlock(std::size_t e0, std::size_t width, const Block& block) {
    if constexpr (C > 1) {
      if ((width + kLanes - 1) / kLanes < C) return remainderBlock<C - 1>(e0, width, block);
    }
    block.template operator()<C>(e0, width);
  }

  // Pulls the cache lines of [p, p + bytes) towards this core. A decoding step reads the state
  // and the attention cache from memory (the weights streamed since pass them out of every
  // cache) in pieces of 64-128 KB per thread; the hardware prefetchers restart at every 4 KB page,
  // so without this a thread reads them at a fraction of its share of the bandwidth. Only a
  // hint: no result depends on it.
  static void prefetch(const float* p, std::size_t bytes) {
    const char* line = reinterpret_cast<const char*>(p);
    for (std::size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(line + offset, 0, 3);
  }
  // How far ahead of its reads a kernel streaming from memory prefetches.
  static constexpr std::size_t kAheadBytes = 8192;

  // The state kernels walk columns in blocks of up to kChunk vectors kept in registers; each
  // column's arithmetic is the same whatever the block, so the block size is free per set.
  // Column e of m: fma over the rows in order from zero.
  template <std::size_t C>
  static void readStateBlock(const float* S, std::size_t ld, std::size_t rows, std::size_t e0, std::size_t width,
                             const float* k, const float* q, float* m, float* p) {
    V ms[C], ps[C];
    for (std::size_t c = 0; c < C; ++c) ms[c] = ps[c] = L::zero();
    const std::size_t ahead = std::max<std::size_t>(1, kAheadBytes / (ld * sizeof(float)));
    for (std::size_t i = 0; i < std::min(rows, ahead); ++i) prefetch(S + i * ld + e0, width * sizeof(float));
    for (std::size_t i = 0; i < rows; ++i) {
      const float* s = S + i * ld + e0;
      if (i + ahead < rows) prefetch(s + ahead * ld, width * sizeof(float));
      const V ki = L::broadcast(k[i]), qi = L::broadcast(q[i]);
      for (std::size_t c = 0; c < C; ++c) {
        const std::size_t e = c * kLanes;
        const V sv = e + kLanes <= width ? L::load(s + e) : L::loadFirst(s + e, width - e);
        ms[c] = L::fma(sv, ki, ms[c]);
        ps[c] = L::fma(sv, qi, ps[c]);
      }
    }
    for (std::size_t c = 0; c < C; ++c) {
      const std::size_t e = c * kLanes;
      const std::size_t r = std::min(kLanes, width - e);
      L::storeFirst(m + e0 + e, ms[c], r);
      L::storeFirst(p + e0 + e, ps[c], r);
    }
  }
  static void readState(const float* S, std::size_t ld, std::size_t rows, std::size_t width, const float* k,
                        const float* q, float* m, float* p) {
    forColumnBlocks<L::kChunk>(width, [&]<std::size_t C>(std::size_t e0, std::size_t w) {
      readStateBlock<C>(S, ld, rows, e0, w, k, q, m, p);
    });
  }

  // delta = strength (v - decay m), o = kq delta + decay p.
  static void deltaOutput(const float* v, const float* m, const float* p, float strength, float decay, float kq,
                          std::size_t width, float* delta, float* o) {
    const V st = L::broadcast(strength), negDecay = L::broadcast(-decay), dc = L::broadcast(decay),
            kqv = L::broadcast(kq);
    for (std::size_t e = 0; e < width; e += kLanes) {
      const std::size_t r = std::min(kLanes, width - e);
      const V d = L::mul(st, L::fma(negDecay, L::loadFirst(m + e, r), L::loadFirst(v + e, r)));
      L::storeFirst(delta + e, d, r);
      L::storeFirst(o + e, L::fma(kqv, d, L::mul(dc, L::loadFirst(p + e, r))), r);
    }
  }

  // S' = k delta^T + decay S per element, then (with next) nextM, nextP as readState of S'.
  template <std::size_t C, bool kNext>
  static void updateStateBlock(float* S, std::size_t ld, std::size_t rows, std::size_t e0, std::size_t width,
                               float decay, const float* k, const float* delta, const float* nextK, const float* nextQ,
                               float* nextM, float* nextP) {
    V d[C], ms[C], ps[C];
    for (std::size_t c = 0; c < C; ++c) {
      const std::size_t e = c * kLanes;
      d[c] = L::loadFirst(delta + e0 + e, std::min(kLanes, width - e));
      ms[c] = ps[c] = L::zero();
    }
    const V dc = L::broadcast(decay);
    for (std::size_t i = 0; i < rows; ++i) {
      float* s = S + i * ld + e0;
      const V ki = L::broadcast(k[i]);
      const V nk = kNext ? L::broadcast(nextK[i]) : L::zero();
      const V nq = kNext ? L::broadcast(nextQ[i]) : L::zero();
      for (std::size_t c = 0; c < C; ++c) {
        const std::size_t e = c * kLanes;
        const bool whole = e + kLanes <= width;
        const V sv = whole ? L::load(s + e) : L::loadFirst(s + e, width - e);
        const V updated = L::fma(ki, d[c], L::mul(dc, sv));
        if (whole) {
          L::store(s + e, updated);
        } else {
          L::storeFirst(s + e, updated, width - e);
        }
        if (kNext) {
          ms[c] = L::fma(updated, nk, ms[c]);
          ps[c] = L::fma(updated, nq, ps[c]);
        }
      }
    }
    if (kNext) {
      for (std::size_t c = 0; c < C; ++c) {
        const std::size_t e = c * kLanes;
        const std::size_t r = std::min(kLanes, width - e);
        L::storeFirst(nextM + e0 + e, ms[c], r);
        L::storeFirst(nextP + e0 + e, ps[c], r);
      }
    }
  }
  template <bool kNext>
  static void updateStateAll(float* S, std::size_t ld, std::size_t rows, std::size_t width, float decay,
                             const float* k, const float* delta, const float* nextK, const float* nextQ, float* nextM,
                             float* nextP) {
    forColumnBlocks<L::kChunk>(width, [&]<std::size_t C>(std::size_t e0, std::size_t w) {
      updateStateBlock<C, kNext>(S, ld, rows, e0, w, decay, k, delta, nextK, nextQ, nextM, nextP);
    });
  }
  static void updateState(float* S, std::size_t ld, std::size_t rows, std::size_t width, float decay, const float* k,
                          const float* delta, const float* nextK, const float* nextQ, float* nextM, float* nextP) {
    if (nextK) {
      updateStateAll<true>(S, ld, rows, width, decay, k, delta, nextK, nextQ, nextM, nextP);
    } else {
      updateStateAll<false>(S, ld, rows, width, decay, k, delta, nullptr, nullptr, nullptr, nullptr);
    }
  }

  // ---- attention ----

  // The scores of H query heads (qStride floats apart) against two keys (stride floats apart),
  // into scores[h * ldScores + s], s and s + 1; each with dot()'s lanes, then times scale.
  template <std::size_t H, std::size_t K>
  static void groupScores(const float* queries, std::size_t qStride, const float* key, std::size_t stride,
                          std::size_t d, float scale, float* scores, std::size_t ldScores) {
    V acc[K][H];
    for (std::size_t j = 0; j < K; ++j) {
      for (std::size_t h = 0; h < H; ++h) acc[j][h] = L::zero();
    }
    std::size_t i = 0;
    for (; i + kLanes <= d; i += kLanes) {
      for (std::size_t j = 0; j < K; ++j) {
        const V kv = L::load(key + j * stride + i);
        for (std::size_t h = 0; h < H; ++h) acc[j][h] = L::fma(L::load(queries + h * qStride + i), kv, acc[j][h]);
      }
    }
    if (i < d) {
      for (std::size_t j = 0; j < K; ++j) {
        const V kv = L::loadFirst(key + j * stride + i, d - i);
        for (std::size_t h = 0; h < H; ++h) {
          acc[j][h] = L::fma(L::loadFirst(queries + h * qStride + i, d - i), kv, acc[j][h]);
        }
      }
    }
    for (std::size_t j = 0; j < K; ++j) {
      for (std::size_t h = 0; h < H; ++h) scores[h * ldScores + j] = L::sum(acc[j][h]) * scale;
    }
  }

  // Scores to weights exp(score - best) in place; returns best and the weights' sum (lane l
  // sums the weights s = l mod 16).
  static AttentionPartial weigh(float* scores, std::size_t count) {
    AttentionPartial partial;
    for (std::size_t s = 0; s < count; ++s) partial.best = std::max(partial.best, scores[s]);
    const V best = L::broadcast(partial.best);
    V total = L::zero();
    for (std::size_t s = 0; s < count; s += kLanes) {
      const std::size_t r = std::min(kLanes, count - s);
      const V w = L::keepFirst(exp(L::sub(L::loadFirst(scores + s, r), best)), r);
      L::storeFirst(scores + s, w, r);
      total = L::add(total, w);
    }
    partial.total = L::sum(total);
    return partial;
  }

  // out[h * outStride + i] for i in [i0, i0 + width), width <= C * 16: the sum over s of
  // weights[h * ldWeights + s] values[s][i], fma in order of s from zero; each value row is
  // loaded once for all H heads.
  template <std::size_t H, std::size_t C>
  static void groupValues(const float* weights, std::size_t ldWeights, const float* values, std::size_t stride,
                          std::size_t count, std::size_t i0, std::size_t width, float* out, std::size_t outStride) {
    V acc[H][C];
    for (std::size_t h = 0; h < H; ++h) {
      for (std::size_t c = 0; c < C; ++c) acc[h][c] = L::zero();
    }
    for (std::size_t s = 0; s < count; ++s) {
      const float* v = values + s * stride + i0;
      V vv[C];
      for (std::size_t c = 0; c < C; ++c) {
        const std::size_t e = c * kLanes;
        vv[c] = e + kLanes <= width ? L::load(v + e) : L::loadFirst(v + e, width - e);
      }
      for (std::size_t h = 0; h < H; ++h) {
        const V w = L::broadcast(weights[h * ldWeights + s]);
        for (std::size_t c = 0; c < C; ++c) acc[h][c] = L::fma(w, vv[c], acc[h][c]);
      }
    }
    for (std::size_t h = 0; h < H; ++h) {
      for (std::size_t c = 0; c < C; ++c) {
        const std::size_t e = c * kLanes;
        L::storeFirst(out + h * outStride + i0 + e, acc[h][c], std::min(kLanes, width - e));
      }
    }
  }

  template <std::size_t H>
  static void attendHeads(const float* queries, std::size_t qStride, const float* keys, const float* values,
                          std::size_t stride, std::size_t count, std::size_t d, float scale, float* scores,
                          float* out, std::size_t outStride, AttentionPartial* partials) {
    // The keys a few rows ahead, and the values the weighted sum reads next.
    const std::size_t ahead = std::max<std::size_t>(2, kAheadBytes / (d * sizeof(float)));
    for (std::size_t j = 0; j < std::min(count, ahead); ++j) prefetch(keys + j * stride, d * sizeof(float));
    std::size_t s = 0;
    for (; s + 2 <= count; s += 2) {
      for (std::size_t j = s + ahead; j < std::min(count, s + ahead + 2); ++j) prefetch(keys + j * stride, d * sizeof(float));
      for (std::size_t j = s; j < s + 2; ++j) prefetch(values + j * stride, d * sizeof(float));
      groupScores<H, 2>(queries, qStride, keys + s * stride, stride, d, scale, scores + s, count);
    }
    if (s < count) groupScores<H, 1>(queries, qStride, keys + s * stride, stride, d, scale, scores + s, count);
    for (std::size_t h = 0; h < H; ++h) partials[h] = weigh(scores + h * count, count);
    forColumnBlocks<L::kGroupChunk>(d, [&]<std::size_t C>(std::size_t i0, std::size_t w) {
      groupValues<H, C>(scores, count, values, stride, count, i0, w, out, outStride);
    });
  }

  static void attendGroup(const float* queries, std::size_t qStride, std::size_t heads, const float* keys,
                          const float* values, std::size_t stride, std::size_t count, std::size_t d, float scale,
                          float* scores, float* out, std::size_t outStride, AttentionPartial* partials) {
    std::size_t h = 0;
    for (; h + 4 <= heads; h += 4) {
      attendHeads<4>(queries + h * qStride, qStride, keys, values, stride, count, d, scale, scores + h * count,
                     out + h * outStride, outStride, partials + h);
    }
    for (; h < heads; ++h) {
      attendHeads<1>(queries + h * qStride, qStride, keys, values, stride, count, d, scale, scores + h * count,
                     out + h * outStride, outStride, partials + h);
    }
  }

  static void mergePartial(AttentionPartial& running, float* out, const AttentionPartial& block,
                           const float* blockOut, std::size_t d) {
    if (running.best == -INFINITY) {
      running = block;
      for (std::size_t i = 0; i < d; i += kLanes) {
        const std::size_t r = std::min(kLanes, d - i);
        L::storeFirst(out + i, L::loadFirst(blockOut + i, r), r);
      }
      return;
    }
    const float best = std::max(running.best, block.best);
    const float keep = scalarExp(running.best - best);
    const float add = scalarExp(block.best - best);
    const V kv = L::broadcast(keep), av = L::broadcast(add);
    for (std::size_t i = 0; i < d; i += kLanes) {
      const std::size_t r = std::min(kLanes, d - i);
      L::storeFirst(out + i, L::fma(L::loadFirst(out + i, r), kv, L::mul(L::loadFirst(blockOut + i, r), av)), r);
    }
    running.total = std::fma(running.total, keep, block.total * add);
    running.best = best;
  }

  static void finishHead(const float* out, const AttentionPartial& running, const float* gate, std::size_t d,
                         float* dst) {
    const V total = L::broadcast(running.total);
    for (std::size_t i = 0; i < d; i += kLanes) {
      const std::size_t r = std::min(kLanes, d - i);
      V v = L::div(L::loadFirst(out + i, r), total);
      if (gate) v = L::mul(v, sigmoid(L::loadFirst(gate + i, r)));
      L::storeFirst(dst + i, v, r);
    }
  }

  static constexpr SequenceKernels make(const char* name) {
    return SequenceKernels{name,        rmsNorm,      addRmsNorm, gatedRmsNorm, siluMul,
                           rope,        dot,          convolveSilu, readState,  deltaOutput,
                           updateState, attendGroup, mergePartial, finishHead};
  }
};

}  // namespace murmly::lm
