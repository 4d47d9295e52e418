#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formatting/contract/FormattingEdit.h"

namespace murmly {

// The outcome of one formatting pass. A plain value, safe to hand between threads.
struct FormattingResult {
  // The text to insert.
  std::string text;
  // The rule formatter's edits, sorted; empty when the text came from the language model or is
  // the raw transcript after a failed edit.
  std::vector<FormattingEdit> edits;
  // True when the rule formatter's safety valve rejected its own output: `text` is then the raw
  // transcript unchanged while `edits` still lists the rejected changes.
  bool abandoned = false;

  bool operator==(const FormattingResult&) const = default;

  // The one log line of a pass, e.g.
  // "Formatted: 12 -> 11 chars, 2 edits [whitespace×1, leadingCapital×1], abandoned=false, 0.50 ms".
  // `rawCharacterCount` is the raw transcript's character count, `milliseconds` the time the
  // pass took. Kinds are listed in declaration order, those without edits left out.
  std::string summary(std::int64_t rawCharacterCount, double milliseconds) const;
};

}  // namespace murmly
