#include "formatting/FormattingRules.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "formatting/WorkingText.h"
#include "support/Unicode.h"

namespace murmly {
namespace {

using Span = WorkingText::Span;

constexpr std::array<char32_t, 4> kZeroWidth{U'\u200B', U'\u200C', U'\u200D', U'\uFEFF'};
// Punctuation that belongs to the word before it, so no space stands in front of it.
constexpr std::array<char32_t, 10> kClosing{U',', U'.', U'!', U'?', U';', U':', U')', U']', U'}', U'\u00BB'};
constexpr std::array<char32_t, 5> kStrongStops{U'.', U'!', U'?', U';', U':'};
constexpr std::array<char32_t, 4> kDashesAndEllipsis{U'-', U'\u2013', U'\u2014', U'\u2026'};

template <std::size_t N>
bool isOneOf(const WorkingText& text, std::size_t i, const std::array<char32_t, N>& set) {
  return std::any_of(set.begin(), set.end(), [&](char32_t c) { return text.is(i, c); });
}

// ---- White space -------------------------------------------------------------------------

void trimEnds(WorkingText& text) {
  std::size_t lead = 0;
  while (lead < text.size() && text.isWhiteSpace(lead)) ++lead;
  text.remove({{0, lead}}, FormattingEditKind::whitespace);

  std::size_t trail = text.size();
  while (trail > lead && text.isWhiteSpace(trail - 1)) --trail;
  text.remove({{trail, text.size()}}, FormattingEditKind::whitespace);
  text.compact();
}

void normaliseWhiteSpace(WorkingText& text) {
  for (std::size_t i = text.size(); i > 0; --i) {
    if (isOneOf(text, i - 1, kZeroWidth)) text.remove({{i - 1, i}}, FormattingEditKind::whitespace);
  }
  text.compact();

  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.isWhiteSpace(i) && !text.isLineBreak(i) && !text.is(i, U' ')) {
      text.replace(i, " ", FormattingEditKind::whitespace, /*recordReplaced=*/true);
    }
  }

  // Each run of spaces keeps its first one.
  for (std::size_t i = text.size(); i > 0;) {
    if (!text.is(i - 1, U' ')) {
      --i;
      continue;
    }
    std::size_t first = i - 1;
    while (first > 0 && text.is(first - 1, U' ')) --first;
    text.remove({{first + 1, i}}, FormattingEditKind::whitespace);
    i = first;
  }
  text.compact();
}

// ---- Fillers -----------------------------------------------------------------------------

// A filler phrase as lower-cased words, compared in canonical composition.
struct Pattern {
  std::vector<std::string> words;
  FormattingEditKind kind;
};

struct Word {
  Span span;
  std::string key;  // lower-cased, canonically composed
};

std::string wordText(const WorkingText& text, Span word) {
  std::string joined;
  for (std::size_t i = word.begin; i < word.end; ++i) joined += text.bytes(i);
  return joined;
}

// The lower-cased, canonically composed form in which words are compared.
std::string wordKey(const WorkingText& text, Span word) {
  std::string joined = wordText(text, word);
  if (std::all_of(joined.begin(), joined.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char& c : joined) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return joined;
  }
  return canonicallyComposed(lowercased(joined));
}

// Each phrase lower-cased as a whole, then split into words; phrases without words are dropped.
std::vector<Pattern> compilePatterns(std::span<const std::string_view> phrases, FormattingEditKind kind) {
  std::vector<Pattern> patterns;
  for (std::string_view phrase : phrases) {
    const WorkingText lowered(sanitizedUtf8(lowercased(phrase)));
    Pattern pattern{{}, kind};
    for (const Span& word : lowered.words()) pattern.words.push_back(canonicallyComposed(wordText(lowered, word)));
    if (!pattern.words.empty()) patterns.push_back(std::move(pattern));
  }
  return patterns;
}

// The patterns of `phrases`, kept in `compiled` unless they are one of the built-in lists, which
// are compiled once for the life of the process: the editor passes those with every dictation.
void addPatterns(std::vector<const Pattern*>& patterns, std::deque<Pattern>& compiled,
                 std::span<const std::string_view> phrases, FormattingEditKind kind) {
  static const std::vector<Pattern> builtInNonLexical =
      compilePatterns(FormattingRules::nonLexicalFillers, FormattingEditKind::fillerNonLexical);
  static const std::vector<Pattern> builtInLexical =
      compilePatterns(FormattingRules::lexicalFillers, FormattingEditKind::fillerLexical);
  const auto isBuiltIn = [&](const auto& list) { return phrases.data() == list.data() && phrases.size() == list.size(); };

  const std::vector<Pattern>* source = nullptr;
  if (kind == FormattingEditKind::fillerNonLexical && isBuiltIn(FormattingRules::nonLexicalFillers)) {
    source = &builtInNonLexical;
  } else if (kind == FormattingEditKind::fillerLexical && isBuiltIn(FormattingRules::lexicalFillers)) {
    source = &builtInLexical;
  } else {
    for (Pattern& pattern : compilePatterns(phrases, kind)) patterns.push_back(&compiled.emplace_back(std::move(pattern)));
    return;
  }
  for (const Pattern& pattern : *source) patterns.push_back(&pattern);
}

