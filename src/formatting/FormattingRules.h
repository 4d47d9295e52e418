#pragma once

#include <array>
#include <span>
#include <string_view>

#include "formatting/contract/FormattingResult.h"

namespace murmly {

// The deterministic clean-up every raw transcript passes through before insertion: trims and
// normalises white space, removes filler words, tidies punctuation and capitalises the first
// letter, recording every change as a FormattingEdit whose range counts Characters (extended
// grapheme clusters) of the raw transcript.
//
// Pure: no state, no settings, never fails; any number of calls may run at once on any threads.
class FormattingRules {
 public:
  FormattingRules() = delete;

  // Which of the two filler lists apply() removes.
  struct FillerRemoval {
    bool nonLexical = false;
    bool lexical = false;

    bool operator==(const FillerRemoval&) const = default;
  };

  // Filler sounds, removed wherever they stand as whole words. The Cyrillic ones are written
  // by code point so that no Latin look-alike slips in.
  static constexpr std::array<std::string_view, 17> nonLexicalFillers{
      "um", "umm", "uhm", "uh", "uhh", "hmm", "hm", "mhm", "erm", "er",
      "\u044D\u043C",        // эм
      "\u044D\u043C\u043C",  // эмм
      "\u044D\u044D",        // ээ
      "\u044D\u044D\u044D",  // эээ
      "\u043C\u043C",        // мм
      "\u043C\u043C\u043C",  // ммм
      "\u0430\u0430\u0430",  // ааа (Cyrillic a)
  };

  // Filler words and phrases that are also ordinary words, removed only where commas set them
  // off or where they open the text followed by a comma.
  static constexpr std::array<std::string_view, 12> lexicalFillers{
      "you know", "i mean", "sort of", "kind of", "like",
      "\u043D\u0443",                                      // ну
      "\u0432\u043E\u0442",                                // вот
      "\u0442\u0438\u043F\u0430",                          // типа
      "\u043A\u0430\u043A \u0431\u044B",                   // как бы
      "\u043A\u043E\u0440\u043E\u0447\u0435",              // короче
      "\u044D\u0442\u043E \u0441\u0430\u043C\u043E\u0435",  // это самое
      "\u0432 \u043E\u0431\u0449\u0435\u043C",              // в общем
  };

  // The most filler removals one call makes; it bounds the cost of a text dense with fillers.
  static constexpr int kMaxFillerPasses = 64;

  // Formats `raw` (UTF-8; an ill-formed sequence reads as one U+FFFD Character).
  //
  // `nonLexicalFillers` and `lexicalFillers` are the phrases to remove, in any case and with any
  // separators between their words; `removal` says which of the two lists are used.
  // `safetyRatio` is the largest share of the raw transcript's words the rules may remove: when
  // more disappear, or the output is blank while the transcript is not, the result is the raw
  // transcript unchanged (ill-formed sequences as U+FFFD) with `abandoned` true and the rejected
  // edits still listed. Edits are sorted by their range in the raw transcript, ties kept in the
  // order they were made. The built-in lists are compiled once; other lists on every call.
  static FormattingResult apply(std::string_view raw, std::span<const std::string_view> nonLexicalFillers,
                                std::span<const std::string_view> lexicalFillers, FillerRemoval removal,
                                double safetyRatio);
};

}  // namespace murmly
