#pragma once

#include "support/Error.h"

#include <string>

namespace murmly {

// The application-wide error that reaches the user through the error phase of AppState.
//
// It carries no description of its own: its localised description is the platform's generic
// one, built from the domain "Murmly.MurmlyError" and the case's position in Kind as the code,
// e.g. "The operation couldn’t be completed. (Murmly.MurmlyError error 2.)" for
// transcriptionFailed. The words the user sees come from userFacingText(); log lines print
// logDescription().
class MurmlyError final : public Error {
 public:
  // In declaration order; the position is the error code.
  enum class Kind {
    generic,
    speechModelUnavailable,
    transcriptionFailed,
    accessibilityNotGranted,
    accessibilityRevoked,
    eventTapCreationFailed,
    eventTapUnhealthy,
    microphoneDenied,
    speechModelNotReady,
  };

  static MurmlyError generic(std::string message);
  static MurmlyError speechModelUnavailable(std::string detail);
  static MurmlyError transcriptionFailed(std::string detail);
  static MurmlyError accessibilityNotGranted();
  static MurmlyError accessibilityRevoked();
  static MurmlyError eventTapCreationFailed();
  static MurmlyError eventTapUnhealthy();
  static MurmlyError microphoneDenied();
  static MurmlyError speechModelNotReady();

  Kind kind() const { return kind_; }
  // The message of generic or the detail of speechModelUnavailable and transcriptionFailed;
  // empty for the cases without text.
  const std::string& text() const { return text_; }
  bool hasText() const;

  // Equal when the same case and, for the three cases with text, the same text.
  bool operator==(const MurmlyError& other) const { return kind_ == other.kind_ && text_ == other.text_; }

  // The case name, and for a case with text the text in parentheses and quotation marks:
  // `transcriptionFailed("model crashed")`, `microphoneDenied`.
  std::string logDescription() const;

  // The one line by which the HUD and the menu show the error; the details of
  // speechModelUnavailable and transcriptionFailed are not shown.
  std::string userFacingText() const;

  std::string domain() const override { return "Murmly.MurmlyError"; }
  long code() const override { return static_cast<long>(kind_); }

 private:
  MurmlyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// The case name: "generic", "microphoneDenied", ...
std::string toString(MurmlyError::Kind kind);

}  // namespace murmly
