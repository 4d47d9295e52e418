#pragma once

#include <optional>
#include <string>
#include <vector>

#include "audio/AVAudioEngineCapture.h"
#include "audio/WarmupStatistics.h"
#include "audio/WarmupTimeline.h"
#include "support/Task.h"

namespace murmly {

// The warm-up measurement mode ("--measure-warmup"): starts and stops a capture engine of its
// own a number of times and reports how long each start took until audio flowed, step by step.

// The iteration count the arguments ask for (program path first), or none when the mode is off:
// "--measure-warmup N" (N a positive whole number, else 20) or "--measure-warmup=N" (only a
// positive N counts; otherwise the argument is ignored and the search goes on).
std::optional<long> warmupMeasurementIterations(const std::vector<std::string>& arguments);

// Runs the measurement on the main executor: never prompts for the microphone, prints the report
// to standard output and the log, and answers it (or the skip message when the microphone is
// not authorised). Never fails.
Task<std::string> runWarmupMeasurement(long iterations, CaptureEnvironment environment);

// The report over the timelines of the successful starts, in order. `environment` is the text
// of warmupMeasurementEnvironment().
std::string warmupMeasurementReport(const std::vector<WarmupTimeline>& timelines, const std::string& environment);
std::string warmupStatisticsTable(const std::vector<WarmupTimeline>& timelines);
std::string warmupStatisticsRow(const std::string& label, const WarmupStatistics& statistics);

// "build=<build type> input=<default input's name> debugger=attached|detached".
std::string warmupMeasurementEnvironment(AudioSystem& audioSystem);
// True when a tracer (a debugger) is attached to this process.
bool isDebuggerAttached();

}  // namespace murmly
