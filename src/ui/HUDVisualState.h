#pragma once

#include <string>

namespace murmly {

// What the HUD shows. A value: equal when case and payload are equal.
class HUDVisualState {
 public:
  enum class Kind { listening, preparingModel, transcribing, message, hidden, inserting };
  enum class Tone { neutral, warning, error };

  // What the dictation waits for while the speech model is not ready.
  class ProgressKind {
   public:
    enum class Kind { downloading, compiling };
    static ProgressKind downloading(double fraction) { return ProgressKind(Kind::downloading, fraction); }
    static ProgressKind compiling() { return ProgressKind(Kind::compiling, 0); }

    Kind kind() const { return kind_; }
    // The download's fraction, 0 to 1; 0 for compiling.
    double fraction() const { return fraction_; }
    // Two downloads are equal when their fractions compare equal (so NaN never equals itself).
    bool operator==(const ProgressKind& other) const {
      return kind_ == other.kind_ && (kind_ != Kind::downloading || fraction_ == other.fraction_);
    }

   private:
    ProgressKind(Kind kind, double fraction) : kind_(kind), fraction_(fraction) {}
    Kind kind_;
    double fraction_;
  };

  static HUDVisualState listening(bool handsFree);
  static HUDVisualState preparingModel(ProgressKind progress);
  static HUDVisualState transcribing(bool showsLoader);
  static HUDVisualState message(std::string text, Tone tone);
  static HUDVisualState hidden();
  static HUDVisualState inserting();

  HUDVisualState() = default;

  Kind kind() const { return kind_; }
  bool handsFree() const { return flag_; }     // listening
  bool showsLoader() const { return flag_; }   // transcribing
  const ProgressKind& progress() const { return progress_; }  // preparingModel
  const std::string& text() const { return text_; }          // message
  Tone tone() const { return tone_; }                        // message

  // A state that shows a progress row: any preparingModel, and transcribing with its loader.
  bool isLoader() const;

  bool operator==(const HUDVisualState& other) const;

  // For log lines and test names: "listening(handsFree: true)", "message(\"…\", warning)".
  std::string description() const;

 private:
  Kind kind_ = Kind::hidden;
  bool flag_ = false;
  ProgressKind progress_ = ProgressKind::compiling();
  std::string text_;
  Tone tone_ = Tone::neutral;
};

std::string toString(HUDVisualState::Tone tone);

}  // namespace murmly
