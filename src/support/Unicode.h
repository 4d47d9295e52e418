#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmly {

// The text semantics of the platform's String that Murmly's texts rely on, over UTF-8.
//
// A "character" is an extended grapheme cluster, as the platform counts them: "e\u0301",
// "👍🏽", "🇩🇪" and "\r\n" are one character each. Every function accepts any bytes: an
// ill-formed UTF-8 sequence counts as one U+FFFD, and functions that answer text answer
// well-formed UTF-8 with U+FFFD in its place. Thread-safe; the grapheme functions reuse one
// break iterator per thread and allocate nothing beyond their result.

// The number of characters (the platform's `count`).
std::size_t graphemeCount(std::string_view utf8);

// The characters, in order; each is well-formed UTF-8.
std::vector<std::string> graphemes(std::string_view utf8);

// The byte offset where each character begins, followed by the length of the text:
// graphemeCount + 1 entries; "" gives {0}. Offsets index the bytes as given.
std::vector<std::size_t> graphemeBoundaries(std::string_view utf8);

// A half-open range of bytes.
struct ByteRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The bytes of the characters [firstCharacter, endCharacter) — edits are recorded as half-open
// ranges of character positions. None when the range is reversed or runs past the end.
std::optional<ByteRange> byteRangeOfGraphemes(std::string_view utf8, std::size_t firstCharacter,
                                              std::size_t endCharacter);

// The text as UTF-16 code units (the platform's `utf16` view), and their number: lengths that
// text fields and key events count in. An ill-formed sequence is one U+FFFD.
std::u16string utf16Units(std::string_view utf8);
std::size_t utf16Length(std::string_view utf8);

// True for the platform's whitespacesAndNewlines: the Unicode White_Space characters, which
// include U+0009–U+000D, U+0085, U+2028 and U+2029. U+200B (zero width space) is not one.
bool isWhitespaceOrNewline(char32_t codePoint);

// Reads the code point that begins at byte `offset` and moves `offset` past it; an ill-formed
// sequence reads as U+FFFD and is passed over as one unit. `offset` must lie before the end.
char32_t decodeCodePoint(std::string_view utf8, std::size_t& offset);

// Unicode properties of one code point, from ICU's character database.
bool isAlphabetic(char32_t codePoint);    // Alphabetic
bool isLowercase(char32_t codePoint);     // Lowercase
bool hasNumericType(char32_t codePoint);  // a Numeric_Type other than None (digits, ½, Ⅻ, 五, ...)
bool isPunctuation(char32_t codePoint);   // General_Category P* (Pc, Pd, Ps, Pe, Pi, Pf, Po)

// True when the text holds nothing but whitespace and newlines (so trimming leaves it empty).
bool isBlank(std::string_view utf8);

// The text without leading and trailing whitespace and newlines (code point by code point, as
// the platform trims).
std::string trimmingWhitespaceAndNewlines(std::string_view utf8);

// Full case mapping in the root locale: "ß" upper-cases to "SS", "İ" lower-cases to "i̇".
std::string lowercased(std::string_view utf8);
std::string uppercased(std::string_view utf8);

// The first character upper-cased, the rest unchanged ("élan" -> "Élan").
std::string capitalizedFirstLetter(std::string_view utf8);

// Canonical composition (NFC). Two texts are canonically equivalent, and so equal as the
// platform compares strings, exactly when their compositions are equal.
std::string canonicallyComposed(std::string_view utf8);

// The text with every ill-formed sequence replaced by U+FFFD; well-formed text is unchanged.
std::string sanitizedUtf8(std::string_view utf8);

}  // namespace murmly
