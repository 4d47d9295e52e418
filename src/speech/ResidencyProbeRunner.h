#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/Transcribing.h"
#include "platform/process/ProcessMemory.h"
#include "speech/models/SpeechModelDescriptor.h"
#include "support/Clock.h"
#include "support/Task.h"

namespace murmly {

// The "--measure-residency" mode: how much memory unloading the speech model gives back and how
// long loading it again takes. For each cycle it loads, warms up, unloads and reloads the model
// through the transcriber, samples the process's memory after each step and ends the report
// with a verdict against a 100 MB reclaim.
class ResidencyProbeRunner {
 public:
  using MemorySampler = std::function<ProcessMemorySample()>;

  // The reclaim at or above which unloading is worth shipping, in bytes.
  static constexpr double kReclaimThresholdBytes = 100'000'000.0;
  // How long the run waits after each unload for the memory to settle.
  static constexpr Duration kSettleDelay = std::chrono::seconds(2);

  // The cycle count when the arguments ask for the mode: the first "--measure-residency" (value
  // in the next argument) or "--measure-residency=N" decides; a missing value or one that is not
  // a decimal integer (optional sign, digits only) gives 3, a value below 1 gives 1.
  static std::optional<long> cycles(const std::vector<std::string>& arguments);

  // Runs `cycles` (at least 1) cycles on the calling task's executor, whose clock times the loads
  // and the settling sleeps (virtual time in tests). `descriptor` names the model in the heading
  // only; the transcriber loads whatever it is bound to. Emits the report and answers it.
  static Task<std::string> run(long cycles, Transcribing& transcriber, SpeechModelDescriptor descriptor,
                               const Clock& clock, MemorySampler sample = sampleProcessMemory);

  // 0 for no values; else the element at count / 2 of the sorted values (the upper middle).
  static double median(std::vector<double> values);

  // Logs each line (category "asr", info), prints the joined text and a line feed on standard
  // output, and answers the joined text.
  static std::string emit(const std::vector<std::string>& lines);
};

// The mode as the launcher runs it: the transcriber bound to the active speech model, as at a
// normal launch, measured under the catalogue's default entry's name; exit status 0.
Task<int> runResidencyProbeMode(long cycles);

}  // namespace murmly
