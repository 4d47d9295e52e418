#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pipeline/Transcribing.h"
#include "support/Task.h"

namespace murmly {

// The "--transcribe-file" mode: prepares the transcriber, decodes and transcribes each file in
// turn and prints one report (audio length, latency, confidence and text per file; a failure
// line for a file that cannot be decoded or transcribed). Runs on the main executor; answers
// the report.
class TranscriptionProbeRunner {
 public:
  static Task<std::string> run(std::vector<std::string> paths, Transcribing& transcriber);
};

// The mode as the launcher runs it: the probe over `paths` with `transcriber`; exit status 0.
Task<int> runTranscriptionProbe(std::vector<std::string> paths, std::shared_ptr<Transcribing> transcriber);

// `path` with a leading "~" (alone or before "/") replaced by the home folder.
std::string expandingTilde(const std::string& path);

}  // namespace murmly
