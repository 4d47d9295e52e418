#pragma once

#include "platform/language/LanguageRecognizing.h"

namespace murmly {

// Language recognition with CLD2 (Compact Language Detector 2).
//
// CLD2 answers up to three languages, each with the percentage of the text's letters it
// assigned to that language, and one reliability flag for the whole answer. It is mapped to a
// dominant language with a probability as follows:
// - the dominant language is CLD2's first language; none when that is "unknown";
// - its probability is that language's share of the text (percent ÷ 100) when CLD2 calls the
//   answer reliable, and at most 0.5 when it does not (short, mixed or unusual texts), so that
//   an unreliable answer never counts as a confident one.
// Ill-formed UTF-8 is read with U+FFFD in place of the bad bytes.
class Cld2LanguageRecognizer final : public LanguageRecognizing {
 public:
  std::optional<LanguageHypothesis> dominantLanguage(std::string_view utf8) const override;

  // The mapping above, on CLD2's raw answer; exposed for its tests.
  static std::optional<LanguageHypothesis> hypothesis(std::string code, bool known, int percent, bool reliable);
};

}  // namespace murmly
