#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formatting/contract/TextFormatting.h"
#include "pipeline/AppState.h"
#include "pipeline/AudioCapturing.h"
#include "pipeline/DictationHistoryRecording.h"
#include "pipeline/MurmlyError.h"
#include "pipeline/RawTranscript.h"
#include "pipeline/TextInserting.h"
#include "pipeline/Transcribing.h"
#include "support/Clock.h"
#include "support/Executor.h"
#include "support/Task.h"

namespace murmly {

// Carries one dictation from the start of capture to the inserted text: starts and stops the
// capture, has the recording transcribed, formats the transcript within a deadline (falling
// back to the raw transcript whenever formatting fails, overruns or yields nothing), records
// the text in the history, inserts it, records the outcome and returns the phase to idle.
//
// Every start, stop, cancel and fail advances a 64-bit session epoch (wrapping). Each
// asynchronous step re-checks after every wait that its dictation still holds the current
// epoch, and a superseded one drops its result with a log line instead of touching the state.
//
// Main thread only: every operation is synchronous and returns at once; the work it starts
// runs as tasks on the main executor that hold the coordinator weakly, so create it with
// std::make_shared. The stages are not owned: they must outlive the coordinator and, for the
// formatter, any formatting run it abandoned. The coordinator moves the phase only to idle,
// inserting and error; its callers move it into recording and processing (and to idle on a
// cancel) just before they call it.
class DictationSessionCoordinator : public std::enable_shared_from_this<DictationSessionCoordinator> {
 public:
  // Recordings shorter than this are not transcribed.
  static constexpr double kMinimumRecordingSeconds = 0.3;

  // `history` may be null (no history is written). `formattingDeadline`, when present, replaces
  // the formatter's own deadline. The formatting run's operation and timer are launched on
  // `formattingExecutor` (the shared worker threads when null).
  DictationSessionCoordinator(Executor& mainExecutor, AppState& appState, AudioCapturing& engine,
                              Transcribing& transcriber, TextFormatting& textFormatter, TextInserting& textInserter,
                              DictationHistoryRecording* history,
                              std::optional<Duration> formattingDeadline = std::nullopt,
                              Executor* formattingExecutor = nullptr);
  DictationSessionCoordinator(const DictationSessionCoordinator&) = delete;
  DictationSessionCoordinator& operator=(const DictationSessionCoordinator&) = delete;

  // Begins capture for a new dictation.
  void startSession();
  // Ends capture and starts processing; does nothing without a running capture.
  void stopSession();
  // Abandons the current dictation, recording or processing; does not touch the phase.
  void cancelSession();
  // Abandons the current dictation and shows `error`.
  void fail(const MurmlyError& error);

  // The task processing the last stopped recording; present exactly while a dictation is
  // being transcribed, formatted or inserted. It is released before the phase returns to idle
  // or error at the end of processing.
  const std::optional<Task<void>>& processingTask() const { return processingTask_; }

  std::uint64_t sessionEpoch() const { return sessionEpoch_; }
  std::optional<std::uint64_t> activeEpoch() const { return activeEpoch_; }

 private:
  Task<void> awaitStart(std::uint64_t startEpoch);
  void startProcessing(std::vector<float> samples, double sampleRate, std::uint64_t epoch);
  Task<void> process(std::vector<float> samples, double sampleRate, std::uint64_t epoch);
  void failProcessing(std::uint64_t epoch, const std::exception_ptr& failure);
  Task<std::string> formatText(const RawTranscript& transcript);
  Task<void> launchWatchdog(double seconds);
  bool isCurrent(std::uint64_t epoch, const char* stage) const;
  void releaseProcessingTask(std::uint64_t epoch);
  void advanceEpoch();

  Executor& main_;
  AppState& appState_;
  AudioCapturing& engine_;
  Transcribing& transcriber_;
  TextFormatting& textFormatter_;
  TextInserting& textInserter_;
  DictationHistoryRecording* history_;
  const std::optional<Duration> formattingDeadline_;
  Executor& formattingExecutor_;

  std::uint64_t sessionEpoch_ = 0;
  std::optional<std::uint64_t> activeEpoch_;
  std::optional<Task<void>> processingTask_;
};

}  // namespace murmly
