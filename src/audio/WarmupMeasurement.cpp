/*
 * Measures how long audio starts take by repeating them on a capture engine created for the
 * purpose. The engine hands a timeline to a callback, the callback collects it in a list, and
 * after the last iteration the list becomes a text report. The first timeline is shown alone and
 * the rest as statistics, followed by a table over all of them. The argument parser and the
 * environment line, which also looks for a debugger, serve the same run.
 */
#include "audio/WarmupMeasurement.h"

#include <charconv>
#include <cstdio>
#include <fstream>

#include "audio/DecimalText.h"
#include "audio/ErrorText.h"
#include "support/Logger.h"

#ifndef MURMLY_BUILD_TYPE
// Used when the build does not define the macro, so the environment line has a value for "build="
// in every case.
#define MURMLY_BUILD_TYPE "unspecified"
#endif

namespace murmly {
namespace {

constexpr long kDefaultIterations = 20;
constexpr std::string_view kOption = "--measure-warmup";
constexpr const char* kSkipped =
    "Warm-up measurement skipped: microphone is not authorized (never prompting from a measurement run — PRI-21 D5)";

const Logger& log() { return appLogger("warmup"); }

// An optional sign and decimal digits, nothing else, within a signed 64-bit integer.
std::optional<long long> wholeNumber(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars accepts a minus but rejects a leading
  // plus. "+5" becomes "5" and "-5" is put together again below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string normalized = (negative ? "-" : "") + std::string(digits);
  long long value = 0;
  const auto result = std::from_chars(normalized.data(), normalized.data() + normalized.size(), value);
  // Digits alone do not guarantee a value: a number beyond the 64-bit range sets ec and gives
  // none.
  if (result.ec != std::errc() || result.ptr != normalized.data() + normalized.size()) return std::nullopt;
  return value;
}

std::optional<long> positive(std::string_view text) {
  auto value = wholeNumber(text);
  if (!value || *value <= 0) return std::nullopt;
  return static_cast<long>(*value);
}

// Always returns exactly `width` characters, cutting longer text, whereas padLeft lets longer text
// through so that no digit of a number is lost.
std::string padRight(std::string text, std::size_t width) {
  if (text.size() > width) text.resize(width);
  text.resize(width, ' ');
  return text;
}

std::string padLeft(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

Task<void> pause(Duration duration) {
  try {
    co_await sleepFor(duration);
  } catch (const CancellationError&) {
    // A cancelled wait ends early; the run goes on.
  }
}

}  // namespace

std::optional<long> warmupMeasurementIterations(const std::vector<std::string>& arguments) {
  const std::string withEquals = std::string(kOption) + "=";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == kOption) {
      // The next argument is only looked at. If it is no positive number, as in "--measure-warmup
      // --other", the default of 20 applies.
      if (i + 1 < arguments.size()) {
        if (auto count = positive(arguments[i + 1])) return count;
      }
      return kDefaultIterations;
    }
    if (argument.rfind(withEquals, 0) == 0) {
      if (auto count = positive(std::string_view(argument).substr(withEquals.size()))) return count;
    }
  }
  return std::nullopt;
}

