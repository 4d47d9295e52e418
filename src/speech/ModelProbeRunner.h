#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pipeline/Transcribing.h"
#include "speech/ModelStoring.h"
#include "support/Task.h"

namespace murmly {

// The "--model-probe" diagnostic: scripts the speech-model store and the transcriber step by
// step, times each step, and writes a report of what happened and of the inventory after each
// step to standard output and the log ("modelstore").
namespace ModelProbeRunner {

// One probe step.
class Step {
 public:
  enum class Kind { download, deleteModel, select, activate, transcribe, list, redownload };

  static Step download(SpeechModelID id) { return {Kind::download, std::move(id.rawValue)}; }
  static Step deleteModel(SpeechModelID id) { return {Kind::deleteModel, std::move(id.rawValue)}; }
  static Step select(SpeechModelID id) { return {Kind::select, std::move(id.rawValue)}; }
  static Step activate(SpeechModelID id) { return {Kind::activate, std::move(id.rawValue)}; }
  // `path` exactly as written on the command line.
  static Step transcribe(std::string path) { return {Kind::transcribe, std::move(path)}; }
  static Step list() { return {Kind::list, {}}; }
  static Step redownload() { return {Kind::redownload, {}}; }

  Kind kind() const { return kind_; }
  // The model id of download, delete, select and activate; the path of transcribe.
  const std::string& value() const { return value_; }
  SpeechModelID id() const { return SpeechModelID{value_}; }

  bool operator==(const Step&) const = default;

 private:
  Step(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  std::string value_;
};

// Decodes an audio file into 16 kHz mono samples and their rate; throws what the decoder throws.
using AudioFileDecoder = std::function<std::pair<std::vector<float>, double>(const std::string& path)>;

// The steps named by the launch arguments (the program path first), in order; possibly none.
std::vector<Step> steps(const std::vector<std::string>& arguments);

// One value ("verb" or "verb=argument"); none for an unknown verb or a missing argument.
std::optional<Step> parseStep(std::string_view value);

// Runs the steps on the calling task's executor (the store's), and answers the report text it
// wrote. Never fails. Owns the store's change handler while it runs and clears it at the end.
Task<std::string> run(std::vector<Step> steps, ModelStoring& store, Transcribing& transcriber,
                      AudioFileDecoder decode, std::ostream& out);

// "  active: …", one line per catalogue model, "  reclaimable: … MB".
std::vector<std::string> inventoryLines(const ModelStoring& store);

// Logs each line and writes them joined by line feeds, plus one, to `out`; answers the text.
std::string emit(const std::vector<std::string>& lines, std::ostream& out);

// "ready", "absent", "installed", "downloading(fraction: 0.25)", "failed(\"…\")".
std::string render(const ModelInventory::InstallationState& state);
std::string render(const ModelAvailability& availability);

}  // namespace ModelProbeRunner

}  // namespace murmly
