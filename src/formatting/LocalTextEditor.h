#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "formatting/LocalEditingGenerating.h"
#include "formatting/contract/TextFormatting.h"
#include "platform/language/LanguageRecognizing.h"
#include "support/Clock.h"
#include "support/Executor.h"
#include "support/Published.h"
#include "support/Task.h"

namespace murmly {

class UserDefaults;

// What the editor uses besides its constructor's arguments; production values by default.
struct LocalTextEditorEnvironment {
  using DownloadModel = std::function<Task<void>(std::filesystem::path, std::function<void(int)>)>;
  // EditingModelFiles::download.
  DownloadModel downloadModel;
  // Where the rule step and the edit's deadline race run: the shared worker threads.
  Executor* workers = nullptr;
  // The output check's language recogniser.
  const LanguageRecognizing* recognizer = nullptr;
};


// The production formatter of the dictation pipeline and the owner of the editing model's
// lifecycle. Every transcript gets the rule formatter; when local editing is switched on and
// the model is ready, the rule result is also edited once by the local language model under a
// 20-second budget, and the answer replaces the text only when it passes the output check.
//
// Main-thread object: every member runs on `main` (format() and deadline() hop there
// themselves). Work leaves the main thread for the rule step, the backend's calls, and the
// model files' verification and download. Superseded work is cancelled where a handle is held
// and recognised by `revision` / `modelRevision` when it ends, so late outcomes change nothing.
class LocalTextEditor final : public TextFormatting, public std::enable_shared_from_this<LocalTextEditor> {
 public:
  static constexpr const char* kEnabledKey = "formatting.localEditing.enabled";

  // The editing model's state; two states are equal when their cases are, and for downloading
  // their percents.
  class State {
   public:
    enum class Kind { downloading, missing, installed, loading, ready, failed };
    static State downloading(int percent) { return State(Kind::downloading, percent); }
    static State missing() { return State(Kind::missing); }
    static State installed() { return State(Kind::installed); }
    static State loading() { return State(Kind::loading); }
    static State ready() { return State(Kind::ready); }
    static State failed() { return State(Kind::failed); }
    Kind kind() const { return kind_; }
    // The last reported whole percent while downloading, else 0.
    int percent() const { return percent_; }
    bool operator==(const State&) const = default;

   private:
    explicit State(Kind kind, int percent = 0) : kind_(kind), percent_(percent) {}
    Kind kind_;
    int percent_;
  };

  using IsInstalled = std::function<bool(const std::filesystem::path&)>;
  using VerifyModel = std::function<Task<void>(std::filesystem::path)>;
  using DownloadModel = LocalTextEditorEnvironment::DownloadModel;

  using Environment = LocalTextEditorEnvironment;

  // `editDeadline` is the budget of one language-model edit (20 s unless the caller says
  // otherwise); the formatting deadline with editing on is one second more.
  static std::shared_ptr<LocalTextEditor> make(Executor& main, UserDefaults& defaults,
                                               std::shared_ptr<LocalEditingGenerating> backend,
                                               std::filesystem::path directory, IsInstalled isInstalled,
                                               VerifyModel verifyModel,
                                               Duration editDeadline = std::chrono::seconds(20),
                                               Environment environment = {});

  // TextFormatting.
  Task<Duration> deadline() override;
  Task<FormattingResult> format(const RawTranscript& transcript) override;

  void setEnabled(bool enabled);
  void prepare();
  void download();
  void cancelDownload();

  const Published<bool>& enabled() const { return enabled_; }
  const Published<State>& state() const { return state_; }
  // For observers besides the one didChange callback (the settings window).
  [[nodiscard]] Subscription subscribeEnabled(std::function<void(const bool&)> subscriber) {
    return enabled_.subscribe(std::move(subscriber));
  }
  [[nodiscard]] Subscription subscribeState(std::function<void(const State&)> subscriber) {
    return state_.subscribe(std::move(subscriber));
  }
  // The status line of the last edit attempt; empty at first and after every switch change.
  const std::string& lastResult() const { return lastResult_; }
  // Called after changes of enabled, state and lastResult.
  void setDidChange(std::function<void()> callback) { didChange_ = std::move(callback); }
  const std::filesystem::path& directory() const { return directory_; }
  Duration editDeadline() const { return editDeadline_; }

  static constexpr const char* kAppliedFormat = "Last edit: applied (%.1f s)";
  static constexpr const char* kTimedOut = "Last edit: timed out — original kept";
  static constexpr const char* kSkipped = "Last edit: skipped — original kept";
  static constexpr const char* kNotReady = "Last edit: skipped — model not ready";

 private:
  LocalTextEditor(Executor& main, UserDefaults& defaults, std::shared_ptr<LocalEditingGenerating> backend,
                  std::filesystem::path directory, IsInstalled isInstalled, VerifyModel verifyModel,
                  Duration editDeadline, Environment environment);
  Task<FormattingResult> formatOnMain(std::string raw);
  State presenceState() const;
  void notify();
  std::shared_ptr<Task<void>> chainUnload();

  Executor& main_;
  UserDefaults& defaults_;
  std::shared_ptr<LocalEditingGenerating> backend_;
  std::filesystem::path directory_;
  std::int64_t revision_ = 0;
  std::int64_t modelRevision_ = 0;
  std::shared_ptr<Task<void>> modelTask_;
  std::shared_ptr<Task<void>> unloadTask_;
  std::shared_ptr<Task<std::string>> editTask_;
  IsInstalled isInstalled_;
  VerifyModel verifyModel_;
  Duration editDeadline_;
  Environment environment_;
  Published<bool> enabled_;
  Published<State> state_;
  std::string lastResult_;
  std::function<void()> didChange_;
};

}  // namespace murmly
