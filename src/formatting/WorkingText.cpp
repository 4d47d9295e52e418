/*
 * Splits a transcript into user-perceived characters, classifies them, and lets rules delete or
 * swap them while recording how the edits map back to the raw text. Deletions set a flag and
 * replacements go to the end of storage_, so positions hold until compact() rebuilds the list. The
 * raw offset travels with a character through all of this, which keeps later edits expressed in
 * raw positions. After removals words() needs a compact() first; joined() does not.
 */
#include "formatting/WorkingText.h"

#include <algorithm>

#include "support/Unicode.h"

namespace murmly {

WorkingText::WorkingText(std::string_view text) : storage_(text) {
  const std::vector<std::size_t> boundaries = graphemeBoundaries(storage_);
  // The boundaries include both ends, so they outnumber the Characters by one: "abc" gives 0, 1,
  // 2, 3 and three Characters. An empty list would make the subtraction wrap.
  characters_.resize(boundaries.size() - 1);
  for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
    Character& character = characters_[i];
    character.begin = boundaries[i];
    character.size = boundaries[i + 1] - boundaries[i];
    character.rawOffset = static_cast<std::int64_t>(i);
    classify(character, bytes(i));
  }
}

void WorkingText::classify(Character& character, std::string_view bytes) {
  if (bytes.size() == 1) {
    // An ASCII Character; the common case, kept off ICU.
    const char32_t c = static_cast<unsigned char>(bytes[0]);
    const bool lowercase = c >= U'a' && c <= U'z';
    const bool letter = lowercase || (c >= U'A' && c <= U'Z');
    const bool whiteSpace = c == U' ' || (c >= U'\t' && c <= U'\r');
    character.scalar = c;
    // A newline is both white space and a line break, a space or tab white space alone. The
    // apostrophe counts as a word character, so "don't" stays one word.
    character.traits = static_cast<std::uint8_t>(
        (whiteSpace ? kWhiteSpace : 0) | (whiteSpace && c != U' ' && c != U'\t' ? kLineBreak : 0) |
        (letter ? kLetter : 0) | (lowercase ? kLowercase : 0) |
        (letter || (c >= U'0' && c <= U'9') || c == U'\'' ? kWordCharacter : 0));
    return;
  }
  std::size_t next = 0;
  const char32_t first = decodeCodePoint(bytes, next);
  // A CR LF pair is one Character of two scalars: it gets kSeveralScalars, so is() matches neither
  // half, yet its first scalar still makes it white space and a line break.
  character.scalar = next == bytes.size() ? first : kSeveralScalars;

  const bool whiteSpace = isWhitespaceOrNewline(first);
  const bool letter = murmly::isAlphabetic(first);
  const bool lowercase = murmly::isLowercase(first);
  const bool number = hasNumericType(first);
  const bool lineBreak = (first >= U'\n' && first <= U'\r') || first == U'\u0085' || first == U'\u2028' ||
                         first == U'\u2029';
  const bool apostrophe = character.scalar == U'\'' || character.scalar == U'\u2019';

  character.traits = static_cast<std::uint8_t>((whiteSpace ? kWhiteSpace : 0) | (lineBreak ? kLineBreak : 0) |
                                               (letter ? kLetter : 0) | (lowercase ? kLowercase : 0) |
                                               (letter || number || apostrophe ? kWordCharacter : 0));
}

bool WorkingText::allWhiteSpace(Span span) const {
  for (std::size_t i = span.begin; i < span.end; ++i) {
    if (isAlive(i) && !isWhiteSpace(i)) return false;
  }
  return true;
}

bool WorkingText::contains(Span span, char32_t c) const {
  for (std::size_t i = span.begin; i < span.end; ++i) {
    if (isAlive(i) && is(i, c)) return true;
  }
  return false;
}

std::optional<std::size_t> WorkingText::firstNotWhiteSpace(Span span) const {
  for (std::size_t i = span.begin; i < span.end; ++i) {
    if (isAlive(i) && !isWhiteSpace(i)) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> WorkingText::lastWhiteSpace(Span span) const {
  for (std::size_t i = span.end; i > span.begin; --i) {
    if (isAlive(i - 1) && isWhiteSpace(i - 1)) return i - 1;
  }
  return std::nullopt;
}

std::vector<WorkingText::Span> WorkingText::words() const {
  std::vector<Span> found;
  std::size_t i = 0;
  while (i < size()) {
    if (!isWordCharacter(i)) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < size() && isWordCharacter(i)) ++i;
    // For "don't stop" the spans are {0, 5} and {6, 10}.
    found.push_back({begin, i});
  }
  return found;
}

void WorkingText::remove(std::initializer_list<Span> spans, FormattingEditKind kind) {
  std::vector<Span> sorted(spans);
  std::sort(sorted.begin(), sorted.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });

  FormattingEdit edit{kind, {}, {}};
  bool any = false;
  for (const Span& span : sorted) {
    for (std::size_t i = span.begin; i < span.end; ++i) {
      Character& character = characters_[i];
      if (!character.alive) continue;
      // Takes the lower bound from the first live Character and moves the upper one along, so the
      // range may span gaps: removing raw offsets 2 and 6 gives 2 to 7, with two Characters in
      // removed.
      if (!any) edit.rangeInRaw.lowerBound = character.rawOffset;
      any = true;
      edit.rangeInRaw.upperBound = character.rawOffset + 1;
      edit.removed += bytes(i);
      character.alive = false;
    }
  }
  if (any) {
    edits_.push_back(std::move(edit));
    hasDead_ = true;
  }
}

void WorkingText::replace(std::size_t i, std::string_view replacement, FormattingEditKind kind,
                          bool recordReplaced) {
  Character& character = characters_[i];
  // The old bytes are copied before begin and size change, after which bytes(i) gives the new
  // text. The replacement must not be a view into storage_, since appending may reallocate it
  // before classify() reads the view.
  edits_.push_back(FormattingEdit{kind, recordReplaced ? std::string(bytes(i)) : std::string(),
                                  {character.rawOffset, character.rawOffset + 1}});
  character.begin = storage_.size();
  character.size = replacement.size();
  storage_ += replacement;
  classify(character, replacement);
}

void WorkingText::compact() {
  if (!hasDead_) return;
  std::erase_if(characters_, [](const Character& character) { return !character.alive; });
  hasDead_ = false;
}

std::string WorkingText::joined() const {
  std::string out;
  out.reserve(storage_.size());
  // Neighbouring Characters mostly lie side by side in storage_: copy such stretches at once.
  std::size_t begin = 0;
  std::size_t end = 0;
  for (const Character& character : characters_) {
    if (!character.alive) continue;
    // A gap ends the stretch. With c removed from "abcd", d begins at 3 while end is 2, so "ab" is
    // copied and a new stretch starts; the last one is copied after the loop.
    if (character.begin != end) {
      out.append(storage_, begin, end - begin);
      begin = character.begin;
    }
    end = character.begin + character.size;
  }
  out.append(storage_, begin, end - begin);
  return out;
}

}  // namespace murmly