// Where a match of `count` words at word `first` stands: the left gap is [prev, start), the
// right gap [end, next).
struct Surroundings {
  std::size_t prev;
  std::size_t start;
  std::size_t end;
  std::size_t next;

  Span leftGap() const { return {prev, start}; }
  Span rightGap() const { return {end, next}; }
};

class FillerRemover {
 public:
  // The patterns, most words first; among equals the non-lexical ones ahead, each in list order.
  FillerRemover(WorkingText& text, std::vector<const Pattern*> patterns)
      : text_(text), patterns_(std::move(patterns)) {
    std::stable_sort(patterns_.begin(), patterns_.end(),
                     [](const Pattern* a, const Pattern* b) { return a->words.size() > b->words.size(); });
    for (const Pattern* pattern : patterns_) longest_ = std::max(longest_, pattern->words.size());
    for (const Span& span : text_.words()) words_.push_back({span, wordKey(text_, span)});
    live_.resize(words_.size());
    for (std::size_t i = 0; i < live_.size(); ++i) live_[i] = i;
  }

  void run() {
    // Every pass looks for the first match from the start of the text. A removal of the words
    // from w on changes only the gap that now follows word w - 1 (and no word's text), and no
    // match began before w; so a match that begins more than the longest pattern's length ahead
    // of w still cannot, and the search resumes there with the same answer.
    std::size_t from = 0;
    for (int pass = 0; pass < FormattingRules::kMaxFillerPasses; ++pass) {
      const std::optional<std::pair<std::size_t, const Pattern*>> match = firstMatch(from);
      if (!match) break;
      const auto [first, pattern] = *match;
      removeMatch(first, *pattern);
      live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(first),
                  live_.begin() + static_cast<std::ptrdiff_t>(first + pattern->words.size()));
      from = first > longest_ ? first - longest_ : 0;
    }
    text_.compact();
  }

 private:
  // The k-th remaining word.
  const Word& word(std::size_t k) const { return words_[live_[k]]; }

  Surroundings around(std::size_t first, std::size_t count) const {
    const std::size_t last = first + count - 1;
    return {first == 0 ? 0 : word(first - 1).span.end, word(first).span.begin, word(last).span.end,
            last + 1 < live_.size() ? word(last + 1).span.begin : text_.size()};
  }

  std::optional<std::pair<std::size_t, const Pattern*>> firstMatch(std::size_t from) const {
    for (std::size_t first = from; first < live_.size(); ++first) {
      for (const Pattern* pattern : patterns_) {
        if (matchesAt(first, *pattern)) return std::make_pair(first, pattern);
      }
    }
    return std::nullopt;
  }

  bool matchesAt(std::size_t first, const Pattern& pattern) const {
    const std::size_t count = pattern.words.size();
    if (first + count > live_.size()) return false;
    for (std::size_t k = 0; k < count; ++k) {
      if (word(first + k).key != pattern.words[k]) return false;
    }
    for (std::size_t k = 0; k + 1 < count; ++k) {
      if (!text_.allWhiteSpace({word(first + k).span.end, word(first + k + 1).span.begin})) return false;
    }
    return pattern.kind != FormattingEditKind::fillerLexical || setOffByCommas(first, around(first, count));
  }

  // A lexical filler is removed only where commas set it off, or where it opens the text
  // followed by a comma.
  bool setOffByCommas(std::size_t first, const Surroundings& at) const {
    if (first == 0 && text_.allWhiteSpace(at.leftGap())) {
      const std::optional<std::size_t> after = text_.firstNotWhiteSpace(at.rightGap());
      if (after && text_.is(*after, U',')) return true;
    }
    return text_.contains(at.leftGap(), U',') && text_.contains(at.rightGap(), U',');
  }

  int weight(Span gap) const {
    for (char32_t stop : kStrongStops) {
      if (text_.contains(gap, stop)) return 3;
    }
    if (text_.contains(gap, U',')) return 2;
    for (char32_t dash : kDashesAndEllipsis) {
      if (text_.contains(gap, dash)) return 1;
    }
    return 0;
  }

  void removeMatch(std::size_t first, const Pattern& pattern) {
    const std::size_t count = pattern.words.size();
    const Surroundings at = around(first, count);
    const FormattingEditKind kind = pattern.kind;

    if (first == 0 && text_.allWhiteSpace(at.leftGap())) {
      // Opening filler: it goes with everything up to the next word, punctuation included.
      text_.remove({{0, at.next}}, kind);
      return;
    }
    if (first + count == live_.size()) {
      // Closing filler: it goes with the gap before it; a final period stays.
      text_.remove({{at.prev, at.end}}, kind);
      return;
    }
    const int left = weight(at.leftGap());
    const int right = weight(at.rightGap());
    if (left == 2 && right == 2) {
      // Between two commas: one white space stays between the neighbouring words.
      std::optional<std::size_t> kept = text_.lastWhiteSpace(at.leftGap());
      if (!kept) kept = text_.lastWhiteSpace(at.rightGap());
      if (kept) {
        text_.remove({{at.prev, *kept}, {*kept + 1, at.next}}, kind);
        return;
      }
    }
    if (left < right) {
      // The stronger punctuation after the filler then follows the previous word directly.
      text_.remove({{at.prev, at.end}}, kind);
    } else {
      text_.remove({{at.start, at.next}}, kind);
    }
  }

  WorkingText& text_;
  std::vector<const Pattern*> patterns_;
  std::size_t longest_ = 0;
  // Every word of the text as the step began, and, in text order, those not yet removed.
  std::vector<Word> words_;
  std::vector<std::size_t> live_;
};

