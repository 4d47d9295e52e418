#pragma once

// The machine's arithmetic peaks (see PeakBenchmark.cpp), shared by the benchmarks that read their
// speed as a share of them in the same run.
#include <immintrin.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace murmly::peaks {

using PeakClock = std::chrono::steady_clock;

// Iterations are in blocks of this many loop trips, between which the stop flag is read.
constexpr std::uint64_t kBlock = 1 << 14;

// Each kernel runs `blocks` blocks and returns a value derived from its registers, so the
// compiler cannot drop the loop; the caller multiplies trips by the operations per trip.
using Kernel = std::function<float(std::uint64_t blocks)>;

// Makes the registers look changed to the compiler, at no cost: without it, chains that start
// equal and see the same inputs are merged into one, and loop-invariant products are hoisted.
template <typename Register>
__attribute__((always_inline)) inline void opaqueOne(Register& r) {
  __asm__ volatile("" : "+v"(r));
}
template <typename... Registers>
__attribute__((always_inline)) inline void opaque(Registers&... registers) {
  (opaqueOne(registers), ...);
}

inline __attribute__((target("avx512f"))) float fmaAvx512(std::uint64_t blocks) {
  // Twelve independent chains cover the FMA latency (4 cycles) on two pipes.
  __m512 a0 = _mm512_set1_ps(1.0f), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0, a8 = a0,
         a9 = a0, a10 = a0, a11 = a0;
  const __m512 x = _mm512_set1_ps(0.999999f), y = _mm512_set1_ps(1e-7f);
  for (std::uint64_t i = 0; i < blocks * kBlock; ++i) {
    a0 = _mm512_fmadd_ps(a0, x, y);
    a1 = _mm512_fmadd_ps(a1, x, y);
    a2 = _mm512_fmadd_ps(a2, x, y);
    a3 = _mm512_fmadd_ps(a3, x, y);
    a4 = _mm512_fmadd_ps(a4, x, y);
    a5 = _mm512_fmadd_ps(a5, x, y);
    a6 = _mm512_fmadd_ps(a6, x, y);
    a7 = _mm512_fmadd_ps(a7, x, y);
    a8 = _mm512_fmadd_ps(a8, x, y);
    a9 = _mm512_fmadd_ps(a9, x, y);
    a10 = _mm512_fmadd_ps(a10, x, y);
    a11 = _mm512_fmadd_ps(a11, x, y);
    opaque(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11);
  }
  const __m512 s = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)),
                                 _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a4, a5), _mm512_add_ps(a6, a7)),
                                               _mm512_add_ps(_mm512_add_ps(a8, a9), _mm512_add_ps(a10, a11))));
  float lanes[16];  // (g++ 12 warns falsely inside _mm512_reduce_add_ps)
  _mm512_storeu_ps(lanes, s);
  return lanes[0] + lanes[15];
}

inline __attribute__((target("avx2,fma"))) float fmaAvx2(std::uint64_t blocks) {
  __m256 a0 = _mm256_set1_ps(1.0f), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0, a8 = a0,
         a9 = a0, a10 = a0, a11 = a0;
  const __m256 x = _mm256_set1_ps(0.999999f), y = _mm256_set1_ps(1e-7f);
  for (std::uint64_t i = 0; i < blocks * kBlock; ++i) {
    a0 = _mm256_fmadd_ps(a0, x, y);
    a1 = _mm256_fmadd_ps(a1, x, y);
    a2 = _mm256_fmadd_ps(a2, x, y);
    a3 = _mm256_fmadd_ps(a3, x, y);
    a4 = _mm256_fmadd_ps(a4, x, y);
    a5 = _mm256_fmadd_ps(a5, x, y);
    a6 = _mm256_fmadd_ps(a6, x, y);
    a7 = _mm256_fmadd_ps(a7, x, y);
    a8 = _mm256_fmadd_ps(a8, x, y);
    a9 = _mm256_fmadd_ps(a9, x, y);
    a10 = _mm256_fmadd_ps(a10, x, y);
    a11 = _mm256_fmadd_ps(a11, x, y);
    opaque(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11);
  }
  __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                           _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)),
                                         _mm256_add_ps(_mm256_add_ps(a8, a9), _mm256_add_ps(a10, a11))));
  float lanes[8];
  _mm256_storeu_ps(lanes, s);
  return lanes[0] + lanes[7];
}

