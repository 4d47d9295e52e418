#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/language/LanguageRecognizing.h"

namespace murmly::testing {

// Recognises a text by the tag it starts with: "[ru] ..." is Russian with probability 0.99,
// "[de~] ..." German with probability 0.5. Untagged texts have no language.
class FakeLanguageRecognizer final : public LanguageRecognizing {
 public:
  std::optional<LanguageHypothesis> dominantLanguage(std::string_view utf8) const override {
    if (!utf8.starts_with('[')) return std::nullopt;
    const std::size_t close = utf8.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string tag(utf8.substr(1, close - 1));
    double probability = 0.99;
    if (tag.ends_with('~')) {
      probability = 0.5;
      tag.pop_back();
    }
    return LanguageHypothesis{tag, probability};
  }
};

}  // namespace murmly::testing
