#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace murmly {

// The dominant language of a text with the recogniser's confidence in it.
struct LanguageHypothesis {
  // ISO 639-1 code where one exists ("en", "de", "ru"), else the recogniser's own code.
  std::string language;
  // In [0, 1].
  double probability = 0.0;

  bool operator==(const LanguageHypothesis&) const = default;
};

// Tells which language a text is written in. Thread-safe; keeps no state between calls.
class LanguageRecognizing {
 public:
  virtual ~LanguageRecognizing() = default;

  // The text's dominant language and its probability, or none when the recogniser cannot tell.
  virtual std::optional<LanguageHypothesis> dominantLanguage(std::string_view utf8) const = 0;

  // The production recogniser (CLD2), shared by the process.
  static const LanguageRecognizing& standard();
};

}  // namespace murmly
