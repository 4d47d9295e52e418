#pragma once

#include <string>
#include <string_view>

#include "support/Error.h"

namespace murmly {

// The family of the formatting time budget's errors; it has no values of its own.
struct FormattingBudget {
  FormattingBudget() = delete;

  // The budget of a formatting run passed before the operation finished. Carries nothing; any
  // two are equal. Callers recognise it by type.
  class DeadlineExceeded final : public Error {
   public:
    // The unqualified type name, which diagnostics print for this error.
    static constexpr std::string_view kTypeName = "DeadlineExceeded";

    std::string domain() const override { return "Murmly.FormattingBudget.DeadlineExceeded"; }
    long code() const override { return 1; }

    bool operator==(const DeadlineExceeded&) const { return true; }
  };
};

}  // namespace murmly