// ---- Punctuation and capital -------------------------------------------------------------

void tidyPunctuation(WorkingText& text) {
  const FormattingEditKind kind = FormattingEditKind::punctuationHygiene;

  // No white space before closing punctuation, except a line break and what precedes it.
  for (std::size_t i = text.size(); i > 0;) {
    const std::size_t closing = i - 1;
    if (!isOneOf(text, closing, kClosing)) {
      i = closing;
      continue;
    }
    std::size_t first = closing;
    while (first > 0 && text.isWhiteSpace(first - 1) && !text.isLineBreak(first - 1)) --first;
    text.remove({{first, closing}}, kind);
    i = first;
  }
  text.compact();

  // Each run of `c` whose length `shorten` accepts keeps only its first Character.
  const auto shortenRuns = [&](char32_t c, auto shorten) {
    for (std::size_t i = text.size(); i > 0;) {
      if (!text.is(i - 1, c)) {
        --i;
        continue;
      }
      std::size_t first = i - 1;
      while (first > 0 && text.is(first - 1, c)) --first;
      const std::size_t length = i - first;
      if (shorten(length)) text.remove({{first + 1, i}}, kind);
      i = first;
    }
    text.compact();
  };
  // Two periods are a slip; three are an ellipsis and stay.
  shortenRuns(U'.', [](std::size_t length) { return length == 2; });
  shortenRuns(U',', [](std::size_t length) { return length >= 2; });
}

void capitaliseFirstLetter(WorkingText& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!text.isLetter(i)) continue;
    if (!text.isLowercase(i)) return;
    const std::string upper = uppercased(text.bytes(i));
    // A letter whose capital is several Characters (ß -> SS) keeps its case.
    if (graphemeCount(upper) == 1 && upper != text.bytes(i)) {
      text.replace(i, upper, FormattingEditKind::leadingCapital, /*recordReplaced=*/false);
    }
    return;
  }
}

// ---- Safety valve ------------------------------------------------------------------------

bool passesSafetyValve(std::string_view raw, std::string_view output, std::size_t rawWords, std::size_t outputWords,
                       double safetyRatio) {
  if (isBlank(output) && !isBlank(raw)) return false;
  if (rawWords == 0) return true;
  const auto before = static_cast<double>(rawWords);
  const auto after = static_cast<double>(outputWords);
  return !(safetyRatio * before < before - after);
}

}  // namespace

FormattingResult FormattingRules::apply(std::string_view raw, std::span<const std::string_view> nonLexicalFillers,
                                        std::span<const std::string_view> lexicalFillers, FillerRemoval removal,
                                        double safetyRatio) {
  std::string rawText = sanitizedUtf8(raw);
  WorkingText text(rawText);
  const std::size_t rawWords = text.words().size();

  trimEnds(text);
  normaliseWhiteSpace(text);

  std::deque<Pattern> compiled;  // a deque, so that the pointers into it stay valid
  std::vector<const Pattern*> patterns;
  if (removal.nonLexical) {
    addPatterns(patterns, compiled, nonLexicalFillers, FormattingEditKind::fillerNonLexical);
  }
  if (removal.lexical) addPatterns(patterns, compiled, lexicalFillers, FormattingEditKind::fillerLexical);
  if (!patterns.empty()) FillerRemover(text, std::move(patterns)).run();

  tidyPunctuation(text);
  capitaliseFirstLetter(text);

  std::vector<FormattingEdit> edits = std::move(text.edits());
  std::stable_sort(edits.begin(), edits.end(), [](const FormattingEdit& a, const FormattingEdit& b) {
    if (a.rangeInRaw.lowerBound != b.rangeInRaw.lowerBound) return a.rangeInRaw.lowerBound < b.rangeInRaw.lowerBound;
    return a.rangeInRaw.upperBound < b.rangeInRaw.upperBound;
  });

  std::string output = text.joined();
  if (passesSafetyValve(rawText, output, rawWords, text.words().size(), safetyRatio)) {
    return FormattingResult{std::move(output), std::move(edits), false};
  }
  return FormattingResult{std::move(rawText), std::move(edits), true};
}

}  // namespace murmly
