#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace murmly::lm {

// A partial softmax over one block of keys for one query head: the block's largest score and
// the sum of the exponentials relative to it (the weighted values are kept beside it).
struct AttentionPartial {
  float best = -INFINITY;
  float total = 0;
};

// The float loops of a forward pass outside the matrix products (norms, gates, the Gated
// DeltaNet convolution and recurrence, attention over the cache) for one instruction set.
// Every set computes the same operations in the same order, so all give the same bits: logits
// do not depend on the processor, and a prompt fed in steps equals one pass. Pointers name
// contiguous floats unless a stride is given; none of the kernels allocates.
struct SequenceKernels {
  const char* name;  // "avx512", "avx2" or "portable"

  // out = x / sqrt(mean(x^2) + eps) * weight over n values (out may be x).
  void (*rmsNorm)(const float* x, const float* weight, std::size_t n, double eps, float* out);
  // The residual step: x += delta, then out = rmsNorm(x, weight) unless weight is null.
  void (*addRmsNorm)(float* x, const float* delta, const float* weight, std::size_t n, double eps, float* out);
  // The gated norm of a DeltaNet head: o = rmsNorm(o, weight) * SiLU(gate).
  void (*gatedRmsNorm)(float* o, const float* weight, const float* gate, std::size_t n, double eps);
  // The MLP's gate: gate = SiLU(gate) * up.
  void (*siluMul)(float* gate, const float* up, std::size_t n);
  // NeoX-style rotation of the first `rotary` values of one head by [rotary / 2] angles.
  void (*rope)(float* head, std::size_t rotary, const float* cosines, const float* sines);

  // a . b over n values.
  float (*dot)(const float* a, const float* b, std::size_t n);

  // One token of the causal depthwise convolution over `width` channels, then SiLU:
  // out[ch] = SiLU(sum over k < kernel of taps[k * tapStride + ch] * rows[k][ch]), the taps in
  // order from the oldest input.
  void (*convolveSilu)(const float* const* rows, const float* taps, std::size_t tapStride, std::size_t kernel,
                       std::size_t width, float* out);
  // The delta rule on `width` columns of a state S (`rows` key rows, `ld` floats apart):
  // readState: m = S^T k and p = S^T q.
  void (*readState)(const float* S, std::size_t ld, std::size_t rows, std::size_t width, const float* k,
                    const float* q, float* m, float* p);
  // deltaOutput: delta = strength (v - decay m), o = decay p + kq delta.
  void (*deltaOutput)(const float* v, const float* m, const float* p, float strength, float decay, float kq,
                      std::size_t width, float* delta, float* o);
  // updateState: S = decay S + k delta^T; with nextK (and nextQ) also nextM = S^T nextK and
  // nextP = S^T nextQ of the updated state, in the same pass.
  void (*updateState)(float* S, std::size_t ld, std::size_t rows, std::size_t width, float decay, const float* k,
                      const float* delta, const float* nextK, const float* nextQ, float* nextM, float* nextP);

  // `heads` query heads (queries qStride floats apart, d each) against the same `count` cached
  // keys and values (`stride` floats apart), each read once for all heads: for head h,
  // scores = (q . key) scale, out[h * outStride, d] = the values weighted by exp(score - best),
  // partials[h] = best and the sum of the weights. scores is scratch for heads * count values.
  void (*attendGroup)(const float* queries, std::size_t qStride, std::size_t heads, const float* keys,
                      const float* values, std::size_t stride, std::size_t count, std::size_t d, float scale,
                      float* scores, float* out, std::size_t outStride, AttentionPartial* partials);
  // Folds a block's partial into a query's running one (the first block only copies).
  void (*mergePartial)(AttentionPartial& running, float* out, const AttentionPartial& block, const float* blockOut,
                       std::size_t d);
  // dst = out / total, times sigmoid(gate) when a gate is given.
  void (*finishHead)(const float* out, const AttentionPartial& running, const float* gate, std::size_t d,
                     float* dst);
};

// The fastest set this processor runs, chosen once.
const SequenceKernels& bestSequenceKernels();
// Every set this processor runs, fastest first (tests compare them).
std::vector<const SequenceKernels*> availableSequenceKernels();

// Plain C++, the reference the others are held to.
const SequenceKernels& portableSequenceKernels();
// Null when the build or the processor lacks the instruction set.
const SequenceKernels* avx2SequenceKernels();
const SequenceKernels* avx512SequenceKernels();

}  // namespace murmly::lm
