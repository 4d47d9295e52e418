/*
 * Asks the processor which instruction extensions it has and hands out a kernel set only when all
 * those it needs are there; otherwise the caller gets null and must be ready for it.
 */
#include "platform/speechengine/x86/Int8GemmX86.h"

namespace murmly::kernels::int8gemm {

namespace {

bool hasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

bool hasAvx512Vnni() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
}

}  // namespace

const KernelSet* avx2Kernels() {
  // Probed once, on the first call; later calls reuse the answer.
  static const bool supported = hasAvx2();
  return supported ? &x86::avx2Set() : nullptr;
}

const KernelSet* avx512VnniKernels() {
  static const bool supported = hasAvx512Vnni();
  return supported ? &x86::avx512VnniSet() : nullptr;
}

}  // namespace murmly::kernels::int8gemm
