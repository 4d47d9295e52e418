/*
 * Moves a dictation along as coroutine tasks on the main executor, steered by two values.
 * sessionEpoch_ tells a resumed step whether its result still counts, while activeEpoch_ is set
 * only from a start until that capture ends or fails. stopSession takes the samples from the
 * engine and launches process, which transcribes, formats, records and inserts in that order, with
 * a side task that warns when transcription is slow. A wait is where another start, stop, cancel
 * or failure can slip in, so shared state is written after an epoch check with no wait in between.
 */
#include "pipeline/DictationSessionCoordinator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "formatting/contract/FormattingBudget.h"
#include "formatting/contract/FormattingDeadline.h"
#include "formatting/contract/FormattingResult.h"
#include "support/Error.h"
#include "support/Format.h"
#include "support/Logger.h"
#include "support/Unicode.h"
#include "support/WorkerPool.h"

namespace murmly {

namespace {

Logger& logger() { return appLogger("audiocapture"); }

// The watchdog warns once transcription has run this many times longer than expected, and
// never sooner than the floor.
constexpr double kWatchdogFactor = 5;
// Recordings up to about 64.6 s get this floor, because their computed delay of 39 ms per second
// plus 480 ms stays below 3000 ms.
constexpr double kWatchdogFloorMs = 3000;
// Audio of a length that is not a finite number of seconds (a rate just above zero) would make
// the delay unbounded; an hour is far past any real recording.
constexpr double kWatchdogCeilingMs = 3'600'000;

// A zero, negative or NaN rate gives 0 seconds instead of a division by it, so such audio later
// counts as too short. 48000 samples at 16000 Hz give 3.0.
double secondsOf(std::size_t sampleCount, double sampleRate) {
  return sampleRate > 0 ? static_cast<double>(sampleCount) / sampleRate : 0;
}

double millisecondsBetween(TimePoint from, TimePoint to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The error as the application shows it: a MurmlyError unchanged, anything else through
// `wrap` with its description.
template <class Wrap>
MurmlyError murmlyErrorFrom(const std::exception_ptr& failure, Wrap wrap) {
  // Rethrowing is how the stored exception's type is found out. `failure` must not be null, which
  // both callers ensure by coming here only after a catch.
  try {
    std::rethrow_exception(failure);
  } catch (const MurmlyError& error) {
    return error;
  } catch (...) {
    return wrap(failure);
  }
}

}  // namespace

// The executor parameter is a pointer so that it can be left out, but the member is a reference;
// null is therefore resolved to the shared pool here, once.
DictationSessionCoordinator::DictationSessionCoordinator(Executor& mainExecutor, AppState& appState,
                                                         AudioCapturing& engine, Transcribing& transcriber,
                                                         TextFormatting& textFormatter, TextInserting& textInserter,
                                                         DictationHistoryRecording* history,
                                                         std::optional<Duration> formattingDeadline,
                                                         Executor* formattingExecutor)
    : main_(mainExecutor),
      appState_(appState),
      engine_(engine),
      transcriber_(transcriber),
      textFormatter_(textFormatter),
      textInserter_(textInserter),
      history_(history),
      formattingDeadline_(formattingDeadline),
      formattingExecutor_(formattingExecutor != nullptr ? *formattingExecutor : WorkerPool::shared()) {}

void DictationSessionCoordinator::advanceEpoch() { ++sessionEpoch_; }  // unsigned: wraps to 0

// Compares for equality only, so the counter may wrap without upsetting the order of sessions.
// `stage` serves the log line alone.
bool DictationSessionCoordinator::isCurrent(std::uint64_t epoch, const char* stage) const {
  if (sessionEpoch_ == epoch) return true;
  logger().info("Dictation %{public}llu was abandoned before %{public}s; dropping its result", epoch, stage);
  return false;
}

// The epoch test keeps a superseded run from dropping the handle that a newer recording has stored
// in the same member.
void DictationSessionCoordinator::releaseProcessingTask(std::uint64_t epoch) {
  if (sessionEpoch_ == epoch) processingTask_.reset();
}

// --- Start ---------------------------------------------------------------------------------------

void DictationSessionCoordinator::startSession() {
  assertOnExecutor(main_, "DictationSessionCoordinator");
  advanceEpoch();
  // Set before the engine has started, so a stop or cancel that arrives while the start is still
  // pending finds a session to end. A second start without a stop overwrites it, which supersedes
  // the first.
  activeEpoch_ = sessionEpoch_;
  const std::uint64_t startEpoch = sessionEpoch_;
  // Not kept and never cancelled: a superseded start sorts itself out by the epochs.
  auto start = [weak = weak_from_this(), startEpoch]() -> Task<void> {
    // The strong pointer is taken when the task runs, not when it is launched: a coordinator
    // destroyed before then ends the task, and one still alive is kept so across the wait.
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->awaitStart(startEpoch);
  };
  static_cast<void>(launch(main_, std::move(start)));
}

// Judges a finished start by activeEpoch_, not sessionEpoch_, since what matters is who owns the
// capture now. For example, start makes epoch 1, stop makes 2 and a new start makes 3: when the
// first start completes it finds 3 active and must not touch the engine, as cancelling would end
// the new recording.
Task<void> DictationSessionCoordinator::awaitStart(std::uint64_t startEpoch) {
  std::exception_ptr failure;
  try {
    co_await engine_.startRecording();
  } catch (...) {
    failure = std::current_exception();
  }

  if (!failure) {
    if (!activeEpoch_) {
      logger().info("Audio start completed after its session ended; cancelling");
      // The stop or cancel came before the engine was up, so no later call for this session would
      // end the capture.
      engine_.cancelRecording();
    } else if (*activeEpoch_ != startEpoch) {
      logger().info("Audio start completed after its session was superseded; leaving the current session alone");
    }
    co_return;
  }

  auto wrap = [](const std::exception_ptr& error) {
    return MurmlyError::generic("Audio capture failed to start: " + localizedDescription(error));
  };
  const MurmlyError error = murmlyErrorFrom(failure, wrap);
  if (activeEpoch_ && *activeEpoch_ == startEpoch) {
    // Clearing it makes a later stopSession return early instead of asking the engine for a
    // recording that never began.
    activeEpoch_.reset();
    appState_.transition(AppState::Phase::error(error));
  } else {
    logger().info("Audio start failed after its session ended; not surfacing: %{public}s", error.logDescription());
  }
}

// --- Stop ----------------------------------------------------------------------------------------

void DictationSessionCoordinator::stopSession() {
  assertOnExecutor(main_, "DictationSessionCoordinator");
  // Covers a repeated stop and a stop after a failed start.
  if (!activeEpoch_) return;
  // Processing runs under a new epoch, not the one of its start: a start at 1 is stopped at 2, and
  // process then checks against 2.
  advanceEpoch();
  activeEpoch_.reset();

  RecordedAudio audio = engine_.stopRecording();
  const double seconds = secondsOf(audio.samples.size(), audio.sampleRate);
  // The limit is inclusive: at 16000 Hz, 4800 samples (0.3 s) are transcribed and 4799 are not.
  if (audio.sampleRate > 0 && seconds >= kMinimumRecordingSeconds) {
    logger().info("Captured %{public}ld samples (%{public}fs) — transcribing", audio.samples.size(), seconds);
    startProcessing(std::move(audio.samples), audio.sampleRate, sessionEpoch_);
    return;
  }
  // Too short a recording is an ordinary ending, with a notice and the idle phase, not an error.
  logger().notice("Nothing captured: %{public}fs is below the %{public}fs minimum — not transcribing, not inserting",
                  seconds, kMinimumRecordingSeconds);
  appState_.notice = AppState::Notice::nothingCaptured;
  appState_.transition(AppState::Phase::idle());
}

// --- Processing ----------------------------------------------------------------------------------

void DictationSessionCoordinator::startProcessing(std::vector<float> samples, double sampleRate,
                                                  std::uint64_t epoch) {
  // Replaces an earlier handle without cancelling it: that task can no longer be current, so its
  // epoch checks drop whatever it still produces.
  processingTask_ = launch(
      main_, [weak = weak_from_this(), samples = std::move(samples), sampleRate, epoch]() mutable -> Task<void> {
        // The samples are moved out of the closure, which is why it is mutable and its body can
        // run only once.
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->process(std::move(samples), sampleRate, epoch);
      });
}

Task<void> DictationSessionCoordinator::process(std::vector<float> samples, double sampleRate,
                                                std::uint64_t epoch) {
  // The length must be taken before the samples are moved into the transcriber below, which leaves
  // the vector without them.
  Task<void> watchdog = launchWatchdog(secondsOf(samples.size(), sampleRate));

  std::optional<RawTranscript> transcript;
  std::exception_ptr failure;
  try {
    transcript = co_await transcriber_.transcribe(std::move(samples), sampleRate);
  } catch (...) {
    failure = std::current_exception();
  }
  // Stands ahead of the failure and epoch checks so that the timer is stopped on each path, a
  // superseded one included.
  watchdog.cancel();

  if (failure) {
    // failProcessing does its own epoch check, so an error thrown because the session was
    // cancelled is dropped and not shown.
    failProcessing(epoch, failure);
    co_return;
  }
  if (!isCurrent(epoch, "transcription")) co_return;

  // Trimming is for this test only; the text goes on untrimmed.
  if (trimmingWhitespaceAndNewlines(transcript->text).empty()) {
    logger().notice("Nothing heard: %{public}fs of audio produced an empty transcript — not inserting",
                    transcript->audioDuration);
    appState_.notice = AppState::Notice::nothingHeard;
    releaseProcessingTask(epoch);
    appState_.transition(AppState::Phase::idle());
    co_return;
  }

  // Stored before formatting, so the raw words are available even if the dictation is superseded
  // during that wait.
  appState_.lastRawTranscript = transcript->text;
  const std::string text = co_await formatText(*transcript);
  if (!isCurrent(epoch, "formatting")) co_return;

  std::optional<Uuid> entry;
  // Recorded before insertion, so the text is kept when inserting fails. If the history declines
  // it, `entry` stays empty and no outcome is marked.
  if (history_ != nullptr) entry = history_->record(text);

  appState_.transition(AppState::Phase::inserting());
  bool inserted = false;
  try {
    inserted = co_await textInserter_.insert(text);
  } catch (...) {
    // Insertion reports failures as false; an inserter stopped by cancellation did not insert.
    inserted = false;
  }
  // Before the epoch check: the history learns the outcome even of a superseded dictation.
  if (entry) history_->markInserted(*entry, inserted);
  // Superseded during insertion: the text may already be in place, so only the handle and the
  // phase are left to the newer session.
  if (!isCurrent(epoch, "insertion")) co_return;

  logger().info("Dictation complete: %{public}fs -> %{public}ld chars in %{public}f ms, inserted=%{bool,public}d",
                transcript->audioDuration, graphemeCount(text), transcript->latencyMs, inserted);
  releaseProcessingTask(epoch);
  appState_.transition(AppState::Phase::idle());
}

void DictationSessionCoordinator::failProcessing(std::uint64_t epoch, const std::exception_ptr& failure) {
  if (!isCurrent(epoch, "failure")) return;
  auto wrap = [](const std::exception_ptr& error) {
    // Prefers the error's own description and falls back to the localised one when it has none.
    return MurmlyError::transcriptionFailed(errorDescription(error).value_or(localizedDescription(error)));
  };
  const MurmlyError error = murmlyErrorFrom(failure, wrap);
  logger().error("Dictation failed: %{public}s", error.logDescription());
  releaseProcessingTask(epoch);
  appState_.transition(AppState::Phase::error(error));
}

// --- Formatting ----------------------------------------------------------------------------------

Task<std::string> DictationSessionCoordinator::formatText(const RawTranscript& transcript) {
  // Formatter errors end in the raw text, never in an exception to the caller. The transcript
  // reference stays valid across the waits because process holds the object in its own frame while
  // it awaits this.
  const TimePoint started = main_.clock().now();
  enum class Outcome { formatted, overrun, failed };
  Outcome outcome = Outcome::failed;
  FormattingResult result;
  Duration budget{};
  std::exception_ptr failure;
  try {
    // Asked on every dictation, also when a fixed deadline replaces the answer.
    const Duration asked = co_await textFormatter_.deadline();
    // Still inside the try, so a formatter that throws when asked for its deadline also leads to
    // the raw text.
    budget = formattingDeadline_.value_or(asked);
    // The copy of the transcript lives in the operation, which outlives this call when the
    // formatting run is abandoned.
    auto operation = [&formatter = textFormatter_, raw = transcript]() -> Task<FormattingResult> {
      co_return co_await formatter.format(raw);
    };
    result = co_await FormattingDeadline::run(budget, operation, formattingExecutor_);
    outcome = Outcome::formatted;
  } catch (const FormattingBudget::DeadlineExceeded&) {
    // This handler must precede the catch-all, which would otherwise report an overrun as a
    // failure.
    outcome = Outcome::overrun;
  } catch (...) {
    failure = std::current_exception();
  }

  switch (outcome) {
    case Outcome::formatted: {
      const double elapsedMs = millisecondsBetween(started, main_.clock().now());
      const std::string summary =
          result.summary(static_cast<std::int64_t>(graphemeCount(transcript.text)), elapsedMs);
      // Tested before `abandoned`, so an empty result is replaced whatever else the formatter
      // reports.
      if (trimmingWhitespaceAndNewlines(result.text).empty()) {
        logger().error("%{public}s — formatting emptied the transcript; inserting the Raw Transcript", summary);
        co_return transcript.text;
      }
      // Affects only the log level and wording; result.text is returned either way.
      if (result.abandoned) {
        logger().notice("%{public}s — safety valve tripped; the Raw Transcript is what gets inserted", summary);
      } else {
        logger().info("%{public}s", summary);
      }
      co_return result.text;
    }
    case Outcome::overrun:
      logger().error(
          "Formatting exceeded its %{public}f ms deadline; inserting the Raw Transcript. ⚠️ The result is abandoned, "
          "not stopped — see FormattingBudget.",
          toMilliseconds(budget));
      co_return transcript.text;
    case Outcome::failed:
      break;
  }
  logger().error("Formatting failed (%{public}s); inserting the Raw Transcript", localizedDescription(failure));
  co_return transcript.text;
}

// --- Watchdog ------------------------------------------------------------------------------------

Task<void> DictationSessionCoordinator::launchWatchdog(double seconds) {
  // For 120 s of audio: (780 + 80) * 1.2 = 1032 ms expected, times 5 gives a warning after 5160
  // ms. For 10 s: 174 ms expected and 870 ms computed, which the floor raises to 3000.
  const double expectedMs = (std::max(seconds, 0.0) * 6.5 + 80) * 1.2;
  double delayMs = std::round(expectedMs * kWatchdogFactor);
  if (delayMs < kWatchdogFloorMs) delayMs = kWatchdogFloorMs;
  // Also catches NaN, which fails every comparison, before it reaches the integer duration.
  if (!(delayMs <= kWatchdogCeilingMs)) delayMs = kWatchdogCeilingMs;

  // Captures plain numbers and not the coordinator, so the timer neither keeps it alive nor
  // depends on it.
  return launch(main_, [seconds, expectedMs, delayMs]() -> Task<void> {
    try {
      co_await sleepFor(milliseconds(delayMs));
    } catch (const CancellationError&) {
      // Checked below, like a sleep that ran out.
    }
    if (isTaskCancelled()) co_return;
    logger().error("%{public}s",
                   formatString("Transcription of %.1f s of audio is still running after %.1f s (expected ≈ %.0f ms). "
                                "Still waiting — there is no hard timeout, and nothing to fall back to (PRI-8 §6.3).",
                                seconds, delayMs / 1000, expectedMs));
  });
}

// --- Cancel and fail -----------------------------------------------------------------------------

void DictationSessionCoordinator::cancelSession() {
  assertOnExecutor(main_, "DictationSessionCoordinator");
  // With neither a capture nor a processing task there is nothing to abandon, and the engine is
  // not called.
  if (!activeEpoch_ && !processingTask_) return;
  advanceEpoch();
  activeEpoch_.reset();
  if (processingTask_) {
    // Cancelling is only a request; the epoch advanced above is what makes a late result stale.
    processingTask_->cancel();
    processingTask_.reset();
  }
  // Also reached when only processing was under way, after stopRecording has already returned.
  engine_.cancelRecording();
}

// Has no guard, so the error is shown even when nothing is in progress. The epoch advances first,
// so a run still in flight cannot later replace the error with idle.
void DictationSessionCoordinator::fail(const MurmlyError& error) {
  advanceEpoch();
  activeEpoch_.reset();
  if (processingTask_) {
    processingTask_->cancel();
    processingTask_.reset();
  }
  appState_.transition(AppState::Phase::error(error));
}

}  // namespace murmly
