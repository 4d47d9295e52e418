/*
 * Turns a raw transcript into formatted text, first by rules on the worker executor and then, with
 * editing on and the model ready, by one time-limited model answer. A load or download occupies
 * modelTask_ and an edit occupies editTask_, so a held handle also means busy. Unloads form a
 * chain that loads and downloads wait for. Switch changes and cancelled downloads advance
 * counters; work that resumes after an await compares them with the values it started with and
 * leaves the published state alone when they differ.
 */
#include "formatting/LocalTextEditor.h"

#include "formatting/EditingModelFiles.h"
#include "support/ExecutorHops.h"
#include "formatting/contract/FormattingDeadline.h"
#include "formatting/FormattingRules.h"
#include "formatting/LocalEditingBackend.h"
#include "pipeline/RawTranscript.h"
#include "support/Format.h"
#include "support/UserDefaults.h"
#include "support/WorkerPool.h"

namespace murmly {
namespace fs = std::filesystem;

std::shared_ptr<LocalTextEditor> LocalTextEditor::make(Executor& main, UserDefaults& defaults,
                                                       std::shared_ptr<LocalEditingGenerating> backend,
                                                       fs::path directory, IsInstalled isInstalled,
                                                       VerifyModel verifyModel, Duration editDeadline,
                                                       Environment environment) {
  return std::shared_ptr<LocalTextEditor>(new LocalTextEditor(main, defaults, std::move(backend), std::move(directory),
                                                              std::move(isInstalled), std::move(verifyModel),
                                                              editDeadline, std::move(environment)));
}

// Restores the saved switch but starts no load, even when it is on; it takes a later prepare() to
// bring the model to ready.
LocalTextEditor::LocalTextEditor(Executor& main, UserDefaults& defaults, std::shared_ptr<LocalEditingGenerating> backend,
                                 fs::path directory, IsInstalled isInstalled, VerifyModel verifyModel,
                                 Duration editDeadline, Environment environment)
    : main_(main),
      defaults_(defaults),
      backend_(std::move(backend)),
      directory_(std::move(directory)),
      isInstalled_(std::move(isInstalled)),
      verifyModel_(std::move(verifyModel)),
      editDeadline_(editDeadline),
      environment_(std::move(environment)),
      enabled_(defaults.boolForKey(kEnabledKey)),
      state_(State::missing()) {
  if (!environment_.downloadModel) {
    environment_.downloadModel = [](fs::path target, std::function<void(int)> progress) {
      return EditingModelFiles::download(std::move(target), std::move(progress));
    };
  }
  if (environment_.workers == nullptr) environment_.workers = &WorkerPool::shared();
  if (environment_.recognizer == nullptr) environment_.recognizer = &LanguageRecognizing::standard();
  state_.set(presenceState());
}

LocalTextEditor::State LocalTextEditor::presenceState() const {
  return isInstalled_(directory_) ? State::installed() : State::missing();
}

void LocalTextEditor::notify() {
  if (didChange_) didChange_();
}

Task<Duration> LocalTextEditor::deadline() {
  // The weak pointer lets a queued read outlive the editor. A gone or switched-off editor answers
  // 800 ms; with the default 20 s budget an enabled one answers 21 s, which leaves a second for
  // the rule step and for the edit's own timeout to end first.
  auto read = [weak = weak_from_this()]() -> Task<Duration> {
    auto self = weak.lock();
    if (!self || !self->enabled_.get()) co_return std::chrono::milliseconds(800);
    co_return self->editDeadline_ + std::chrono::seconds(1);
  };
  return runTaskOn(main_, std::move(read));
}

Task<FormattingResult> LocalTextEditor::format(const RawTranscript& transcript) {
  // Holds the editor and a copy of the text, so the pass depends on neither the caller's pointer
  // nor its transcript reference.
  auto pass = [self = shared_from_this(), raw = transcript.text]() { return self->formatOnMain(raw); };
  return runTaskOn(main_, std::move(pass));
}

Task<FormattingResult> LocalTextEditor::formatOnMain(std::string raw) {
  auto rules = [raw] {
    return FormattingRules::apply(raw, FormattingRules::nonLexicalFillers, FormattingRules::lexicalFillers,
                                  FormattingRules::FillerRemoval{true, false}, 0.25);
  };
  const FormattingResult ruleResult = co_await runOn(*environment_.workers, std::move(rules));
  if (!enabled_.get()) co_return ruleResult;
  // A held editTask_ means another edit is running; this transcript then gets its rule result at
  // once instead of queueing behind it.
  if (state_.get() != State::ready() || editTask_) {
    lastResult_ = kNotReady;
    notify();
    co_return ruleResult;
  }

  const std::int64_t startRevision = revision_;
  auto operation = [backend = backend_, text = ruleResult.text] { return backend->generate(text); };
  editTask_ = std::make_shared<Task<std::string>>(
      launch(main_, FormattingDeadline::run(editDeadline_, std::move(operation), *environment_.workers)));
  const TimePoint start = main_.clock().now();
  const FormattingResult original{raw, {}, false};

  std::exception_ptr failure;
  std::optional<std::string> accepted;
  try {
    std::string answer = co_await awaitForwardingCancellation(main_, editTask_);
    if (isTaskCancelled()) throw CancellationError();
    // Comparing the counter catches a switch turned off and on again during the edit: enabled_ is
    // true once more, but revision_ went from, say, 4 to 6, so the answer is stale.
    if (!enabled_.get() || revision_ != startRevision) {
      editTask_.reset();
      co_return ruleResult;
    }
    accepted = LocalEditingBackend::validatedOutput(answer, ruleResult.text, *environment_.recognizer);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A switch change has already cleared lastResult_, so an edit it interrupted must not write a
    // status over it. Either way the caller gets the raw transcript with no edits, not the rule
    // result.
    if (enabled_.get() && revision_ == startRevision) {
      bool timedOut = false;
      try {
        std::rethrow_exception(failure);
      } catch (const FormattingBudget::DeadlineExceeded&) {
        timedOut = true;
      } catch (...) {
      }
      lastResult_ = timedOut ? kTimedOut : kSkipped;
      notify();
    }
    editTask_.reset();
    co_return original;
  }
  const double seconds = std::chrono::duration<double>(main_.clock().now() - start).count();
  lastResult_ = formatString(kAppliedFormat, seconds);
  notify();
  editTask_.reset();
  co_return FormattingResult{std::move(*accepted), {}, false};
}

// Starts an unload that first waits for the previous one, so the backend's unloads keep their
// order. unloadTask_ holds the newest link, and waiting for it covers the earlier ones.
std::shared_ptr<Task<void>> LocalTextEditor::chainUnload() {
  auto unload = [previous = unloadTask_, backend = backend_]() -> Task<void> {
    if (previous) {
      try {
        co_await *previous;
      } catch (...) {
        // An unload never fails; an abandoned one leaves nothing to wait for.
      }
    }
    co_await backend->unload();
  };
  unloadTask_ = std::make_shared<Task<void>>(launch(main_, std::move(unload)));
  return unloadTask_;
}

void LocalTextEditor::setEnabled(bool value) {
  if (value == enabled_.get()) return;
  enabled_.set(value);
  defaults_.set(kEnabledKey, value);
  ++revision_;
  // Cancels but keeps editTask_: formatOnMain() clears it when the cancelled edit has ended, and
  // until then a new edit is refused.
  if (editTask_) editTask_->cancel();
  lastResult_.clear();
  if (!value) {
    // Switching off also gives up a running load or download; the advanced counter keeps its
    // ending from overwriting the state set here or clearing a newer modelTask_.
    ++modelRevision_;
    if (modelTask_) modelTask_->cancel();
    modelTask_.reset();
    state_.set(presenceState());
    chainUnload();
  } else {
    // Does nothing while a download runs; that download calls prepare() itself when it succeeds.
    prepare();
  }
  notify();
}

void LocalTextEditor::prepare() {
  if (!enabled_.get() || modelTask_ || state_.get() == State::ready()) return;
  if (!isInstalled_(directory_)) {
    state_.set(State::missing());
    notify();
    return;
  }
  state_.set(State::loading());
  notify();
  const std::int64_t startRevision = modelRevision_;
  // Waits for the unload pending at this moment, because one that ran after the load would drop
  // the new model. The weak pointer keeps the task from extending the editor's life.
  auto load = [weak = weak_from_this(), startRevision, unload = unloadTask_, verify = verifyModel_,
               backend = backend_, directory = directory_]() -> Task<void> {
    bool succeeded = false;
    try {
      if (unload) {
        try {
          co_await *unload;
        } catch (...) {
        }
      }
      checkCancellation();
      co_await verify(directory);
      checkCancellation();
      co_await backend->load(directory);
      checkCancellation();
      succeeded = true;
    } catch (...) {
    }
    auto self = weak.lock();
    if (!self || self->modelRevision_ != startRevision) co_return;
    if (succeeded && !self->enabled_.get()) co_return;
    self->state_.set(succeeded ? State::ready() : State::failed());
    self->modelTask_.reset();
    self->notify();
  };
  modelTask_ = std::make_shared<Task<void>>(launch(main_, std::move(load)));
}

void LocalTextEditor::download() {
  if (modelTask_) return;
  state_.set(State::downloading(0));
  notify();
  const std::int64_t startRevision = modelRevision_;
  // The files are replaced under no loaded model: unload first, and load again afterwards when
  // editing is on (prepare() after the download).
  std::shared_ptr<Task<void>> unload = chainUnload();
  auto fetch = [weak = weak_from_this(), startRevision, unload, downloadModel = environment_.downloadModel,
                directory = directory_, &main = main_]() -> Task<void> {
    auto progress = [weak, startRevision, &main](int percent) {
      // Reports may come from another thread, so they are applied on main. One that arrives after
      // the download has ended finds another state and is dropped, so installed does not fall back
      // to a percentage.
      main.post([weak, startRevision, percent] {
        auto self = weak.lock();
        if (!self || self->modelRevision_ != startRevision) return;
        if (self->state_.get().kind() != State::Kind::downloading) return;
        self->state_.set(State::downloading(percent));
        self->notify();
      });
    };
    bool succeeded = false;
    try {
      try {
        co_await *unload;
      } catch (...) {
      }
      checkCancellation();
      co_await downloadModel(directory, progress);
      succeeded = true;
    } catch (...) {
    }
    auto self = weak.lock();
    if (!self || self->modelRevision_ != startRevision) co_return;
    // Must be cleared before prepare(), which returns at once while a model task is held.
    self->modelTask_.reset();
    if (succeeded) {
      self->state_.set(State::installed());
      if (self->enabled_.get()) self->prepare();
    } else {
      self->state_.set(State::failed());
    }
    self->notify();
  };
  modelTask_ = std::make_shared<Task<void>>(launch(main_, std::move(fetch)));
}

// Gives up whichever model task is held, a load as well as a download, and falls back to what
// isInstalled_ reports.
void LocalTextEditor::cancelDownload() {
  ++modelRevision_;
  if (modelTask_) modelTask_->cancel();
  modelTask_.reset();
  state_.set(presenceState());
  notify();
}

}  // namespace murmly