inline __attribute__((target("avx512f,avx512bw,avx512vnni"))) float vnniAvx512(std::uint64_t blocks) {
  // vpdpbusd: unsigned bytes of the first source × signed bytes of the second, four products
  // summed into each 32-bit lane of the accumulator (latency 4-5 cycles: twelve chains).
  __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0, a8 = a0,
          a9 = a0, a10 = a0, a11 = a0;
  const __m512i u = _mm512_set1_epi8(3), s = _mm512_set1_epi8(-2);
  for (std::uint64_t i = 0; i < blocks * kBlock; ++i) {
    a0 = _mm512_dpbusd_epi32(a0, u, s);
    a1 = _mm512_dpbusd_epi32(a1, u, s);
    a2 = _mm512_dpbusd_epi32(a2, u, s);
    a3 = _mm512_dpbusd_epi32(a3, u, s);
    a4 = _mm512_dpbusd_epi32(a4, u, s);
    a5 = _mm512_dpbusd_epi32(a5, u, s);
    a6 = _mm512_dpbusd_epi32(a6, u, s);
    a7 = _mm512_dpbusd_epi32(a7, u, s);
    a8 = _mm512_dpbusd_epi32(a8, u, s);
    a9 = _mm512_dpbusd_epi32(a9, u, s);
    a10 = _mm512_dpbusd_epi32(a10, u, s);
    a11 = _mm512_dpbusd_epi32(a11, u, s);
    opaque(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11);
  }
  const __m512i sum = _mm512_add_epi32(
      _mm512_add_epi32(_mm512_add_epi32(_mm512_add_epi32(a0, a1), _mm512_add_epi32(a2, a3)),
                       _mm512_add_epi32(_mm512_add_epi32(a4, a5), _mm512_add_epi32(a6, a7))),
      _mm512_add_epi32(_mm512_add_epi32(a8, a9), _mm512_add_epi32(a10, a11)));
  std::int32_t lanes[16];
  _mm512_storeu_si512(lanes, sum);
  return static_cast<float>(lanes[0] + lanes[15]);
}

inline __attribute__((target("avx2"))) float maddubsAvx2(std::uint64_t blocks) {
  // The AVX2 int8 dot product: vpmaddubsw (u8 × s8, adjacent pairs summed into 16 bits), then
  // vpmaddwd by ones (pairs into 32 bits), then vpaddd into the accumulator: 32 products per
  // three instructions. Four independent chains.
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  __m256i u0 = _mm256_set1_epi8(3), u1 = _mm256_set1_epi8(4), u2 = _mm256_set1_epi8(5), u3 = _mm256_set1_epi8(6);
  const __m256i s = _mm256_set1_epi8(-2), ones = _mm256_set1_epi16(1);
  for (std::uint64_t i = 0; i < blocks * kBlock; ++i) {
    // The byte inputs look new to the compiler on every trip, so the products are neither
    // hoisted out of the loop nor shared between the chains.
    opaque(u0, u1, u2, u3);
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(_mm256_maddubs_epi16(u0, s), ones));
    a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(_mm256_maddubs_epi16(u1, s), ones));
    a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(_mm256_maddubs_epi16(u2, s), ones));
    a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(_mm256_maddubs_epi16(u3, s), ones));
  }
  const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(a0, a1), _mm256_add_epi32(a2, a3));
  return static_cast<float>(_mm256_extract_epi32(sum, 0));
}

struct Peak {
  const char* isa;
  double opsPerTrip;  // operations per loop trip
  Kernel kernel;
};

inline std::vector<Peak> peaksOfThisMachine() {
  __builtin_cpu_init();
  std::vector<Peak> peaks;
  if (__builtin_cpu_supports("avx512f")) {
    peaks.push_back({"fp32_fma512", 12 * 32.0, fmaAvx512});
  } else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    peaks.push_back({"fp32_fma256", 12 * 16.0, fmaAvx2});
  }
  if (__builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw")) {
    peaks.push_back({"int8_vnni512", 12 * 128.0, vnniAvx512});
  }
  // Always measured where AVX2 is there: it is the int8 path of processors without VNNI.
  if (__builtin_cpu_supports("avx2")) peaks.push_back({"int8_maddubs256", 4 * 64.0, maddubsAvx2});
  return peaks;
}

// Runs `kernel` on `threads` threads for about `seconds` and returns operations per second
// summed over the threads (each thread's trips counted up to the moment the clock stopped).
inline double measure(const Peak& peak, int threads, double seconds) {
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::uint64_t> blocks(static_cast<std::size_t>(threads), 0);
  std::vector<float> sink(static_cast<std::size_t>(threads), 0.0f);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      std::uint64_t done = 0;
      float value = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        value += peak.kernel(1);
        ++done;
      }
      blocks[static_cast<std::size_t>(t)] = done;
      sink[static_cast<std::size_t>(t)] = value;
    });
  }
  const auto start = PeakClock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& worker : workers) worker.join();
  const double elapsed = std::chrono::duration<double>(PeakClock::now() - start).count();
  std::uint64_t total = 0;
  for (const auto b : blocks) total += b;
  float checksum = 0;
  for (const auto s : sink) checksum += s;
  if (checksum == 12345.678f) std::fputs("", stderr);  // uses the results
  return static_cast<double>(total) * kBlock * peak.opsPerTrip / elapsed;
}

// The processors this process may run on (its affinity mask), which is what "all" means.
inline int availableThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

// The int8 peak of the kernels' instruction set on `threads` threads, in GOP/s, and its name; 0
// where the processor has no int8 dot product.
inline double int8Peak(int threads, double seconds, std::string& isa) {
  for (const Peak& peak : peaksOfThisMachine()) {
    if (std::string(peak.isa).rfind("int8_", 0) != 0) continue;
    measure(peak, threads, seconds / 4);
    isa = peak.isa;
    return measure(peak, threads, seconds) / 1e9;
  }
  return 0.0;
}

}  // namespace murmly::peaks
