#include "app/LaunchModes.h"

#include <memory>

#include "audio/AudioFileTranscription.h"
#include "audio/TranscriptionProbeRunner.h"
#include "audio/WarmupMeasurement.h"
#include "formatting/EditingProbeRunner.h"
#include "insertion/AXInsertionProbeRunner.h"
#include "insertion/AXProbeMode.h"
#include "pipeline/StubTranscriber.h"
#include "platform/audio/pulse/PulseAudioSystem.h"
#include "support/UserDefaults.h"

namespace murmly {
namespace {

// The measurement builds its own capture engine on the sound server, as the application would.
Task<int> measureWarmup(long iterations, Executor& main) {
  auto audioSystem = std::make_shared<PulseAudioSystem>();
  co_await runWarmupMeasurement(iterations, {*audioSystem, main, UserDefaults::standard()});
  co_return 0;
}

LaunchMode editingProbeMode() {
  return LaunchMode{
      {"--edit-text-file", OptionValueForm::nextOnly, "PATH",
       "edit a text file once with the local editing model and print the timings and answer as JSON"},
      {{"--editing-model-directory", OptionValueForm::nextOnly, "DIR",
        "the editing model's folder for --edit-text-file (default: the installed model)"}},
      [](const std::vector<std::string>& arguments) -> std::optional<ModeJob> {
        std::optional<std::string> path = EditingProbeRunner::textFilePath(arguments);
        if (!path) return std::nullopt;
        return ModeJob([path = *path, arguments](Executor&) { return runEditingProbeMode(path, arguments); });
      }};
}

LaunchMode axProbeMode() {
  return LaunchMode{
      {"--ax-probe", OptionValueForm::nextOrEquals, "SECONDS",
       "write a marker into the focused text field after a countdown (default 5 s)"},
      {},
      [](const std::vector<std::string>& arguments) -> std::optional<ModeJob> {
        const auto delay = AXInsertionProbeRunner::delay(arguments);
        if (!delay) return std::nullopt;
        return ModeJob([seconds = *delay](Executor&) {
          // This build has no desktop Accessibility layer to hand the probe; the mode says so.
          return runAXProbeMode(seconds, nullptr, nullptr);
        });
      }};
}

}  // namespace

const std::vector<LaunchMode>& launchModes() {
  // In dispatch order: --edit-text-file, --measure-warmup, --transcribe-file,
  // --measure-residency, --model-probe, --ax-probe. Each entry's parser and job live with the
  // subsystem the mode probes.
  static const std::vector<LaunchMode> modes = {
      editingProbeMode(),
      {{"--measure-warmup", OptionValueForm::nextOrEquals, "N",
        "time N audio starts (20 when N is missing) and print the warm-up report"},
       {},
       [](const std::vector<std::string>& arguments) -> std::optional<ModeJob> {
         const std::optional<long> iterations = warmupMeasurementIterations(arguments);
         if (!iterations) return std::nullopt;
         return ModeJob([count = *iterations](Executor& main) { return measureWarmup(count, main); });
       }},
      {{"--transcribe-file", OptionValueForm::nextOrEquals, "PATH",
        "transcribe audio files (repeatable) and print the text"},
       {},
       [](const std::vector<std::string>& arguments) -> std::optional<ModeJob> {
         std::vector<std::string> paths = transcribeFilePaths(arguments);
         if (paths.empty()) return std::nullopt;
         // No speech model runs in this build yet: the probe goes through the stub transcriber.
         return ModeJob([paths](Executor&) { return runTranscriptionProbe(paths, std::make_shared<StubTranscriber>()); });
       }},
      axProbeMode(),
  };
  return modes;
}

std::optional<ModeJob> selectLaunchMode(const std::vector<LaunchMode>& modes,
                                        const std::vector<std::string>& arguments) {
  for (const LaunchMode& mode : modes) {
    if (auto job = mode.select(arguments)) return job;
  }
  return std::nullopt;
}

}  // namespace murmly
