/*
 * Runs one transcriber over a list of files and gathers the report line by line. Preparation comes
 * first, and if it fails the report ends there without touching a file. After that each file has
 * its own try block, so one failure adds a line and the loop goes on.
 */
#include "audio/TranscriptionProbeRunner.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "audio/AudioFileTranscription.h"
#include "audio/DecimalText.h"
#include "audio/ErrorText.h"
#include "support/Clock.h"
#include "support/Error.h"

namespace murmly {
std::string expandingTilde(const std::string& path) {
  // Only the user's own home is expanded: "~" and "~/a.wav" change, while "~name/a.wav" is
  // returned as it is.
  if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return path;
  // substr(1) keeps the slash, so "~/a.wav" with HOME=/home/u becomes "/home/u/a.wav".
  return std::string(home) + path.substr(1);
}

// The coroutine owns the paths but only refers to the transcriber, which must outlive the task.
Task<std::string> TranscriptionProbeRunner::run(std::vector<std::string> paths, Transcribing& transcriber) {
  std::vector<std::string> lines;
  lines.push_back("Transcription probe — " + std::to_string(paths.size()) + " file(s)");
  const std::uint64_t started = monotonicNanoseconds();
  std::optional<std::string> prepareFailure;
  try {
    co_await transcriber.prepare();
  } catch (const std::exception& error) {
    prepareFailure = errorText(error);
  }
  if (prepareFailure) {
    lines.push_back("prepare FAILED: " + *prepareFailure);
    co_return printTranscriptions(lines);
  }
  lines.push_back("prepare: " + fixedDecimal(static_cast<double>(monotonicNanoseconds() - started) / 1e6, 1) + " ms");

  for (const std::string& path : paths) {
    const std::string expanded = expandingTilde(path);
    const std::string name = std::filesystem::path(expanded).filename().string();
    std::optional<std::string> failure;
    try {
      DecodedAudioFile audio = decodeAudioFile(expanded);
      // Moving the samples out leaves sampleRate intact, as it is a separate member.
      const RawTranscript transcript = co_await transcriber.transcribe(std::move(audio.samples), audio.sampleRate);
      lines.push_back(name + "  " + fixedDecimal(transcript.audioDuration, 2) + "s audio  " +
                      fixedDecimal(transcript.latencyMs, 1) + " ms  confidence " +
                      fixedDecimal(transcript.confidence, 3));
      lines.push_back("  → " + transcript.text);
    } catch (const std::exception& error) {
      failure = errorText(error);
    }
    if (failure) lines.push_back(name + "  FAILED: " + *failure);
  }
  co_return printTranscriptions(lines);
}

}  // namespace murmly

namespace murmly {

// The shared pointer stays in this coroutine's frame, keeping the transcriber alive while run()
// uses it by reference. Failures show up only in the report, not in the exit status.
Task<int> runTranscriptionProbe(std::vector<std::string> paths, std::shared_ptr<Transcribing> transcriber) {
  co_await TranscriptionProbeRunner::run(std::move(paths), *transcriber);
  co_return 0;
}

}  // namespace murmly
