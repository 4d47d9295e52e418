/*
 * Measures what unloading a speech model gives back and what loading it again costs, and reports
 * both as text. The argument parser turns the command line into a cycle count, and the run drives
 * a transcriber through that many cycles, adding a line to the report after each step. Each cycle
 * adds one footprint difference and one reload time, and the medians of the two lists close the
 * report. A failed first load in a cycle ends the run early, with the lines so far and no verdict.
 * The report is emitted once, at the end of either path.
 */
#include "speech/ResidencyProbeRunner.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>

#include "audio/AudioFileTranscription.h"
#include "audio/ErrorText.h"
#include "speech/ModelProbeMode.h"
#include "speech/ParakeetModelBackend.h"
#include "support/CommandLine.h"
#include "support/Format.h"
#include "support/UserDefaults.h"

namespace murmly {
namespace {

constexpr const char* kOption = "--measure-residency";
constexpr long kDefaultCycles = 3;

// A decimal integer: an optional sign and digits only.
std::optional<long> decimalInteger(const std::string& text) {
  // The sign is taken off by hand because from_chars accepts no plus. The digit check then refuses
  // a second sign: "+5" gives 5, while "--5", "5x" and "" give nothing.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  long value = 0;
  // On overflow from_chars leaves `value` unchanged, so the error is looked at before the value is
  // used.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Too many digits for a count: clamped rather than refused, its sign decides.
  if (error == std::errc::result_out_of_range) return negative ? 1 : std::numeric_limits<long>::max();
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // `value` is never negative here, so negating it cannot overflow.
  return negative ? -value : value;
}

std::string sampleText(const ProcessMemorySample& sample) {
  // Megabytes are decimal, 1,000,000 bytes, the same unit the 100 MB threshold is counted in.
  return formatString("footprint %6.1f MB  resident %6.1f MB", static_cast<double>(sample.footprint) / 1e6,
                      static_cast<double>(sample.resident) / 1e6);
}

double elapsedMilliseconds(const Clock& clock, TimePoint since) { return toMilliseconds(clock.now() - since); }

// Sleeps on the task's clock; a cancelled sleep ends the wait and nothing else.
Task<void> settle() {
  try {
    co_await sleepFor(ResidencyProbeRunner::kSettleDelay);
  } catch (const CancellationError&) {
  }
}

}  // namespace

std::optional<long> ResidencyProbeRunner::cycles(const std::vector<std::string>& arguments) {
  const auto occurrences = optionOccurrences(arguments, kOption, OptionValueForm::nextOrEquals);
  if (occurrences.empty()) return std::nullopt;
  const std::optional<std::string>& value = occurrences.front();
  // An occurrence without a value is an empty optional and takes the default, as unreadable text
  // does. So "=abc" gives 3, "=0" and "=-4" give 1, and "=7" gives 7.
  const std::optional<long> parsed = value ? decimalInteger(*value) : std::nullopt;
  if (!parsed) return kDefaultCycles;
  return std::max(*parsed, 1L);
}

double ResidencyProbeRunner::median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // With 30, 10 and 20 the index is 1 and the result 20; with 10, 20, 30 and 40 it is 2 and the
  // result 30.
  return values[values.size() / 2];
}

std::string ResidencyProbeRunner::emit(const std::vector<std::string>& lines) { return printTranscriptions(lines); }

Task<std::string> ResidencyProbeRunner::run(long cycles, Transcribing& transcriber, SpeechModelDescriptor descriptor,
                                            const Clock& clock, MemorySampler sample) {
  std::vector<std::string> lines;
  lines.push_back("Residency probe — " + descriptor.displayName + ", " + std::to_string(cycles) + " cycle(s)");
  lines.push_back("  before anything      " + sampleText(sample()));
  std::vector<double> reclaims;
  std::vector<double> reloadTimes;

  for (long cycle = 1; cycle <= cycles; ++cycle) {
    lines.push_back("cycle " + std::to_string(cycle) + ":");

    TimePoint started = clock.now();
    std::optional<std::string> loadFailure;
    try {
      co_await transcriber.prepare();
    } catch (const std::exception& error) {
      loadFailure = errorText(error);
    }
    if (loadFailure) {
      lines.push_back("  load FAILED: " + *loadFailure);
      // Without a loaded model there is nothing to measure, so later cycles are skipped too.
      co_return emit(lines);
    }
    const double loadTime = elapsedMilliseconds(clock, started);
    lines.push_back(formatString("  after load    %s  (%.0f ms)", sampleText(sample()), loadTime));

    try {
      co_await transcriber.warmUp();
    } catch (const std::exception&) {
      // The memory after a failed warm-up is measured all the same.
    }
    // The baseline for the reclaim is taken after warm-up, so memory that the first inference
    // claims is counted as well.
    const ProcessMemorySample warm = sample();
    lines.push_back("  after warm-up " + sampleText(warm));

    co_await transcriber.unload();
    co_await settle();
    const ProcessMemorySample unloaded = sample();
    // From 900 MB warm to 750 MB unloaded is a reclaim of 150 MB. The value is signed: a footprint
    // that grew gives a negative one.
    const std::int64_t footprintReclaim = warm.footprint - unloaded.footprint;
    lines.push_back(formatString("  after unload  %s  (reclaimed: footprint %.1f MB, resident %.1f MB)",
                                 sampleText(unloaded), static_cast<double>(footprintReclaim) / 1e6,
                                 static_cast<double>(warm.resident - unloaded.resident) / 1e6));
    reclaims.push_back(static_cast<double>(footprintReclaim));

    // The unload above makes this a real load; a transcriber that still held its model would
    // return at once.
    started = clock.now();
    try {
      co_await transcriber.prepare();
    } catch (const std::exception&) {
      // A failed reload still counts its time.
    }
    const double reloadTime = elapsedMilliseconds(clock, started);
    reloadTimes.push_back(reloadTime);
    lines.push_back(formatString("  after reload  %s  (%.0f ms)", sampleText(sample()), reloadTime));

    // Leaves nothing loaded, so the next cycle's first load is timed from the same state as this
    // one's.
    co_await transcriber.unload();
    co_await settle();
  }

  const double reclaim = median(reclaims);
  lines.push_back(formatString("median reclaim: %.1f MB", reclaim / 1e6));
  lines.push_back(formatString("median reload:  %.0f ms", median(reloadTimes)));
  // Only the median footprint decides; the resident figures and reload times are there to be read.
  // A median of exactly 100 MB passes.
  lines.push_back(reclaim >= kReclaimThresholdBytes
                      ? "verdict: worth shipping — the reclaim clears the 100 MB sanity threshold"
                      : "verdict: NOT worth shipping — the reclaim is below the 100 MB sanity threshold");
  co_return emit(lines);
}

Task<int> runResidencyProbeMode(long cycles) {
  // Comes before the backend is built, so the engine is already offline when the probe first loads
  // a model.
  ParakeetModelBackend::enterOfflineMode();
  auto transcriber =
      makeParakeetTranscriber(std::make_shared<ParakeetModelBackend>(), resolveActiveSpeechModel(UserDefaults::standard()));
  // The answered text is dropped because the run has already printed it.
  co_await ResidencyProbeRunner::run(cycles, *transcriber, SpeechModelDescriptor::balanced(), SteadyClock::shared());
  co_return 0;
}

}  // namespace murmly
