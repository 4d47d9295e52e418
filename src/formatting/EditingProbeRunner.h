#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formatting/EditingModelFiles.h"
#include "platform/language/LanguageRecognizing.h"
#include "platform/lm/LanguageModelRuntime.h"
#include "support/Clock.h"
#include "support/Executor.h"
#include "support/Task.h"

namespace murmly {

// What the probe uses; production values by default.
struct EditingProbeEnvironment {
  std::shared_ptr<lm::LanguageModelRuntime> runtime;  // the CPU runtime
  const LanguageRecognizing* recognizer = nullptr;      // CLD2
  Executor* backendExecutor = nullptr;                  // the backend's own queue
  Executor* deadlineExecutor = nullptr;                 // the shared workers; its clock times the run
  EditingModelFiles::Source source;                     // empty: the standard manifest and hub
  std::optional<std::filesystem::path> defaultDirectory;  // none: EditingModelFiles::directory()
  std::function<void(const std::string&)> print;        // standard output
  Duration budget = std::chrono::seconds(20);
};

// The --edit-text-file diagnostic: runs the local language-model edit once on a text file
// (verification, load, edit under a 20-second deadline, output check; no rules, no editor
// state) and prints one JSON object, or one failure line, on standard output:
//
//   {
//     "accepted": true,
//     "editingMs": 812.5,
//     "loadMs": 2310.25,
//     "output": "The model's answer, untrimmed, with \/ for every slash"
//   }
//
//   Editing probe failed: <name>
//
// <name> is the case of a LocalEditingError (unavailable, busy, incomplete, unsafeOutput,
// inputTooLong), else the unqualified type name of the error: Failure or ManifestError (model
// files), FileError (the text file is missing or not UTF-8; a model file cannot be read),
// DeadlineExceeded (the edit overran), LanguageModelError (the runtime cannot load or run the
// model), CancellationError.
class EditingProbeRunner {
 public:
  EditingProbeRunner() = delete;

  using Environment = EditingProbeEnvironment;

  // The argument after the first "--edit-text-file", or none (no such option, or it is last).
  static std::optional<std::string> textFilePath(const std::vector<std::string>& arguments);

  // Prints exactly one result and returns; never throws.
  static Task<void> run(std::string textFilePath, std::vector<std::string> arguments, Environment environment = {});

  // "Editing probe failed: <name>\n".
  static std::string failureLine(const std::exception_ptr& error);

 private:
  static Task<void> runWith(std::string textFilePath, std::vector<std::string> arguments,
                            std::shared_ptr<const Environment> environment);
};

// The launch mode: the probe with production objects; exit status 0 whatever it reports.
Task<int> runEditingProbeMode(std::string textFilePath, std::vector<std::string> arguments);

}  // namespace murmly
