// Feeds texts to the rule formatter and checks what must hold for any transcript: the same input
// gives the same result; every edit covers a non-empty range inside the raw text, the edits come
// sorted; an abandoned result is the raw text itself; a kept output is well-formed and never
// longer than the input, in Characters, and in bytes beyond what the leading capital may add.
//
// The first byte picks the filler switches and the ratio, whether the next three bytes make a
// filler list of the caller's own (fragments as phrases), and whether the rest is taken as raw
// bytes (ill-formed UTF-8 included) or as a string of fragments chosen to meet the rules: fillers
// of both lists, every kind of white space and line break, zero-width characters, the closing and
// stop punctuation, combining marks, emoji sequences, right-to-left text, case-mapping oddities.

#include <iterator>
#include <span>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "formatting/FormattingRules.h"
#include "support/Unicode.h"

namespace {

constexpr std::string_view kFragments[] = {
    "um", "UM", "uh", "hmm", "er", "\u044D\u044D", "\u042D\u041C\u041C", "\u0430\u0430\u0430", "you know",
    "You", "know", "i mean", "like", "Like", "kind of", "\u043D\u0443", "\u043A\u0430\u043A \u0431\u044B", "word",
    "umbrella", "I'm", "it\u2019s", " ", "  ", "\t", "\u00A0", "\u3000", "\n", "\r\n", "\r", "\u2028", "\u2029",
    "\u0085", "\v", "\u200B", "\u200C", "\u200D", "\uFEFF", ",", ",,", ".", "..", "...", "\u2026", "-", "\u2013",
    "\u2014", "!", "?", ";", ":", ")", "]", "}", "\u00BB", "(", "\u00AB", "\u0301", "e\u0301", "\u00DF",
    "\u0149", "\u01C6", "\u0250", "\uFB00", "\u03A3", "\U0001F44D\U0001F3FD", "\U0001F468\u200D\U0001F469\u200D\U0001F467",
    "\U0001F1E9\U0001F1EA", "\U0001F1E9", "\u05E9\u05DC\u05D5\u05DD", "\u0645\u0631\u062D\u0628\u0627", "\u200F\u202E",
    "\u0661\u0662",
};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using murmly::FormattingRules;
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  const FormattingRules::FillerRemoval removal{(options & 1) != 0, (options & 2) != 0};
  const double ratio = (options & 4) != 0 ? 1.0 : 0.25;

  std::size_t next = 1;
  std::vector<std::string> ownPhrases;
  if ((options & 8) != 0 && size > 4) {
    const auto fragment = [&](std::size_t i) { return std::string(kFragments[data[i] % std::size(kFragments)]); };
    ownPhrases = {fragment(1) + " " + fragment(2), fragment(3), fragment(1) + fragment(3)};
    next = 4;
  }
  const std::vector<std::string_view> ownList(ownPhrases.begin(), ownPhrases.end());
  const std::span<const std::string_view> nonLexical =
      ownPhrases.empty() ? std::span<const std::string_view>(FormattingRules::nonLexicalFillers) : ownList;

  std::string raw;
  if ((options & 0x80) != 0) {
    raw.assign(reinterpret_cast<const char*>(data + next), size - next);
  } else {
    for (std::size_t i = next; i < size; ++i) {
      if (data[i] < 0x60) {
        raw += static_cast<char>(data[i] < 0x20 ? ' ' : data[i]);
      } else {
        raw += kFragments[(data[i] - 0x60U) % std::size(kFragments)];
      }
    }
  }

  const murmly::FormattingResult result =
      FormattingRules::apply(raw, nonLexical, FormattingRules::lexicalFillers, removal, ratio);
  check(result == FormattingRules::apply(raw, nonLexical, FormattingRules::lexicalFillers, removal, ratio));

  const std::string text = murmly::sanitizedUtf8(raw);
  const std::vector<std::string> characters = murmly::graphemes(text);
  const auto count = static_cast<std::int64_t>(characters.size());

  std::size_t growth = 0;
  for (std::size_t i = 0; i < result.edits.size(); ++i) {
    const murmly::FormattingEdit& edit = result.edits[i];
    check(0 <= edit.rangeInRaw.lowerBound && edit.rangeInRaw.lowerBound < edit.rangeInRaw.upperBound &&
          edit.rangeInRaw.upperBound <= count);
    if (i > 0) {
      const murmly::CharacterRange& before = result.edits[i - 1].rangeInRaw;
      check(before.lowerBound < edit.rangeInRaw.lowerBound ||
            (before.lowerBound == edit.rangeInRaw.lowerBound && before.upperBound <= edit.rangeInRaw.upperBound));
    }
    if (edit.kind == murmly::FormattingEditKind::leadingCapital) {
      check(edit.removed.empty() && edit.rangeInRaw.upperBound == edit.rangeInRaw.lowerBound + 1);
      const std::string& letter = characters[static_cast<std::size_t>(edit.rangeInRaw.lowerBound)];
      const std::string upper = murmly::uppercased(letter);
      growth = upper.size() > letter.size() ? upper.size() - letter.size() : 0;
    } else {
      check(!edit.removed.empty());
    }
  }

  if (result.abandoned) {
    check(result.text == text);
  } else {
    check(murmly::sanitizedUtf8(result.text) == result.text);
    check(result.text.size() <= text.size() + growth);
    check(static_cast<std::int64_t>(murmly::graphemeCount(result.text)) <= count);
  }
  return 0;
}
