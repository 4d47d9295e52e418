#pragma once

#include <cstdint>
#include <string>

#include "formatting/contract/FormattingEditKind.h"

namespace murmly {

// A half-open range [lowerBound, upperBound) of character positions (extended grapheme
// clusters, not bytes) in a text.
struct CharacterRange {
  std::int64_t lowerBound = 0;
  std::int64_t upperBound = 0;

  bool operator==(const CharacterRange&) const = default;
};

// One change the rule formatter made to a raw transcript.
struct FormattingEdit {
  FormattingEditKind kind = FormattingEditKind::whitespace;
  // The characters the edit took out, concatenated in text order; for a white-space character
  // replaced by a space it is the replaced character, for a capitalisation it is empty.
  std::string removed;
  // The span of the raw transcript the edit covers, in characters of the raw transcript.
  CharacterRange rangeInRaw;

  bool operator==(const FormattingEdit&) const = default;
};

}  // namespace murmly
