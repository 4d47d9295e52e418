#pragma once

#include <string>
#include <string_view>

#include "support/Error.h"

namespace murmly {

// Why the editing backend gave no usable answer. Carries nothing but its case.
class LocalEditingError final : public Error {
 public:
  enum class Kind {
    unavailable,   // no model is loaded
    busy,          // another edit is under way
    incomplete,    // the answer did not end with the model's own end of answer
    unsafeOutput,  // the model asked for a tool, or the output check rejected the answer
    inputTooLong,  // the text has more than 12000 characters
  };

  explicit LocalEditingError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }

  // The case name: "unavailable", "busy", "incomplete", "unsafeOutput", "inputTooLong".
  static std::string_view name(Kind kind);

  std::optional<std::string> errorDescription() const override;
  std::string domain() const override { return "Murmly.LocalEditingError"; }
  long code() const override { return static_cast<long>(kind_); }
  bool operator==(const LocalEditingError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

}  // namespace murmly
