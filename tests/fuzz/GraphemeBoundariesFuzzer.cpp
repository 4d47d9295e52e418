// Checks that graphemeBoundaries, which splits ASCII stretches itself and hands only the rest to
// ICU, finds exactly the boundaries that ICU's character iterator finds over the whole text.
// Inputs are well-formed UTF-8 built from fragments (ASCII, combining marks, prepended marks,
// Hangul jamo, regional indicators, emoji with modifiers and joiners, CR and LF) or raw bytes.

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/Unicode.h"

namespace {

constexpr std::string_view kFragments[] = {
    "a", "Z", " ", ",", "\r", "\n", "\r\n", "'", "\u0301", "\u0308", "\u200D", "\u200C", "\u0600", "\u0E33",
    "\u1100", "\u1161", "\u11A8", "\uAC00", "\U0001F1E9", "\U0001F1EA", "\U0001F44D", "\U0001F3FD", "\u2764",
    "\uFE0F", "\U0001F468", "\u00E9", "\u0915", "\u094D", "\u200B", "\uFEFF", "\u0085", "\u2028", "\x7F", "\t",
};

std::vector<std::size_t> icuBoundaries(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText utext = UTEXT_INITIALIZER;
  utext_openUTF8(&utext, text.data(), static_cast<int64_t>(text.size()), &status);
  iterator->setText(&utext, status);
  if (U_FAILURE(status)) std::abort();
  std::vector<std::size_t> boundaries{0};
  iterator->first();
  for (int32_t b = iterator->next(); b != icu::BreakIterator::DONE; b = iterator->next()) {
    boundaries.push_back(static_cast<std::size_t>(b));
  }
  utext_close(&utext);
  return boundaries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string text;
  if ((data[0] & 1) != 0) {
    text = murmly::sanitizedUtf8(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  } else {
    for (std::size_t i = 1; i < size; ++i) text += kFragments[data[i] % std::size(kFragments)];
  }
  if (murmly::graphemeBoundaries(text) != icuBoundaries(text)) std::abort();
  return 0;
}