Task<std::string> runWarmupMeasurement(long iterations, CaptureEnvironment environment) {
  // This check comes before any engine is created, so an unauthorized run ends without starting
  // audio.
  if (environment.audioSystem.authorizationStatus() != MicrophoneAuthorization::authorized) {
    log().notice("%{public}s", kSkipped);
    co_return kSkipped;
  }
  // The callback keeps its own reference to the list, so the list stays valid for as long as
  // either the engine's callback or this coroutine needs it.
  auto timelines = std::make_shared<std::vector<WarmupTimeline>>();
  auto capture = AVAudioEngineCapture::create(environment);
  capture->setOnWarmupTimeline([timelines](const WarmupTimeline& timeline) { timelines->push_back(timeline); });
  const std::string environmentText = warmupMeasurementEnvironment(environment.audioSystem);
  log().info("Warm-up measurement: %{public}ld iterations, %{public}s", iterations, environmentText);

  for (long i = 1; i <= iterations; ++i) {
    bool started = false;
    try {
      co_await capture->startRecording();
      started = true;
    } catch (const std::exception& error) {
      log().error("Warm-up measurement iteration %{public}ld failed: %{public}s", i, errorText(error));
    }
    // A failed start has nothing to stop, so the loop goes to the next iteration without either
    // pause.
    if (!started) continue;
    co_await pause(milliseconds(250));
    const RecordedAudio recording = capture->stopRecording();
    log().debug("Warm-up measurement iteration %{public}ld: %{public}ld samples", i,
                static_cast<long>(recording.samples.size()));
    // The one-second gap separates successive starts; after the last iteration there is nothing to
    // wait for.
    if (i < iterations) co_await pause(seconds(1));
  }

  const std::string report = warmupMeasurementReport(*timelines, environmentText);
  std::size_t begin = 0;
  // Logs the report one line at a time. For "a\nb" the first pass logs "a" and moves begin to 2,
  // and the second finds no newline, logs "b" and stops.
  for (;;) {
    const std::size_t end = report.find('\n', begin);
    log().info("%{public}s", report.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  co_return report;
}

std::string warmupMeasurementReport(const std::vector<WarmupTimeline>& timelines, const std::string& environment) {
  if (timelines.empty()) return "Warm-up measurement produced no timelines";
  // begin() + 1 is valid because the list is not empty here. With a single timeline this copy is
  // empty and its table reads "no warm-ups recorded".
  const std::vector<WarmupTimeline> subsequent(timelines.begin() + 1, timelines.end());
  std::string report = "Warm-up measurement — " + environment;
  report += "\n--- first start after launch (n=1) ---\n" + timelines.front().summary();
  report += "\n--- subsequent starts ---\n" + warmupStatisticsTable(subsequent);
  report += "\n--- all starts ---\n" + warmupStatisticsTable(timelines);
  return report;
}

std::string warmupStatisticsTable(const std::vector<WarmupTimeline>& timelines) {
  if (timelines.empty()) return "no warm-ups recorded";
  std::string table = "step             n      min      med      p95      max";
  for (WarmupStep step : kAllWarmupSteps) {
    std::vector<double> values;
    for (const WarmupTimeline& timeline : timelines) {
      for (const auto& entry : timeline.entries) {
        if (entry.step == step) {
          values.push_back(warmupMilliseconds(entry.nanoseconds));
          // Takes at most one value per timeline, the first entry for the step, so n counts starts
          // and not entries.
          break;
        }
      }
    }
    // A step that no timeline recorded has no statistics and gets no row. A step missing from some
    // starts shows a smaller n than TOTAL.
    if (auto statistics = WarmupStatistics::compute(values)) {
      table += "\n" + warmupStatisticsRow(std::string(toString(step)), *statistics);
    }
  }
  std::vector<double> unattributed;
  std::vector<double> totals;
  for (const WarmupTimeline& timeline : timelines) {
    unattributed.push_back(warmupMilliseconds(timeline.unattributedNanoseconds()));
    totals.push_back(warmupMilliseconds(timeline.totalNanoseconds()));
  }
  // Dereferencing is fine here: the list was checked for emptiness above and each timeline added
  // one value to both vectors.
  table += "\n" + warmupStatisticsRow("unattributed", *WarmupStatistics::compute(unattributed));
  table += "\n" + warmupStatisticsRow("TOTAL", *WarmupStatistics::compute(totals));
  return table;
}

std::string warmupStatisticsRow(const std::string& label, const WarmupStatistics& statistics) {
  // The label column is 16 wide, which just fits "engineAllocation"; a longer step name would be
  // cut.
  std::string row = padRight(label, 16) + " " + padLeft(std::to_string(statistics.count), 3);
  for (double value : {statistics.min, statistics.median, statistics.p95, statistics.max}) {
    row += " " + padLeft(fixedDecimal(value, 2), 8);
  }
  return row;
}

std::string warmupMeasurementEnvironment(AudioSystem& audioSystem) {
  return std::string("build=") + MURMLY_BUILD_TYPE + " input=" + audioSystem.defaultInputName().value_or("unknown input") +
         " debugger=" + (isDebuggerAttached() ? "attached" : "detached");
}

// Relies on Linux's /proc. Where the file cannot be opened, the loop does not run and the answer
// is false.
bool isDebuggerAttached() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) {
      // 10 is the length of "TracerPid:". A line "TracerPid:\t0" gives 0 and means no tracer,
      // while any other process number means one is attached.
      const std::size_t start = line.find_first_not_of(" \t", 10);
      if (start == std::string::npos) return false;
      const auto pid = wholeNumber(std::string_view(line).substr(start));
      return pid && *pid != 0;
    }
  }
  return false;
}

}  // namespace murmly
