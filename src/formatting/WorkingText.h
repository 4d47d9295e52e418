#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formatting/contract/FormattingEdit.h"

namespace murmly {

// The rule formatter's text while one call runs: its Characters (extended grapheme clusters),
// each with its offset in the raw transcript, and the edits made so far.
//
// Positions are indexes into the Character list. Removing marks Characters dead instead of
// moving the rest, so positions stay valid during a pass; compact() drops the dead ones between
// passes. Every query over a range of positions passes over dead Characters as if they were
// gone. Character classes follow the Character's first scalar (White_Space, Alphabetic,
// Lowercase, a numeric type); membership of a fixed Character ("," or U+200B) means the
// Character is exactly that one scalar.
class WorkingText {
 public:
  // A half-open range of positions.
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  // `text` must be well-formed UTF-8.
  explicit WorkingText(std::string_view text);

  // The number of positions, dead ones included (all of them live right after compact()).
  std::size_t size() const { return characters_.size(); }

  bool isAlive(std::size_t i) const { return characters_[i].alive; }
  bool isWhiteSpace(std::size_t i) const { return has(i, kWhiteSpace); }
  bool isLineBreak(std::size_t i) const { return has(i, kLineBreak); }
  bool isLetter(std::size_t i) const { return has(i, kLetter); }
  bool isLowercase(std::size_t i) const { return has(i, kLowercase); }
  bool isWordCharacter(std::size_t i) const { return has(i, kWordCharacter); }
  // True when the Character is exactly the one scalar `c`.
  bool is(std::size_t i, char32_t c) const { return characters_[i].scalar == c; }
  std::string_view bytes(std::size_t i) const {
    return std::string_view(storage_).substr(characters_[i].begin, characters_[i].size);
  }

  // Queries over the live Characters of [span.begin, span.end).
  bool allWhiteSpace(Span span) const;
  bool contains(Span span, char32_t c) const;
  std::optional<std::size_t> firstNotWhiteSpace(Span span) const;
  std::optional<std::size_t> lastWhiteSpace(Span span) const;

  // The maximal runs of word characters, in text order. Only after compact().
  std::vector<Span> words() const;

  // Removes the live Characters of `spans` (never overlapping, in any order) as one edit of
  // `kind`: `removed` joins them in text order and `rangeInRaw` runs from the first to one past
  // the last of their raw offsets. Spans without live Characters are dropped; when none is
  // left, nothing happens.
  void remove(std::initializer_list<Span> spans, FormattingEditKind kind);

  // Replaces the Character at `i` by `replacement` (one Character) in place, as one edit over
  // its raw offset whose `removed` is the replaced Character when `recordReplaced` is set and
  // empty otherwise.
  void replace(std::size_t i, std::string_view replacement, FormattingEditKind kind, bool recordReplaced);

  // Drops the dead Characters; positions after them move down.
  void compact();

  // The live Characters joined.
  std::string joined() const;

  // The edits in the order they were made.
  std::vector<FormattingEdit>& edits() { return edits_; }

 private:
  enum Trait : std::uint8_t {
    kWhiteSpace = 1 << 0,
    kLineBreak = 1 << 1,
    kLetter = 1 << 2,
    kLowercase = 1 << 3,
    kWordCharacter = 1 << 4,
  };

  struct Character {
    std::size_t begin = 0;  // bytes in storage_
    std::size_t size = 0;
    std::int64_t rawOffset = 0;
    char32_t scalar = 0;  // the one scalar of a single-scalar Character, otherwise kSeveralScalars
    std::uint8_t traits = 0;
    bool alive = true;
  };

  static constexpr char32_t kSeveralScalars = 0xFFFFFFFF;

  bool has(std::size_t i, Trait trait) const { return (characters_[i].traits & trait) != 0; }
  static void classify(Character& character, std::string_view bytes);

  // The raw text first; replacements are appended after it.
  std::string storage_;
  std::vector<Character> characters_;
  std::vector<FormattingEdit> edits_;
  bool hasDead_ = false;
};

}  // namespace murmly
