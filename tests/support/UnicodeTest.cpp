/*
 * Pins down the text helpers with tables of UTF-8 input and expected output, from splitting into
 * graphemes and byte ranges to UTF-16 units, code point properties, composition, trimming, case
 * mapping and repair. Ill-formed bytes turn up in many of the tests and are expected to become
 * U+FFFD instead of causing a failure. The tests share no state, so each can be read and run on
 * its own.
 */
#include "support/Unicode.h"

#include <gtest/gtest.h>

#include <thread>

namespace murmly {
namespace {

TEST(Unicode, GraphemeCountIsTheCharacterCount) {
  const struct {
    const char* name;
    std::string_view text;
    std::size_t count;
  } table[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"combining accent", "e\u0301", 1},
      {"skin tone", "👍🏽", 1},
      {"flag", "🇩🇪", 1},
      {"two flags", "🇩🇪🇫🇷", 2},
      {"CR LF", "\r\n", 1},
      {"LF CR is two", "\n\r", 2},
      {"ZWJ family", "👨‍👩‍👧", 1},
      {"emoji presentation", "⚠️", 1},
      {"decomposed Hangul", "\u1112\u1161\u11AB", 1},
      {"punctuation", "—…×", 3},
      {"mixed", "Hé 👍🏽!", 5},
      {"ill-formed byte counts once", "a\xFF" "b", 3},
      {"truncated sequence", "a\xE2\x82", 2},
      {"accent after ASCII", "xa\u0301b", 3},
      {"prepended mark before ASCII", "ab\u0600cd", 4},
      {"flags between ASCII", "\U0001F1E9\U0001F1EAab\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 5},
      {"two CR LF", "a\r\n\r\nb", 4},
      {"curly apostrophe", "it\u2019s fine", 9},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(graphemeCount(c.text), c.count);
    EXPECT_EQ(graphemes(c.text).size(), c.count);
    // There is a boundary before each grapheme and one after the last, so "abc" has 4 (0, 1, 2, 3)
    // and empty text still has 1.
    EXPECT_EQ(graphemeBoundaries(c.text).size(), c.count + 1);
  }
}

TEST(Unicode, GraphemesAndBoundariesSplitTheBytes) {
  EXPECT_EQ(graphemes("e\u0301👍🏽\r\n"), (std::vector<std::string>{"e\u0301", "👍🏽", "\r\n"}));
  // A grapheme comes back as repaired text and can be longer than its source: the single byte \xFF
  // becomes U+FFFD, which is three bytes in UTF-8.
  EXPECT_EQ(graphemes("a\xFF"), (std::vector<std::string>{"a", "\uFFFD"}));
  // The a takes 1 byte, é takes 2 and CR LF takes 2 as one unit, hence 0, 1, 3, 5.
  EXPECT_EQ(graphemeBoundaries("a\u00E9\r\n"), (std::vector<std::size_t>{0, 1, 3, 5}));
  EXPECT_EQ(graphemeBoundaries(""), std::vector<std::size_t>{0});
}

TEST(Unicode, CharacterRangesMapToByteRanges) {
  const std::string_view text = "h\u00E9llo 👍🏽!";  // 8 characters, 16 bytes
  ASSERT_EQ(graphemeCount(text), 8u);
  // Ranges are half-open and count graphemes. Number 6 is the thumb with its skin tone, two code
  // points of 4 bytes each, so 6..7 is bytes 7 to 15. An empty range is valid up to and including
  // the end (8..8 gives 16..16), while a reversed range or one past the end answers none and is
  // not clamped.
  const struct {
    std::size_t first;
    std::size_t end;
    std::optional<ByteRange> bytes;
  } table[] = {
      {0, 1, ByteRange{0, 1}},     {1, 2, ByteRange{1, 3}},    {6, 7, ByteRange{7, 15}},
      {0, 8, ByteRange{0, 16}},    {0, 0, ByteRange{0, 0}},    {8, 8, ByteRange{16, 16}},
      {3, 3, ByteRange{4, 4}},     {2, 1, std::nullopt},       {0, 9, std::nullopt},
      {9, 9, std::nullopt},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.end));
    EXPECT_EQ(byteRangeOfGraphemes(text, c.first, c.end), c.bytes);
  }
  EXPECT_EQ(byteRangeOfGraphemes("", 0, 0), (ByteRange{0, 0}));
  EXPECT_EQ(byteRangeOfGraphemes("", 0, 1), std::nullopt);
}

