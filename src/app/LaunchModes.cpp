/*
 * Builds the table of diagnostic modes and picks the one a command line asks for. Each entry pairs
 * an option's help data with a parser that reads the whole argument list and, on a match, answers
 * a job holding its own copies of the parsed values. Selecting a mode therefore just parses; the
 * audio system, models and probes come into play when the launcher later runs the job. Entries are
 * tried in table order, so position decides which mode wins when several are asked for.
 */
#include "app/LaunchModes.h"

#include <memory>

#include "audio/AudioFileTranscription.h"
#include "audio/TranscriptionProbeRunner.h"
#include "audio/WarmupMeasurement.h"
#include "formatting/EditingProbeRunner.h"
#include "insertion/AXInsertionProbeRunner.h"
#include "insertion/system/DesktopInsertionAdapters.h"
#include "platform/audio/pulse/PulseAudioSystem.h"
#include "speech/ModelProbeMode.h"
#include "speech/ResidencyProbeRunner.h"
#include "support/UserDefaults.h"

namespace murmly {
namespace {

// The measurement builds its own capture engine on the sound server, as the application would.
Task<int> measureWarmup(long iterations, Executor& main) {
  // This coroutine frame holds the audio system until the awaited measurement is over, because the
  // measurement is handed the object itself and not the shared pointer.
  auto audioSystem = std::make_shared<PulseAudioSystem>();
  co_await runWarmupMeasurement(iterations, {*audioSystem, main, UserDefaults::standard()});
  // A measurement that throws does not get here; the launcher's runMode turns the exception into
  // status 1.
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
        // The job runs after this parser has returned, so it captures copies. The full argument
        // list goes along with the path so that the mode's other options can still be read then.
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
        return ModeJob([seconds = *delay](Executor&) { return runDesktopAXProbe(seconds); });
      }};
}

}  // namespace

// The table is built on the first call and lives until the process ends, which lets the launcher
// keep pointers to its options.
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
         // The test is for a missing optional, not for zero: a parsed count of 0 would still
         // select the mode.
         const std::optional<long> iterations = warmupMeasurementIterations(arguments);
         if (!iterations) return std::nullopt;
         return ModeJob([count = *iterations](Executor& main) { return measureWarmup(count, main); });
       }},
      {{"--transcribe-file", OptionValueForm::nextOrEquals, "PATH",
        "transcribe audio files (repeatable) and print the text"},
       {},
       [](const std::vector<std::string>& arguments) -> std::optional<ModeJob> {
         // This parser answers a list instead of an optional, so an empty list is the sign that
         // the mode was not asked for.
         std::vector<std::string> paths = transcribeFilePaths(arguments);
         if (paths.empty()) return std::nullopt;
         return ModeJob([paths](Executor&) {
           // Offline mode is entered before the backend is constructed, so the transcriber is put
           // together with it already in force.
           ParakeetModelBackend::enterOfflineMode();
           auto transcriber = makeParakeetTranscriber(std::make_shared<ParakeetModelBackend>(),
                                                      SpeechModelDescriptor::balanced());
           return runTranscriptionProbe(paths, std::move(transcriber));
         });
       }},
      {{"--measure-residency", OptionValueForm::nextOrEquals, "N",
        "load, warm up, unload and reload the speech model N times (3 when N is missing) and print "
        "how much memory unloading gives back"},
       {},
       [](const std::vector<std::string>& arguments) -> std::optional<ModeJob> {
         const std::optional<long> cycles = ResidencyProbeRunner::cycles(arguments);
         if (!cycles) return std::nullopt;
         return ModeJob([count = *cycles](Executor&) { return runResidencyProbeMode(count); });
       }},
      {{"--model-probe", OptionValueForm::nextOrEquals, "STEP",
        "script the speech models (repeatable): list, download=ID, delete=ID, select=ID, activate=ID, "
        "transcribe=PATH, redownload"},
       {},
       [](const std::vector<std::string>& arguments) -> std::optional<ModeJob> {
         auto steps = ModelProbeRunner::steps(arguments);
         if (steps.empty()) return std::nullopt;
         return ModeJob([steps](Executor& main) { return runModelProbeMode(main, steps); });
       }},
      axProbeMode(),
  };
  return modes;
}

// With "--transcribe-file a.wav --measure-warmup=5" the editing entry answers nothing, the warm-up
// entry answers a job, and the transcription entry is not consulted, although its option came
// first on the command line.
std::optional<ModeJob> selectLaunchMode(const std::vector<LaunchMode>& modes,
                                        const std::vector<std::string>& arguments) {
  for (const LaunchMode& mode : modes) {
    if (auto job = mode.select(arguments)) return job;
  }
  return std::nullopt;
}

}  // namespace murmly
