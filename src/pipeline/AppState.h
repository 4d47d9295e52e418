#pragma once

#include "pipeline/ASRReadiness.h"
#include "pipeline/MurmlyError.h"
#include "speech/models/ModelAvailability.h"
#include "speech/models/ModelInventory.h"
#include "speech/models/ModelStoreSnapshot.h"
#include "speech/models/SpeechModelID.h"
#include "support/Executor.h"
#include "support/Published.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murmly {

// The one observable state object of the program: where the dictation stands, the last texts,
// secure input, the microphone level, the speech engine's readiness and a copy of the model
// store's state.
//
// Main thread only (no lock). Every assignment to a published field, also of an unchanged value,
// bumps objectWillChange and notifies the field's subscribers, synchronously and before the field
// holds the new value. The phase changes only through transition(); the model fields only
// through applyModelSnapshot().
class AppState {
 public:
  // Where the current dictation stands.
  class Phase {
   public:
    enum class Kind { recording, error, idle, processing, inserting };

    // `handsFree`: false while the trigger key is held, true after a double tap or the lock.
    static Phase recording(bool handsFree) { return Phase(Kind::recording, handsFree, std::nullopt); }
    static Phase error(MurmlyError error) { return Phase(Kind::error, false, std::move(error)); }
    static Phase idle() { return Phase(); }
    static Phase processing() { return Phase(Kind::processing, false, std::nullopt); }
    static Phase inserting() { return Phase(Kind::inserting, false, std::nullopt); }

    Phase() = default;

    Kind kind() const { return kind_; }
    bool isRecording() const { return kind_ == Kind::recording; }
    // The flag of recording; false for every other phase.
    bool handsFree() const { return handsFree_; }
    // The error of the error phase; none for every other phase.
    const std::optional<MurmlyError>& murmlyError() const { return error_; }

    // Same case with equal payloads.
    bool operator==(const Phase&) const = default;

    // The menu's status line: "Idle", "Recording", "Recording (hands-free)", "Processing",
    // "Inserting", or "Error: " and the error's text.
    std::string statusLine() const;
    // For log lines: "idle", "recording(handsFree: true)", "error(microphoneDenied)".
    std::string logDescription() const;

   private:
    Phase(Kind kind, bool handsFree, std::optional<MurmlyError> error)
        : kind_(kind), handsFree_(handsFree), error_(std::move(error)) {}

    Kind kind_ = Kind::idle;
    bool handsFree_ = false;
    std::optional<MurmlyError> error_;
  };

  // A transient message about the last dictation.
  enum class Notice { nothingCaptured, nothingHeard, captureCapReached };

  using IllegalTransitionHandler = std::function<void(const Phase& current, const Phase& requested)>;

  // All fields at their initial values: idle, no texts, no secure input, no notice, level 0,
  // readiness unknown, model absent, the catalogue's Balanced model active.
  explicit AppState(Executor& mainExecutor);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The main executor this object lives on.
  Executor& executor() const { return executor_; }

  // --- Published fields, in declaration order -------------------------------------------------

  // 1. Read and observed by anyone; written only by transition().
  const Phase& phase() const { return phase_.get(); }
  [[nodiscard]] Subscription subscribePhase(std::function<void(const Phase&)> subscriber);

  // 2. The text handed to insertion (written by the insertion coordinator).
  Published<std::optional<std::string>> lastFormattedText;
  // 3. The untrimmed raw transcript of the last dictation that produced words.
  Published<std::optional<std::string>> lastRawTranscript;
  // 4., 5. Secure keyboard input and the name of the application holding it (none when off).
  Published<bool> isSecureInputActive{false};
  Published<std::optional<std::string>> secureInputHolderName;
  // 6. Set by the pipeline, cleared by whoever has shown it.
  Published<std::optional<Notice>> notice;
  // 7. The microphone level, 0 to 1; transition() zeroes it when the phase leaves recording.
  Published<float> micLevel{0.0F};
  // 8.
  Published<ASRReadiness> asrReadiness;

  // 9.-11. Written only by applyModelSnapshot().
  const ModelAvailability& modelAvailability() const { return modelAvailability_.get(); }
  const SpeechModelID& activeModel() const { return activeModel_.get(); }
  const ModelInventory& modelInventory() const { return modelInventory_.get(); }
  [[nodiscard]] Subscription subscribeModelAvailability(std::function<void(const ModelAvailability&)> subscriber);
  [[nodiscard]] Subscription subscribeActiveModel(std::function<void(const SpeechModelID&)> subscriber);
  [[nodiscard]] Subscription subscribeModelInventory(std::function<void(const ModelInventory&)> subscriber);

  // The general will-change signal for views that observe the whole object: its value counts
  // the assignments to the fields above and is bumped just before a field's own subscribers are
  // called, so also before the field holds its new value. Like every Published, it delivers its
  // current count at once on subscribe.
  Published<std::uint64_t>& objectWillChange() { return objectWillChange_; }

  // Called with the current and the requested phase for every refused transition. Does nothing
  // by default; replaceable.
  IllegalTransitionHandler illegalTransitionHandler;

  // --- Operations -------------------------------------------------------------------------------

  // Moves to `requested` when the move is legal and answers true: idle to recording; recording
  // without hands-free to recording with hands-free; recording to processing; processing to
  // inserting; anything but idle to idle; anything to error (a new error replaces the old).
  // Leaving recording zeroes micLevel after the phase change is published. Any other request
  // changes nothing, calls illegalTransitionHandler and answers false. A request made by a phase
  // subscriber during a delivery is judged against the phase being delivered.
  bool transition(const Phase& requested);

  // True when transition() would accept the move from `current` to `requested`.
  static bool isLegalTransition(const Phase& current, const Phase& requested);

  // Assigns, each unconditionally and in this order, the snapshot's availability, active model
  // and inventory.
  void applyModelSnapshot(const ModelStoreSnapshot& snapshot);

 private:
  template <class T>
  Subscription relayWillChange(Published<T>& field);

  Executor& executor_;
  Published<std::uint64_t> objectWillChange_{0};
  Published<Phase> phase_;
  // The phase of the last accepted transition; differs from phase_ only while a subscriber of
  // phase_ is being told of it.
  Phase acceptedPhase_;
  Published<ModelAvailability> modelAvailability_;
  Published<SpeechModelID> activeModel_;
  Published<ModelInventory> modelInventory_;
  std::vector<Subscription> relays_;
};

// "nothingCaptured", "nothingHeard", "captureCapReached".
std::string toString(AppState::Notice notice);

// The one line by which the HUD and the menu show a notice.
std::string userFacingText(AppState::Notice notice);

}  // namespace murmly
