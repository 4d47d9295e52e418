// The portable sequence kernels: SequenceKernelBodies on sixteen plain floats, the reference
// every other set is held to bit for bit.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/lm/SequenceKernelBodies.h"
#include "platform/lm/SequenceKernels.h"

namespace murmly::lm {
namespace {

// The lane operations SequenceKernelBodies is instantiated with; changing the order or rounding of
// one here changes the reference bits.
struct PortableLanes {
  static constexpr std::size_t kChunk = 1;
  static constexpr std::size_t kGroupChunk = 1;
  struct V {
    float l[16];
  };
  struct D {
    double l[16];
  };

  template <class F>
  static V map(F f) {
    V v;
    for (std::size_t i = 0; i < 16; ++i) v.l[i] = f(i);
    return v;
  }
  static V zero() { return map([](std::size_t) { return 0.0f; }); }
  static V broadcast(float x) { return map([x](std::size_t) { return x; }); }
  static V load(const float* p) { return map([p](std::size_t i) { return p[i]; }); }
  // Lanes from n up do not touch p, so a tail shorter than sixteen floats is not read past its
  // end.
  static V loadFirst(const float* p, std::size_t n) { return map([p, n](std::size_t i) { return i < n ? p[i] : 0.0f; }); }
  static void store(float* p, const V& v) { std::memcpy(p, v.l, sizeof v.l); }
  static void storeFirst(float* p, const V& v, std::size_t n) { std::memcpy(p, v.l, n * sizeof(float)); }
  static V add(const V& a, const V& b) { return map([&](std::size_t i) { return a.l[i] + b.l[i]; }); }
  static V sub(const V& a, const V& b) { return map([&](std::size_t i) { return a.l[i] - b.l[i]; }); }
  static V mul(const V& a, const V& b) { return map([&](std::size_t i) { return a.l[i] * b.l[i]; }); }
  static V div(const V& a, const V& b) { return map([&](std::size_t i) { return a.l[i] / b.l[i]; }); }
  // Rounded once; a separate multiply and add would round twice and could differ in the last bit.
  static V fma(const V& a, const V& b, const V& c) {
    return map([&](std::size_t i) { return std::fma(a.l[i], b.l[i], c.l[i]); });
  }
  // A NaN in either operand makes the comparison false and yields b, so operand order matters,
  // here and in min.
  static V max(const V& a, const V& b) { return map([&](std::size_t i) { return a.l[i] > b.l[i] ? a.l[i] : b.l[i]; }); }
  static V min(const V& a, const V& b) { return map([&](std::size_t i) { return a.l[i] < b.l[i] ? a.l[i] : b.l[i]; }); }
  static V keepFirst(const V& v, std::size_t n) { return map([&](std::size_t i) { return i < n ? v.l[i] : 0.0f; }); }
  // Floats near 1.5 * 2^23 are 1 apart, so t = 12582912 + n holds n in its low bits, and the shift
  // puts n + 127 into the exponent field. For t = 12582915, n is 3 and 130 << 23 reads back as
  // 8.0f. Only n from -126 to 127 gives a normal power of two.
  static V pow2(const V& t) {
    return map([&](std::size_t i) {
      std::uint32_t bits;
      std::memcpy(&bits, &t.l[i], 4);
      bits = (bits - std::uint32_t{0x4B400000} + 127u) << 23;
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    });
  }
  // Float addition is not associative, so the folding order is fixed: lane i takes lane i + 8,
  // then i + 4, i + 2 and i + 1.
  static float sum(V v) {
    for (std::size_t w = 8; w >= 1; w /= 2) {
      for (std::size_t i = 0; i < w; ++i) v.l[i] = v.l[i] + v.l[i + w];
    }
    return v.l[0];
  }
  static float first(const V& v) { return v.l[0]; }

  static D zeroD() { return D{}; }
  // The product of two floats is exact in double, so only the addition rounds.
  static D addSquares(D d, const V& v) {
    for (std::size_t i = 0; i < 16; ++i) d.l[i] = d.l[i] + static_cast<double>(v.l[i]) * static_cast<double>(v.l[i]);
    return d;
  }
  static double sumD(D d) {
    for (std::size_t w = 8; w >= 1; w /= 2) {
      for (std::size_t i = 0; i < w; ++i) d.l[i] = d.l[i] + d.l[i + w];
    }
    return d.l[0];
  }
};

constexpr SequenceKernels kPortable = SequenceKernelBodies<PortableLanes>::make("portable");

}  // namespace

const SequenceKernels& portableSequenceKernels() { return kPortable; }

}  // namespace murmly::lm
