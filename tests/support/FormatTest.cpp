/*
 * Exercises formatString, a printf-like formatter that checks its arguments by type and also takes
 * %@ and annotations such as %{public}. In the table tests each row calls formatString while the
 * list is built, and expectAll then compares the finished texts. The tables cover agreement with
 * printf, the string and bool extensions, and what a mismatched or malformed format leaves in the
 * output.
 */
#include "support/Format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace murmly {
namespace {

// A table row. It owns the actual text, which formatString returns as a temporary; the other two
// can be views because the rows pass literals.
struct Case {
  std::string_view name;
  std::string actual;
  std::string_view expected;
};

void expectAll(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    // All rows share the one expectation below, so a failure needs the row's name to be traceable.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// The length modifier sets where a negative number wraps: -1 gives 2^32 - 1 = 4294967295 under %u
// but 2^64 - 1 under %lu. Exact ties round to the even digit, so 2.25 gives 2.2 and 2.5 gives 2,
// while 0.9876 is no tie and gives 0.988.
TEST(FormatString, NumbersMatchPrintf) {
  // A star takes its number from the arguments just before the value: (4, 9) pads 9 to four
  // columns. A negative star width aligns left, and a negative star precision falls back to six
  // decimals.
  expectAll({
      {"plain int", formatString("%d", 42), "42"},
      {"negative int", formatString("%i", -7), "-7"},
      {"long", formatString("%ld", 1234567890123L), "1234567890123"},
      {"long long", formatString("%lld", std::int64_t{-9000000000}), "-9000000000"},
      {"unsigned long", formatString("%lu", 18446744073709551615UL), "18446744073709551615"},
      {"unsigned long long", formatString("%llu", std::uint64_t{7}), "7"},
      {"unsigned", formatString("%u", 3u), "3"},
      {"negative to %u wraps at 32 bits as printf does", formatString("%u", -1), "4294967295"},
      {"negative to %lu wraps at 64 bits", formatString("%lu", -1), "18446744073709551615"},
      {"hex", formatString("%02x", 10), "0a"},
      {"hex of a byte", formatString("%02x", static_cast<std::uint8_t>(255)), "ff"},
      {"upper hex", formatString("%X", 48879), "BEEF"},
      {"default float", formatString("%f", 1.5), "1.500000"},
      {"one decimal", formatString("%.1f", 2.25), "2.2"},
      {"two decimals", formatString("%.2f", 3.14159), "3.14"},
      {"no decimals rounds half to even like printf", formatString("%.0f", 2.5), "2"},
      {"three decimals", formatString("%.3f", 0.9876), "0.988"},
      {"width and precision", formatString("%5.1f", 3.14159), "  3.1"},
      {"six wide", formatString("footprint %6.1f MB", 123.456), "footprint  123.5 MB"},
      {"left aligned", formatString("[%-3d]", 7), "[7  ]"},
      {"zero padded", formatString("%05d", -42), "-0042"},
      {"plus flag", formatString("%+d", 5), "+5"},
      {"float arg from float", formatString("%.2f", 0.5f), "0.50"},
      {"integer to %f is converted", formatString("%.1f", 3), "3.0"},
      {"star precision", formatString("%.*f", 2, 1.23456), "1.23"},
      {"star width", formatString("[%*d]", 4, 9), "[   9]"},
      {"negative star width aligns left", formatString("[%*d]", -4, 9), "[9   ]"},
      {"negative star precision means none", formatString("%.*f", -1, 1.5), "1.500000"},
      {"exponent", formatString("%e", 12345.678), "1.234568e+04"},
      {"general", formatString("%g", 0.0001), "0.0001"},
      {"char", formatString("%c%c", 'o', 'k'), "ok"},
  });
}

// The bool annotation makes %d print true or false, even for the integer 0. Without it a bool
// prints as 1 or 0 under %d, whereas %@ chooses by the argument's type.
TEST(FormatString, StringsBoolsAndAnnotations) {
  const std::string owned = "owned";
  const char* pointer = "pointer";
  const char* null = nullptr;
  // String width and precision count code points, not bytes: the dash takes three bytes in UTF-8
  // yet gets three spaces in a field of four, and %.2s keeps two whole × signs, which are four
  // bytes.
  expectAll({
      {"std::string", formatString("%s", owned), "owned"},
      {"string_view", formatString("%@", std::string_view("view")), "view"},
      {"const char*", formatString("%s", pointer), "pointer"},
      {"literal", formatString("%@ and %s", "a", "b"), "a and b"},
      {"null pointer", formatString("%s", null), "(null)"},
      {"public string", formatString("Trigger refused: %{public}s", "not ready"),
       "Trigger refused: not ready"},
      {"private string is not redacted", formatString("%{private}s", "x"), "x"},
      {"public long", formatString("%{public}ld samples", 16000L), "16000 samples"},
      {"public float then literal s", formatString("%{public}fs", 0.25), "0.250000s"},
      {"public object", formatString("%{public}@", "Safari"), "Safari"},
      {"public unsigned long long", formatString("Dictation %{public}llu", std::uint64_t{12}),
       "Dictation 12"},
      {"public star precision", formatString("%{public}.*f", 1, 2.345), "2.3"},
      {"bool annotation true", formatString("trusted: %{bool,public}d", true), "trusted: true"},
      {"bool annotation false", formatString("%{bool}d", false), "false"},
      {"bool annotation, public first", formatString("%{public,bool}d", true), "true"},
      {"bool annotation on an integer", formatString("%{bool}d", 0), "false"},
      {"bool without annotation prints 1", formatString("%d", true), "1"},
      {"bool without annotation prints 0", formatString("%d", false), "0"},
      {"bool to %@", formatString("abandoned=%@", false), "abandoned=false"},
      {"number to %@", formatString("%@", 12), "12"},
      {"percent", formatString("progress %{public}f %%", 0.5), "progress 0.500000 %"},
      {"string width counts code points", formatString("[%4s]", "—"), "[   —]"},
      {"string precision keeps code points whole", formatString("%.2s", "×××"), "××"},
      {"left aligned string", formatString("[%-4s]", "ab"), "[ab  ]"},
      {"utf-8 passes through", formatString("— … × ⚠️ %s", "→"), "— … × ⚠️ →"},
  });
}

TEST(FormatString, TheFormattingSummaryLine) {
  // Here abandoned arrives as text rather than as a bool, and 0.456 rounds to 0.46.
  EXPECT_EQ(formatString("Formatted: %d -> %d chars, %d edits [%@], abandoned=%@, %.2f ms", 42, 40, 3,
                         std::string("whitespace×2, filler×1"), "false", 0.456),
            "Formatted: 42 -> 40 chars, 3 edits [whitespace×2, filler×1], abandoned=false, 0.46 ms");
}

TEST(FormatString, MismatchesAndMalformedFormatsAreVisibleNotFatal) {
  // A bad star argument spoils its whole conversion but keeps the rest in step: in %.*f|%d the
  // text "two" fails as precision, 1.0 is used up with it, and 5 still reaches %d. A missing star
  // argument likewise gives one marker, not two. Width stops at 4096 characters.
  expectAll({
      {"string to %d", formatString("n=%d", "seven"), "n=<bad arg>"},
      {"double to %d", formatString("%d", 1.5), "<bad arg>"},
      {"string to %f", formatString("%f", "x"), "<bad arg>"},
      {"bool to %f", formatString("%f", true), "<bad arg>"},
      {"string to %{bool}d", formatString("%{bool}d", "yes"), "<bad arg>"},
      {"non-integer star", formatString("%.*f|%d", "two", 1.0, 5), "<bad arg>|5"},
      {"too few arguments", formatString("%d and %s", 1), "1 and <missing arg>"},
      {"no arguments at all", formatString("%s"), "<missing arg>"},
      {"missing star argument", formatString("%*d"), "<missing arg>"},
      {"extra arguments ignored", formatString("%d", 1, 2, 3), "1"},
      {"%n never writes", formatString("a%nb", 1), "a%nb"},
      {"unknown conversion copied", formatString("%q!", 1), "%q!"},
      {"lone percent at the end", formatString("100%"), "100%"},
      {"unclosed annotation", formatString("x %{public", 1), "x %{public"},
      {"huge width is clamped, not allocated", std::to_string(formatString("%999999999d", 1).size()),
       "4096"},
      {"no conversions", formatString("plain"), "plain"},
      {"empty", formatString(""), ""},
  });
}

}  // namespace
}  // namespace murmly
