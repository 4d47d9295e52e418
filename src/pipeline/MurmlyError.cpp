/*
 * Creates the error values through one factory per case and turns them into two kinds of text: a
 * log form that names the exact case with its detail, and a user line that merges related cases
 * and hides technical detail. Both depend on the kind, so a new case has to be added to each
 * switch here, and to hasText if it carries text.
 */
#include "pipeline/MurmlyError.h"

#include <utility>

namespace murmly {

// The constructor is private, so these factories decide which cases carry text; those without it
// pass an empty string, which keeps equality down to the kind.
MurmlyError MurmlyError::generic(std::string message) { return {Kind::generic, std::move(message)}; }
MurmlyError MurmlyError::speechModelUnavailable(std::string detail) {
  return {Kind::speechModelUnavailable, std::move(detail)};
}
MurmlyError MurmlyError::transcriptionFailed(std::string detail) {
  return {Kind::transcriptionFailed, std::move(detail)};
}
MurmlyError MurmlyError::accessibilityNotGranted() { return {Kind::accessibilityNotGranted, {}}; }
MurmlyError MurmlyError::accessibilityRevoked() { return {Kind::accessibilityRevoked, {}}; }
MurmlyError MurmlyError::eventTapCreationFailed() { return {Kind::eventTapCreationFailed, {}}; }
MurmlyError MurmlyError::eventTapUnhealthy() { return {Kind::eventTapUnhealthy, {}}; }
MurmlyError MurmlyError::microphoneDenied() { return {Kind::microphoneDenied, {}}; }
MurmlyError MurmlyError::speechModelNotReady() { return {Kind::speechModelNotReady, {}}; }

// Goes by the kind, not by whether the text is empty: generic("") still logs as `generic("")`.
bool MurmlyError::hasText() const {
  return kind_ == Kind::generic || kind_ == Kind::speechModelUnavailable || kind_ == Kind::transcriptionFailed;
}

std::string MurmlyError::logDescription() const {
  std::string description = toString(kind_);
  if (hasText()) description += "(\"" + text_ + "\")";
  return description;
}

// The switch has no default, which lets compilers warn when a new kind is not handled.
std::string MurmlyError::userFacingText() const {
  switch (kind_) {
    case Kind::generic:
      return text_;
    case Kind::speechModelUnavailable:
      return "The speech model could not be loaded";
    case Kind::transcriptionFailed:
      return "Transcription failed";
    case Kind::accessibilityNotGranted:
    case Kind::accessibilityRevoked:
      return "Accessibility permission needed";
    // Both trigger failures read the same to the user; logDescription tells them apart.
    case Kind::eventTapCreationFailed:
    case Kind::eventTapUnhealthy:
      return "The Trigger Key stopped working";
    case Kind::microphoneDenied:
      return "Microphone access denied";
    case Kind::speechModelNotReady:
      return "Speech model not downloaded";
  }
  // Reached only for a value outside the enumeration.
  return text_;
}

std::string toString(MurmlyError::Kind kind) {
  switch (kind) {
    case MurmlyError::Kind::generic:
      return "generic";
    case MurmlyError::Kind::speechModelUnavailable:
      return "speechModelUnavailable";
    case MurmlyError::Kind::transcriptionFailed:
      return "transcriptionFailed";
    case MurmlyError::Kind::accessibilityNotGranted:
      return "accessibilityNotGranted";
    case MurmlyError::Kind::accessibilityRevoked:
      return "accessibilityRevoked";
    case MurmlyError::Kind::eventTapCreationFailed:
      return "eventTapCreationFailed";
    case MurmlyError::Kind::eventTapUnhealthy:
      return "eventTapUnhealthy";
    case MurmlyError::Kind::microphoneDenied:
      return "microphoneDenied";
    case MurmlyError::Kind::speechModelNotReady:
      return "speechModelNotReady";
  }
  return "unknown";
}

}  // namespace murmly
