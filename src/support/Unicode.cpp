#include "support/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace murmly {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Reads the code point at `i` and moves past it; an ill-formed sequence reads as -1.
UChar32 nextCodePoint(std::string_view s, int32_t& i) {
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

// Appends the well-formed stretches of `s` whole, with U+FFFD for each ill-formed sequence.
void appendSanitized(std::string& out, std::string_view s) {
  int32_t i = 0;
  int32_t kept = 0;  // where the stretch not yet appended begins
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    if (static_cast<unsigned char>(s[static_cast<std::size_t>(i)]) < 0x80) {
      ++i;
      continue;
    }
    const int32_t start = i;
    if (nextCodePoint(s, i) < 0) {
      out.append(s.substr(static_cast<std::size_t>(kept), static_cast<std::size_t>(start - kept)));
      out += kReplacement;
      kept = i;
    }
  }
  out.append(s.substr(static_cast<std::size_t>(kept)));
}

// The calling thread's character break iterator, made once. Null when ICU has no data, in which
// case every code point counts as a character.
icu::BreakIterator* characterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    // ICU fills its shared rule caches lazily behind its own locks; doing it once first, under
    // a lock every thread sees, keeps later threads from racing on that first fill.
    static std::once_flag warmed;
    std::call_once(warmed, [] {
      UErrorCode warmStatus = U_ZERO_ERROR;
      std::unique_ptr<icu::BreakIterator> first(
          icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), warmStatus));
      if (U_SUCCESS(warmStatus) && first) {
        const icu::UnicodeString sample = icu::UnicodeString::fromUTF8("e\u0301\U0001F44D\U0001F3FD\r\n");
        first->setText(sample);  // the iterator keeps a reference to the text
        while (first->next() != icu::BreakIterator::DONE) {
        }
      }
    });
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return iterator.get();
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Calls `boundary(base + offset)` for every character boundary of `piece` after its start, as
// ICU finds them, or, when ICU has no data, after every code point.
template <class F>
void forEachBoundaryByIcu(std::string_view piece, std::size_t base, F& boundary) {
  icu::BreakIterator* iterator = characterIterator();
  UErrorCode status = U_ZERO_ERROR;
  UText text = UTEXT_INITIALIZER;
  utext_openUTF8(&text, piece.data(), static_cast<int64_t>(piece.size()), &status);
  if (iterator != nullptr && U_SUCCESS(status)) {
    iterator->setText(&text, status);
  }
  if (iterator == nullptr || U_FAILURE(status)) {
    utext_close(&text);
    int32_t i = 0;
    while (static_cast<std::size_t>(i) < piece.size()) {
      nextCodePoint(piece, i);
      boundary(base + static_cast<std::size_t>(i));
    }
    return;
  }
  iterator->first();
  for (int32_t b = iterator->next(); b != icu::BreakIterator::DONE; b = iterator->next()) {
    boundary(base + static_cast<std::size_t>(b));
  }
  utext_close(&text);
}

// Calls `boundary(offset)` for every character boundary after 0, in order; the last is the
// length. Texts longer than ICU's 32-bit indexes are not expected (a dictation is a few KB).
//
// Two neighbouring ASCII bytes always have a boundary between them, except CR LF: ASCII holds no
// extending, joining, prepended, Hangul or regional-indicator code point, and no rule looks back
// across such a pair. So only the stretches between those sure boundaries that hold other code
// points go through ICU; the rest is split byte by byte.
template <class F>
void forEachBoundary(std::string_view utf8, F&& boundary) {
  const auto ascii = [&](std::size_t i) { return static_cast<unsigned char>(utf8[i]) < 0x80; };
  std::size_t start = 0;
  for (std::size_t p = 1; p <= utf8.size(); ++p) {
    const bool sure = p == utf8.size() || (ascii(p - 1) && ascii(p) && !(utf8[p - 1] == '\r' && utf8[p] == '\n'));
    if (!sure) continue;
    const std::string_view piece = utf8.substr(start, p - start);
    if (piece.size() == 1 || piece == "\r\n") {
      boundary(p);
    } else {
      forEachBoundaryByIcu(piece, start, boundary);
    }
    start = p;
  }
}

}  // namespace

std::size_t graphemeCount(std::string_view utf8) {
  std::size_t count = 0;
  forEachBoundary(utf8, [&](std::size_t) { ++count; });
  return count;
}

std::vector<std::size_t> graphemeBoundaries(std::string_view utf8) {
  std::vector<std::size_t> boundaries{0};
  forEachBoundary(utf8, [&](std::size_t b) { boundaries.push_back(b); });
  return boundaries;
}

