#include "formatting/WorkingText.h"

#include <algorithm>

#include "support/Unicode.h"

namespace murmly {

WorkingText::WorkingText(std::string_view text) : storage_(text) {
  const std::vector<std::size_t> boundaries = graphemeBoundaries(storage_);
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
  std::size_t next = 0;
  const char32_t first = decodeCodePoint(bytes, next);
  character.scalar = next == bytes.size() ? first : kSeveralScalars;

  bool whiteSpace = false;
  bool letter = false;
  bool lowercase = false;
  bool number = false;
  if (first < 0x80) {
    whiteSpace = first == U' ' || (first >= U'\t' && first <= U'\r');
    lowercase = first >= U'a' && first <= U'z';
    letter = lowercase || (first >= U'A' && first <= U'Z');
    number = first >= U'0' && first <= U'9';
  } else {
    whiteSpace = isWhitespaceOrNewline(first);
    letter = murmly::isAlphabetic(first);
    lowercase = murmly::isLowercase(first);
    number = hasNumericType(first);
  }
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
      if (!any) edit.rangeInRaw.lowerBound = character.rawOffset;
      any = true;
      edit.rangeInRaw.upperBound = character.rawOffset + 1;
      edit.removed += bytes(i);
      character.alive = false;
    }
  }
  if (any) edits_.push_back(std::move(edit));
}

void WorkingText::replace(std::size_t i, std::string_view replacement, FormattingEditKind kind,
                          bool recordReplaced) {
  Character& character = characters_[i];
  edits_.push_back(FormattingEdit{kind, recordReplaced ? std::string(bytes(i)) : std::string(),
                                  {character.rawOffset, character.rawOffset + 1}});
  character.begin = storage_.size();
  character.size = replacement.size();
  storage_ += replacement;
  classify(character, replacement);
}

void WorkingText::compact() {
  std::erase_if(characters_, [](const Character& character) { return !character.alive; });
}

std::string WorkingText::joined() const {
  std::string out;
  out.reserve(storage_.size());
  for (std::size_t i = 0; i < size(); ++i) {
    if (isAlive(i)) out += bytes(i);
  }
  return out;
}

}  // namespace murmly
