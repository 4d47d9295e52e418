/*
 * Sanitizes the text, has CLD2 summarise its languages and turns the first into a hypothesis, with
 * the probability capped when CLD2 doubts its answer. An unknown language, or a text too long for
 * CLD2's int length, gives none.
 */
#include "platform/language/Cld2LanguageRecognizer.h"

#include <algorithm>
#include <climits>
#include <string>

#include <cld2/public/compact_lang_det.h>

#include "support/Unicode.h"

namespace murmly {

std::optional<LanguageHypothesis> Cld2LanguageRecognizer::hypothesis(std::string code, bool known, int percent,
                                                                     bool reliable) {
  if (!known) return std::nullopt;
  double share = std::clamp(percent, 0, 100) / 100.0;
  // A cap, not a scale: an unreliable 80 percent becomes 0.5, while an unreliable 30 percent stays
  // 0.3.
  if (!reliable) share = std::min(share, 0.5);
  return LanguageHypothesis{std::move(code), share};
}

std::optional<LanguageHypothesis> Cld2LanguageRecognizer::dominantLanguage(std::string_view utf8) const {
  // CLD2 reads only interchange-valid UTF-8.
  const std::string text = sanitizedUtf8(utf8);
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  CLD2::Language languages[3];
  int percents[3] = {0, 0, 0};
  int textBytes = 0;
  bool reliable = false;
  CLD2::ExtDetectLanguageSummary(text.data(), static_cast<int>(text.size()), /*is_plain_text=*/true, languages,
                                 percents, &textBytes, &reliable);
  const CLD2::Language top = languages[0];
  const bool known = top != CLD2::UNKNOWN_LANGUAGE && top != CLD2::TG_UNKNOWN_LANGUAGE;
  return hypothesis(known ? CLD2::LanguageCode(top) : "", known, percents[0], reliable);
}

const LanguageRecognizing& LanguageRecognizing::standard() {
  // Built on first use, which C++ makes thread-safe, and shared by later calls.
  static const Cld2LanguageRecognizer recognizer;
  return recognizer;
}

}  // namespace murmly
