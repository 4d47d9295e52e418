/*
 * Completes each transcriber operation at once without keeping state, so the calls work in any
 * order.
 */
#include "pipeline/StubTranscriber.h"

namespace murmly {

Task<void> StubTranscriber::prepare() { co_return; }

Task<void> StubTranscriber::warmUp() { co_return; }

Task<RawTranscript> StubTranscriber::transcribe(std::vector<float> samples, double sampleRate) {
  // 8000 samples at 16000 Hz give 0.5 s; a zero, negative or NaN rate skips the division.
  const double duration = sampleRate > 0 ? static_cast<double>(samples.size()) / sampleRate : 0;
  co_return RawTranscript{"", 0, duration, 0};
}

Task<void> StubTranscriber::activate(SpeechModelDescriptor /*model*/) { co_return; }

Task<void> StubTranscriber::unload() { co_return; }

}  // namespace murmly
