#pragma once

#include <cstddef>
#include <cstdint>

// The encoder's compute kernels. Matrices are row-major float32 with an explicit leading
// dimension (the distance in elements between the starts of two rows). Every kernel runs on the
// calling thread only: parallelism is the caller's, through ThreadPool.
namespace murmly::kernels {

// The instruction sets the dequantisation kernels have code for, in increasing order.
enum class Isa { Portable, Avx2, Avx512 };

// The best set this processor runs (checked once at start-up).
Isa supportedIsa();

// Makes the kernels use `wanted`, or the supported set when the processor lacks it; returns the
// set now in use. For tests and benchmarks of the narrower paths; takes effect for all threads.
Isa selectIsa(Isa wanted);

// The set in use now (selectIsa), for the kernels that pick their own variant from it.
Isa currentIsa();

// Puts OpenBLAS in single-threaded mode, once per process. The engine splits work across its own
// threads; letting OpenBLAS start its threads as well would oversubscribe the cores, and parallel
// encoder windows would contend for its one thread server.
void useSingleThreadedBlas();

// C[m×n] = alpha·A[m×k]·B[n×k]ᵀ + beta·C.
void gemmTransB(std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a, std::size_t lda,
                const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc);

// C[m×n] = alpha·A[m×k]·B[k×n] + beta·C.
void gemm(std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a, std::size_t lda, const float* b,
          std::size_t ldb, float beta, float* c, std::size_t ldc);

// The weight panel of panelProduct(): kPanelWidth output channels, depth-major.
constexpr std::size_t kPanelWidth = 32;

// Whether panelProduct() has a vector kernel on this processor (AVX-512); without one, callers
// should prefer SGEMM.
bool hasPanelKernel();

// C[rows × cols] = alpha·X[rows × depth]·P + beta·C, with P one or more packed panels one after
// another: panel p (depth × kPanelWidth floats) holds output columns p·kPanelWidth onward, its
// element [k·kPanelWidth + j] the weight of column p·kPanelWidth + j for input k (columns past
// `cols` are ignored). Each output is accumulated the same way wherever it falls, so the result
// does not depend on how the caller splits rows or panels. With beta 0, C need not be initialised.
void panelProduct(const float* x, std::size_t ldx, std::size_t rows, std::size_t depth, const float* panels,
                  std::size_t cols, float alpha, float beta, float* c, std::size_t ldc);

// Expand kPanelWidth full rows of int8 (per-row scales) or int4 (group-wise scales, in the
// model's nibble layout) weights, `in` values each, straight into a panel for panelProduct().
// They return false, doing nothing, where there is no vector path for the shape (the caller then
// dequantises rows and transposes them).
bool packInt8Panel(const std::int8_t* q, std::size_t in, const float* scales, float* panel);
bool packInt4Panel(const std::uint8_t* packed, std::size_t in, const float* scales, std::size_t groupSize,
                   float* panel);

// One channel of a 3×3 convolution with stride 2 and zero padding 1 (Subsampling.h's
// convolve3x3Stride2), 16 output columns per step, with ReLU on the result when asked. Returns
// false, doing nothing, where there is no vector path (the caller then runs its own loop); the
// vector path adds the same terms in the same order, so it agrees with that loop to rounding.
bool convolve3x3Stride2(const float* in, std::size_t rows, std::size_t cols, std::size_t ld, const float* w,
                        float bias, bool relu, float* out);
// The input of a stride-2 convolution split by column parity once, for several convolutions of the
// same input (the front end's first convolution has one per channel, all on the mel frames):
// planes holds, per input row, three runs of stride2PlaneWidth(cols) floats with columns 2j − 1,
// 2j and 2j + 1 for output column j (zero where that falls outside the row). Then
// convolve3x3Stride2Planes() is convolve3x3Stride2Rows() on them, `planes` starting at input row
// planeFirst. Both return false, doing nothing, where there is no vector path.
constexpr std::size_t stride2PlaneWidth(std::size_t cols) { return ((cols - 1) / 2 + 1 + 15) / 16 * 16; }
bool deinterleaveStride2(const float* in, std::size_t rows, std::size_t cols, std::size_t ld, float* planes);
bool convolve3x3Stride2Planes(const float* planes, std::size_t planeFirst, std::size_t rows, std::size_t cols,
                              const float* w, float bias, bool relu, std::size_t outFirst, std::size_t outCount,
                              float* out);

// The same for output rows [outFirst, outFirst + outCount) only, written from `out` on; `in` holds
// input rows from inFirst on (every row those outputs read inside [0, rows), ld apart).
bool convolve3x3Stride2Rows(const float* in, std::size_t inFirst, std::size_t rows, std::size_t cols, std::size_t ld,
                            const float* w, float bias, bool relu, std::size_t outFirst, std::size_t outCount,
                            float* out);

// One head of relative-position self-attention for a block of query rows (Attention.h):
//   context[r] = Σ_j softmax_j(s[r, j])·v_j,  s[r, j] = scale·[(q_r + u)·k_j + (q_r + v)·p(i_r − j)]
// with i_r = firstRow + r and p(δ) the positional row of relative position δ, read from a table
// transposed by channel: p(δ)[c] = positions[c·positionStride + positionCentre + δ].
struct RelativeAttentionBlock {
  const float* query = nullptr;  // `rows` rows of this head's headDim columns, ldq apart
  std::size_t ldq = 0;
  std::size_t rows = 0;       // at most kMaxAttentionRows
  std::size_t firstRow = 0;   // the first row's index among the frames
  const float* keys = nullptr;    // `frames` rows of this head's columns, ldkv apart
  const float* values = nullptr;  // likewise
  std::size_t ldkv = 0;
  std::size_t ldv = 0;  // bf16 blocks only (relativeAttentionBf16): the values' row stride in words
  std::size_t frames = 0;
  const float* positions = nullptr;  // this head's first channel
  std::size_t positionStride = 0;
  std::size_t positionCentre = 0;  // must be ≥ frames − 1, and centre + frames − 1 < stride
  const float* biasU = nullptr;    // headDim each
  const float* biasV = nullptr;
  std::size_t headDim = 0;
  float scale = 1.0f;
  float* context = nullptr;  // `rows` rows of headDim values, ldc apart
  std::size_t ldc = 0;
};

// Query rows per block of relativeAttention(): at most the lanes of two vectors. Blocks of up to 16
// rows run in one vector, larger ones in two, which reads each broadcast key, table entry and value
// once for twice the rows; the result is the same bits either way.
constexpr std::size_t kMaxAttentionRows = 32;

// The row stride (in floats) to keep keys and values of d_model `dModel` at for
// relativeAttention(): one cache line more than a row. Rows a power of two apart (4 KiB for d_model
// 1024) put the keys a score tile reads (24 of them, one channel each) into the same L1 set, which
// holds only 8 lines; that halved the kernel's speed.
constexpr std::size_t attentionRowStride(std::size_t dModel) { return dModel + 16; }
// The same for the keys' bf16 words (two channels each) of relativeAttentionBf16(); the values'
// words (two keys each) keep attentionRowStride.
constexpr std::size_t attentionKeyWordStride(std::size_t dModel) { return dModel / 2 + 16; }

// Floats of scratch relativeAttention() needs.
std::size_t relativeAttentionScratch(std::size_t headDim, std::size_t frames);

// Whether relativeAttention() has a vector path for heads of this width (AVX-512, headDim a
// multiple of 16 up to 128).
bool hasRelativeAttention(std::size_t headDim);

// Computes the block on the vector path; returns false, doing nothing, where there is none. The
// result depends only on the block's own inputs.
bool relativeAttention(const RelativeAttentionBlock& block, float* scratch);

// The same block with its three products in bfloat16, where the processor has the bf16 dot
// product (AVX-512 BF16) and hasRelativeAttention(headDim) holds: queries (bias added, scaled),
// keys, table entries, probabilities and values are rounded to bf16 (8 bits of mantissa) and
// multiplied in pairs, the sums kept in float; the softmax and the normalisation are float as
// above. Twice the products per instruction, for a result that differs from the float kernel's by
// about 2⁻⁹ of each input. The block's inputs are words of two bf16 values (the first in the low
// half), made by packBf16Rows and packBf16Pairs:
//   keys       `frames` rows of this head's channel pairs (word m: channels 2m, 2m + 1), ldkv words apart;
//   values     (frames + 1)/2 rows of key pairs (row m, word c: v_2m[c], v_2m+1[c]; an odd count's
//              last pair completed with zero), ldv words apart;
//   positions  this head's channel pairs of the table: word positions[m·positionStride + positionCentre
//              + δ] holds p(δ)[2m], p(δ)[2m + 1].
// Any cut of the rows into blocks gives the same bits, as above.
bool hasBf16Attention(std::size_t headDim);
bool relativeAttentionBf16(const RelativeAttentionBlock& block, float* scratch);

// Rows of floats as bf16 words (rounded to nearest even). packBf16Pairs pairs rows:
// out[m·ldout + c] = (in[2m][c], in[2m + 1][c]) for c < cols, the row past an odd count zero.
// packBf16Rows pairs neighbouring columns: out[r·ldout + m] = (in[r][2m], in[r][2m + 1]); cols
// a multiple of 16. Both return false, doing nothing, without AVX-512 BF16.
bool packBf16Pairs(const float* in, std::size_t rows, std::size_t cols, std::size_t ldin, float* out,
                   std::size_t ldout);
bool packBf16Rows(const float* in, std::size_t rows, std::size_t cols, std::size_t ldin, float* out,
                  std::size_t ldout);

// out[c × rows] = in[rows × cols]ᵀ: out[c·ldout + r] = in[r·ldin + c].
void transpose(const float* in, std::size_t rows, std::size_t cols, std::size_t ldin, float* out, std::size_t ldout);

// out[i] = q[i]·scale for n values.
void dequantizeInt8(const std::int8_t* q, std::size_t n, float scale, float* out);

// One row of group-wise int4 weights: `in` values packed two per byte (element 2j in the low
// nibble of byte j, 2j+1 in the high nibble, two's complement), one scale per `groupSize` values.
// in must be a multiple of groupSize, and groupSize even.
void dequantizeInt4(const std::uint8_t* packed, std::size_t in, const float* scales, std::size_t groupSize, float* out);

// Row-wise LayerNorm with the biased variance, as PyTorch's: out = (x − μ)/sqrt(σ² + eps)·γ + β.
// out may equal x.
void layerNorm(const float* x, std::size_t rows, std::size_t dim, std::size_t ldx, const float* gamma,
               const float* beta, float eps, float* out, std::size_t ldout);

// x ← x·sigmoid(x).
void silu(float* x, std::size_t n);

// x ← max(x, 0).
void relu(float* x, std::size_t n);

// Gated linear unit over the channels of each row: out[r, c] = in[r, c]·sigmoid(in[r, c + d])
// for c < d, with in of width 2d (leading dimension ldin) and out of width d (ldout).
void glu(const float* in, std::size_t rows, std::size_t d, std::size_t ldin, float* out, std::size_t ldout);

// The convolution module between its pointwise products, for output rows [firstRow, firstRow +
// rows) of `frames`: out[t, c] = SiLU(bias[c] + Σ_k weights[k·d + c]·g[t + k − (kernel − 1)/2, c]),
// g[s, c] = in[s, c]·sigmoid(in[s, c + d]) (GLU, in of width 2d with leading dimension ldin), zero
// outside [0, frames); out points at row firstRow (leading dimension ldout). Returns false, doing
// nothing, where there is no vector path (hasGluDepthwiseSilu). Each output is computed alone, so
// the split into row ranges does not change it.
bool hasGluDepthwiseSilu(std::size_t d);  // AVX-512 and d a multiple of 16
bool gluDepthwiseSilu(const float* in, std::size_t ldin, std::size_t frames, std::size_t d, const float* weights,
                      const float* bias, std::size_t kernel, std::size_t firstRow, std::size_t rows, float* out,
                      std::size_t ldout);

// x ← softmax(x) over n values, computed with the maximum subtracted.
void softmax(float* x, std::size_t n);

// y[r, :] += bias for every row.
void addBias(float* y, std::size_t rows, std::size_t cols, std::size_t ldy, const float* bias);

// y += alpha·x over n values.
void axpy(std::size_t n, float alpha, const float* x, float* y);

}  // namespace murmly::kernels
