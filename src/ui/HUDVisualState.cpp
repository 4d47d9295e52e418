/*
 * Builds, compares and names the values that say what the HUD shows. Each factory starts from the
 * default hidden state and sets the kind plus only the payload that kind uses, so the other fields
 * keep their defaults. Comparison and description then switch on the kind to pick the payload that
 * counts.
 */
#include "ui/HUDVisualState.h"

#include "support/Format.h"

namespace murmly {

// The one flag serves two kinds: hands-free here, the loader in transcribing(). Its meaning
// therefore depends on the kind.
HUDVisualState HUDVisualState::listening(bool handsFree) {
  HUDVisualState state;
  state.kind_ = Kind::listening;
  state.flag_ = handsFree;
  return state;
}

HUDVisualState HUDVisualState::preparingModel(ProgressKind progress) {
  HUDVisualState state;
  state.kind_ = Kind::preparingModel;
  state.progress_ = progress;
  return state;
}

HUDVisualState HUDVisualState::transcribing(bool showsLoader) {
  HUDVisualState state;
  state.kind_ = Kind::transcribing;
  state.flag_ = showsLoader;
  return state;
}

HUDVisualState HUDVisualState::message(std::string text, Tone tone) {
  HUDVisualState state;
  state.kind_ = Kind::message;
  state.text_ = std::move(text);
  state.tone_ = tone;
  return state;
}

HUDVisualState HUDVisualState::hidden() { return HUDVisualState(); }

HUDVisualState HUDVisualState::inserting() {
  HUDVisualState state;
  state.kind_ = Kind::inserting;
  return state;
}

bool HUDVisualState::isLoader() const {
  return kind_ == Kind::preparingModel || (kind_ == Kind::transcribing && flag_);
}

// Two inserting states are equal at once, while messages with the same text but tones warning and
// error differ.
bool HUDVisualState::operator==(const HUDVisualState& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::listening:
    case Kind::transcribing: return flag_ == other.flag_;
    case Kind::preparingModel: return progress_ == other.progress_;
    case Kind::message: return text_ == other.text_ && tone_ == other.tone_;
    case Kind::hidden:
    case Kind::inserting: return true;
  }
  // Reached only if the kind holds a value outside the enumerators, since each case returns.
  return true;
}

std::string toString(HUDVisualState::Tone tone) {
  switch (tone) {
    case HUDVisualState::Tone::neutral: return "neutral";
    case HUDVisualState::Tone::warning: return "warning";
    case HUDVisualState::Tone::error: return "error";
  }
  return "neutral";
}

std::string HUDVisualState::description() const {
  switch (kind_) {
    case Kind::listening: return flag_ ? "listening(handsFree: true)" : "listening(handsFree: false)";
    case Kind::preparingModel:
      // Three decimals are kept, so fractions 0.5001 and 0.5002 both read 0.500 although the
      // states are unequal.
      return progress_.kind() == ProgressKind::Kind::compiling
                 ? std::string("preparingModel(compiling)")
                 : formatString("preparingModel(downloading(%.3f))", progress_.fraction());
    case Kind::transcribing: return flag_ ? "transcribing(showsLoader: true)" : "transcribing(showsLoader: false)";
    case Kind::message: return "message(\"" + text_ + "\", " + toString(tone_) + ")";
    case Kind::hidden: return "hidden";
    case Kind::inserting: return "inserting";
  }
  return "hidden";
}

}  // namespace murmly