TEST(Unicode, Utf16UnitsCountSurrogatePairsAsTwo) {
  // U+1F44D does not fit one unit: less 0x10000 it is 0xF44D, whose upper ten bits 0x3D and lower
  // ten bits 0x4D are added to 0xD800 and 0xDC00.
  EXPECT_EQ(utf16Units("a\u00e9\U0001F44D"), (std::u16string{u'a', 0x00E9, 0xD83D, 0xDC4D}));
  EXPECT_EQ(utf16Length("a\u00e9\U0001F44D"), 4U);
  EXPECT_EQ(utf16Length(""), 0U);
  // Family emoji: four people joined by three zero-width joiners.
  EXPECT_EQ(utf16Length("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"), 11U);
  EXPECT_EQ(utf16Units("\xff"), std::u16string(1, 0xFFFD));
}

TEST(Unicode, WhitespaceAndNewlinesAreThePlatformSet) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                     U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(isWhitespaceOrNewline(c));
  }
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'\u0000', U'\u00AD'}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(isWhitespaceOrNewline(c));
  }
}

TEST(Unicode, CodePointsDecodeOneAtATime) {
  // The literal is split before "b" because a hex escape takes in every hex digit that follows,
  // and b is one.
  const std::string_view text = "a\u00E9\U0001F44D\xFF" "b";
  std::vector<char32_t> decoded;
  std::vector<std::size_t> offsets;
  for (std::size_t offset = 0; offset < text.size();) {
    // The call itself moves offset past what it read. The loop ends only because an ill-formed
    // byte moves it on too.
    decoded.push_back(decodeCodePoint(text, offset));
    offsets.push_back(offset);
  }
  EXPECT_EQ(decoded, (std::vector<char32_t>{U'a', U'\u00E9', U'\U0001F44D', U'\uFFFD', U'b'}));
  // These are the offsets after each read: widths of 1, 2, 4, 1 and 1 bytes add up to 1, 3, 7, 8,
  // 9.
  EXPECT_EQ(offsets, (std::vector<std::size_t>{1, 3, 7, 8, 9}));
}