std::vector<std::string> graphemes(std::string_view utf8) {
  std::vector<std::string> out;
  std::size_t previous = 0;
  forEachBoundary(utf8, [&](std::size_t b) {
    std::string piece;
    appendSanitized(piece, utf8.substr(previous, b - previous));
    out.push_back(std::move(piece));
    previous = b;
  });
  return out;
}

std::optional<ByteRange> byteRangeOfGraphemes(std::string_view utf8, std::size_t firstCharacter,
                                              std::size_t endCharacter) {
  if (firstCharacter > endCharacter) return std::nullopt;
  std::optional<std::size_t> begin = firstCharacter == 0 ? std::optional<std::size_t>(0) : std::nullopt;
  std::optional<std::size_t> end = endCharacter == 0 ? std::optional<std::size_t>(0) : std::nullopt;
  std::size_t index = 0;
  forEachBoundary(utf8, [&](std::size_t b) {
    ++index;
    if (index == firstCharacter) begin = b;
    if (index == endCharacter) end = b;
  });
  if (!begin || !end) return std::nullopt;
  return ByteRange{*begin, *end};
}

std::u16string utf16Units(std::string_view utf8) {
  const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  return std::u16string(text.getBuffer(), static_cast<std::size_t>(text.length()));
}

std::size_t utf16Length(std::string_view utf8) {
  return static_cast<std::size_t>(
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size()))).length());
}

bool isWhitespaceOrNewline(char32_t codePoint) {
  if (codePoint < 0x80) return codePoint == U' ' || (codePoint >= U'\t' && codePoint <= U'\r');
  return u_isUWhiteSpace(static_cast<UChar32>(codePoint)) || (codePoint >= 0x0A && codePoint <= 0x0D) ||
         codePoint == 0x85 || codePoint == 0x2028 || codePoint == 0x2029;
}

char32_t decodeCodePoint(std::string_view utf8, std::size_t& offset) {
  auto i = static_cast<int32_t>(offset);
  const UChar32 c = nextCodePoint(utf8, i);
  offset = static_cast<std::size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool isAlphabetic(char32_t codePoint) { return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_ALPHABETIC); }

bool isLowercase(char32_t codePoint) { return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_LOWERCASE); }

bool hasNumericType(char32_t codePoint) {
  return u_getIntPropertyValue(static_cast<UChar32>(codePoint), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isPunctuation(char32_t codePoint) { return u_ispunct(static_cast<UChar32>(codePoint)) != 0; }

bool isBlank(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    if (!isWhitespaceOrNewline(decodeCodePoint(utf8, i))) return false;
  }
  return true;
}

std::string trimmingWhitespaceAndNewlines(std::string_view utf8) {
  // One pass forward: the first code point that is kept starts the result, the last one kept
  // ends it. An ill-formed sequence is kept (as U+FFFD).
  const auto n = static_cast<int32_t>(utf8.size());
  std::optional<int32_t> begin;
  int32_t end = 0;
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    const UChar32 c = nextCodePoint(utf8, i);
    if (c >= 0 && isWhitespaceOrNewline(static_cast<char32_t>(c))) continue;
    if (!begin) begin = start;
    end = i;
  }
  std::string out;
  if (begin) {
    appendSanitized(out, utf8.substr(static_cast<std::size_t>(*begin), static_cast<std::size_t>(end - *begin)));
  }
  return out;
}

std::string lowercased(std::string_view utf8) {
  if (isAscii(utf8)) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  std::string out;
  text.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string uppercased(std::string_view utf8) {
  if (isAscii(utf8)) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  std::string out;
  text.toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string capitalizedFirstLetter(std::string_view utf8) {
  std::size_t firstEnd = 0;
  bool seen = false;
  forEachBoundary(utf8, [&](std::size_t b) {
    if (!seen) firstEnd = b;
    seen = true;
  });
  std::string out = uppercased(utf8.substr(0, firstEnd));
  appendSanitized(out, utf8.substr(firstEnd));
  return out;
}

std::string canonicallyComposed(std::string_view utf8) {
  if (isAscii(utf8)) return std::string(utf8);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  std::string out;
  if (U_FAILURE(status) || nfc == nullptr) {
    text.toUTF8String(out);
    return out;
  }
  const icu::UnicodeString composed = nfc->normalize(text, status);
  (U_SUCCESS(status) ? composed : text).toUTF8String(out);
  return out;
}

std::string sanitizedUtf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  appendSanitized(out, utf8);
  return out;
}

}  // namespace murmly