TEST(Unicode, CodePointPropertiesComeFromTheCharacterDatabase) {
  // The properties overlap: the Roman numeral U+2167 and the ideograph U+4E94 are both alphabetic
  // and numeric. Numeric is also wider than the decimal digits, since U+00BD (one half) has it,
  // and U+00AA is lowercase although it has no uppercase partner.
  const struct {
    char32_t c;
    bool alphabetic;
    bool lowercase;
    bool numeric;
  } table[] = {
      {U'a', true, true, false},          {U'A', true, false, false},         {U'5', false, false, true},
      {U'\u00BD', false, false, true},    {U'\u2167', true, false, true},     {U'\u4E94', true, false, true},
      {U'\u00AA', true, true, false},     {U'\u0430', true, true, false},     {U'\u05D0', true, false, false},
      {U'\u0660', false, false, true},    {U'\U0001F44D', false, false, false}, {U' ', false, false, false},
      {U'\'', false, false, false},       {U'\u00DF', true, true, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(isAlphabetic(c.c), c.alphabetic);
    EXPECT_EQ(isLowercase(c.c), c.lowercase);
    EXPECT_EQ(hasNumericType(c.c), c.numeric);
  }
}

// The two spellings of é differ as bytes (65 CC 81 against C3 A9), so comparing strings finds them
// equal only after composition.
TEST(Unicode, CanonicalCompositionMakesEquivalentTextsEqual) {
  EXPECT_EQ(canonicallyComposed("e\u0301te\u0301"), "\u00E9t\u00E9");
  EXPECT_EQ(canonicallyComposed("\u00E9"), "\u00E9");
  EXPECT_EQ(canonicallyComposed("\u212B"), "\u00C5");  // the Angstrom sign is the letter Å
  EXPECT_EQ(canonicallyComposed("plain"), "plain");
  EXPECT_EQ(canonicallyComposed(""), "");
}

TEST(Unicode, TrimmingRemovesOnlyTheEnds) {
  const struct {
    std::string_view in;
    std::string_view out;
  } table[] = {
      {"  hi  ", "hi"},
      {"\u00A0\u2028 text\t\n", "text"},
      {" a  b ", "a  b"},
      {"", ""},
      {" \r\n\u3000 ", ""},
      {"\u200Bx\u200B", "\u200Bx\u200B"},
      {" \xFF ", "\uFFFD"},
      {"keep—this…", "keep—this…"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.in);
    // Trimming repairs as well, so the result need not be a slice of the input: " \xFF " gives
    // U+FFFD.
    EXPECT_EQ(trimmingWhitespaceAndNewlines(c.in), c.out);
    // The two functions must agree: text is blank exactly when trimming leaves nothing, which
    // includes empty text.
    EXPECT_EQ(isBlank(c.in), c.out.empty());
  }
}

TEST(Unicode, CaseMappingUsesTheRootLocale) {
  // Mapping can change the length: ß becomes SS, and İ becomes i with a combining dot, where
  // Turkish rules would give a plain i. Lowercasing looks at the context too, as the last sigma of
  // a word becomes ς. Capitalizing uppercases the first character in full ("ßa" gives "SSa", not
  // "Ssa"), leaves the rest as it was and does not search past a digit for a letter.
  const struct {
    std::string_view in;
    std::string_view lower;
    std::string_view upper;
    std::string_view capitalized;
  } table[] = {
      {"Hello", "hello", "HELLO", "Hello"},
      {"straße", "straße", "STRASSE", "Straße"},
      {"ÄÖÜ", "äöü", "ÄÖÜ", "ÄÖÜ"},
      {"İ", "i\u0307", "İ", "İ"},
      {"ΣΑΣ", "σας", "ΣΑΣ", "ΣΑΣ"},
      {"élan", "élan", "ÉLAN", "Élan"},
      {"e\u0301x", "e\u0301x", "E\u0301X", "E\u0301x"},
      {"ßa", "ßa", "SSA", "SSa"},
      {"1abc", "1abc", "1ABC", "1abc"},
      {"", "", "", ""},
      {"a\xFF", "a\uFFFD", "A\uFFFD", "A\uFFFD"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lowercased(c.in), c.lower);
    EXPECT_EQ(uppercased(c.in), c.upper);
    EXPECT_EQ(capitalizedFirstLetter(c.in), c.capitalized);
  }
}

TEST(Unicode, SanitizingReplacesOnlyIllFormedBytes) {
  EXPECT_EQ(sanitizedUtf8("ok — ⚠️"), "ok — ⚠️");
  EXPECT_EQ(sanitizedUtf8("\xC3"), "\uFFFD");
  EXPECT_EQ(sanitizedUtf8("a\xFF" "b"), "a\uFFFD" "b");
  EXPECT_EQ(sanitizedUtf8("\u00E9\xFF\u00E9x\xC3"), "\u00E9\uFFFD\u00E9x\uFFFD");
  // The bytes ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids. The checks leave
  // open how many U+FFFD replace them and ask only that the neighbours survive and the raw byte
  // does not.
  const std::string surrogate = sanitizedUtf8("a\xED\xA0\x80" "b");
  EXPECT_EQ(surrogate.front(), 'a');
  EXPECT_EQ(surrogate.back(), 'b');
  EXPECT_EQ(surrogate.find('\xED'), std::string::npos);
}

TEST(Unicode, EachThreadCountsWithItsOwnIterator) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> counts(4, 0);
  for (std::size_t t = 0; t < counts.size(); ++t) {
    // Each thread adds to its own slot and the vector is not resized meanwhile, so no lock is
    // needed. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&counts, t] {
      for (int i = 0; i < 200; ++i) counts[t] += graphemeCount("🇩🇪e\u0301\r\n");
    });
  }
  for (auto& th : threads) th.join();
  // The text has three graphemes (flag, accented e, CR LF), and 200 * 3 = 600.
  for (auto c : counts) EXPECT_EQ(c, 600u);
}

}  // namespace
}  // namespace murmly
