/*
 * Specifies FormattingRules::apply, which cleans a raw transcript by tidying white space and
 * punctuation, removing filler words and capitalising the first letter, and which hands the raw
 * text back when too large a share of the words would be lost. Most behaviour sits in one table of
 * cases that runs as a parameterised suite and is used again to compare the built-in filler lists
 * with copies of them. The remaining tests cover the limit on removal passes, the word-loss ratio,
 * lists supplied by the caller and concurrent use. Expected edits give their ranges in characters
 * of the raw transcript, not of the output.
 */
#include "formatting/FormattingRules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace murmly {
namespace {

using K = FormattingEditKind;
using Removal = FormattingRules::FillerRemoval;

// Sounds such as "um" go, while phrases such as "you know" stay.
constexpr Removal kEditor{.nonLexical = true, .lexical = false};
constexpr Removal kBoth{.nonLexical = true, .lexical = true};
// Both switches are off by default, so fillers stay while the other rules still run.
constexpr Removal kNone{};

// The range is half-open and counts characters of the raw text. It can be longer than the removed
// text: in "I, um, think so" the edit is ",um, " over 1 to 7, six characters for five removed,
// because the space at 2 is kept to separate "I" from "think". The removed text shows the state at
// that step, so a no-break space already turned into a plain one is reported as " " by a later
// punctuation edit. A capitalised letter has an empty removed text.
FormattingEdit edit(K kind, std::string removed, std::int64_t lower, std::int64_t upper) {
  return FormattingEdit{kind, std::move(removed), {lower, upper}};
}

// The ratio is the largest share of the words that may be lost before the raw text is given back;
// at 1 the expected removals in these tests all go through.
FormattingResult applyDefaults(std::string_view raw, Removal removal, double ratio) {
  return FormattingRules::apply(raw, FormattingRules::nonLexicalFillers, FormattingRules::lexicalFillers, removal,
                                ratio);
}

// Words are joined by single spaces, so the input gives the white-space rules nothing to do; zero
// times gives an empty string.
std::string repeated(std::string_view word, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i == 0 ? "" : " ") + std::string(word);
  return out;
}

// One row of the table: the input and settings, then the expected result. The name doubles as the
// test's name, so it has to stay unique and consist of letters, digits or underscores, as
// GoogleTest demands.
struct Case {
  std::string name;
  std::string raw;
  Removal removal;
  double ratio;
  std::string text;
  // Unchecked when absent.
  std::optional<std::vector<FormattingEdit>> edits;
  // Defaults to false, so a row that omits it also asserts that its output was accepted.
  bool abandoned = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Failures then show the row's name instead of a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FormattingRulesCases : public testing::TestWithParam<Case> {};

TEST_P(FormattingRulesCases, Format) {
  const Case& c = GetParam();
  const FormattingResult result = applyDefaults(c.raw, c.removal, c.ratio);
  EXPECT_EQ(result.text, c.text);
  EXPECT_EQ(result.abandoned, c.abandoned);
  // Rows without an edit list check just the text and the flag.
  if (c.edits) {
    EXPECT_EQ(result.edits, *c.edits);
  }
}

// The cases that lose a word of three or fewer run at ratio 1 here: at the editor's 0.25 the
// safety valve rejects them (SafetyValveGivesBackTheRawTranscript below). Joining "hel" and "lo"
// counts as losing a word too.
const Case kCases[] = {
    // White space.
    {"Empty", "", kEditor, 0.25, "", std::vector<FormattingEdit>{}},
    {"OnlyWhiteSpace", " \t\n\u00A0", kEditor, 0.25, "", std::vector{edit(K::whitespace, " \t\n\u00A0", 0, 4)}},
    {"TwoSpacesBecomeOne", "hello  world", kEditor, 0.25, "Hello world",
     std::vector{edit(K::leadingCapital, "", 0, 1), edit(K::whitespace, " ", 6, 7)}},
    {"EndsTrimmed", " \n hi there \r\n", kEditor, 0.25, "Hi there",
     std::vector{edit(K::whitespace, " \n ", 0, 3), edit(K::leadingCapital, "", 3, 4),
                 edit(K::whitespace, " \r\n", 11, 13)}},
    {"LineBreakSurvives", "a \n b", kEditor, 0.25, "A \n b", std::vector{edit(K::leadingCapital, "", 0, 1)}},
    {"CrLfIsOneLineBreak", "a\r\n  b", kEditor, 0.25, "A\r\n b",
     std::vector{edit(K::leadingCapital, "", 0, 1), edit(K::whitespace, " ", 3, 4)}},
    {"ZeroWidthSpaceRemoved", "hel\u200Blo", kEditor, 1, "Hello",
     std::vector{edit(K::leadingCapital, "", 0, 1), edit(K::whitespace, "\u200B", 3, 4)}},
    {"ZeroWidthBeforeSpaceLeavesTheSpace", "\u200B hello", kEditor, 0.25, " Hello",
     std::vector{edit(K::whitespace, "\u200B", 0, 1), edit(K::leadingCapital, "", 2, 3)}},
    {"NoBreakSpaceBecomesSpace", "a\u00A0b", kEditor, 0.25, "A b",
     std::vector{edit(K::leadingCapital, "", 0, 1), edit(K::whitespace, "\u00A0", 1, 2)}},
    {"TabBecomesSpaceThenRunCollapses", "a\t b", kEditor, 0.25, "A b",
     std::vector{edit(K::leadingCapital, "", 0, 1), edit(K::whitespace, "\t", 1, 2), edit(K::whitespace, " ", 2, 3)}},
    {"RangesCountCharacters", "\U0001F44D\U0001F3FD  e\u0301t\u00E9", kEditor, 0.25, "\U0001F44D\U0001F3FD E\u0301t\u00E9",
     std::vector{edit(K::whitespace, " ", 2, 3), edit(K::leadingCapital, "", 3, 4)}},
    {"IllFormedByteReadsAsReplacement", "\xFF  x", kEditor, 0.25, "\uFFFD X",
     std::vector{edit(K::whitespace, " ", 2, 3), edit(K::leadingCapital, "", 3, 4)}},

    // Punctuation.
    {"SpacesBeforeClosingAndDoublePeriod", "Hello , world ..", kEditor, 0.25, "Hello, world.",
     std::vector{edit(K::punctuationHygiene, " ", 5, 6), edit(K::punctuationHygiene, " ", 13, 14),
                 edit(K::punctuationHygiene, ".", 15, 16)}},
    {"EllipsisOfThreePeriodsStays", "Wait...", kEditor, 0.25, "Wait...", std::vector<FormattingEdit>{}},
    {"FourPeriodsStay", "Wait....", kEditor, 0.25, "Wait....", std::vector<FormattingEdit>{}},
    {"CommaRunKeepsFirst", "a,,, b", kEditor, 0.25, "A, b",
     std::vector{edit(K::leadingCapital, "", 0, 1), edit(K::punctuationHygiene, ",,", 2, 4)}},
    {"EveryClosingCharacter", "a ) b ] c } d \u00BB e ! f ? g ; h :", kEditor, 0.25, "A) b] c} d\u00BB e! f? g; h:",
     std::nullopt},
    {"LineBreakBeforeClosingStays", "a \n, b", kEditor, 0.25, "A \n, b",
     std::vector{edit(K::leadingCapital, "", 0, 1)}},
    {"SpaceBetweenLineBreakAndClosingGoes", "a\n ,b", kEditor, 0.25, "A\n,b",
     std::vector{edit(K::leadingCapital, "", 0, 1), edit(K::punctuationHygiene, " ", 2, 3)}},
    {"EqualRangesKeepTheirOrder", "a\u00A0,b", kEditor, 0.25, "A,b",
     std::vector{edit(K::leadingCapital, "", 0, 1), edit(K::whitespace, "\u00A0", 1, 2),
                 edit(K::punctuationHygiene, " ", 1, 2)}},

    // Leading capital.
    {"CapitalAfterDigits", "3 apples", kEditor, 0.25, "3 Apples", std::vector{edit(K::leadingCapital, "", 2, 3)}},
    {"CapitalInsideParenthesis", "(hello)", kEditor, 0.25, "(Hello)", std::vector{edit(K::leadingCapital, "", 1, 2)}},
    {"AlreadyCapital", "Hello", kEditor, 0.25, "Hello", std::vector<FormattingEdit>{}},
    {"SharpSKeepsItsCase", "\u00DFig", kEditor, 0.25, "\u00DFig", std::vector<FormattingEdit>{}},
    {"OnlyTheFirstLetterCounts", "\u00DF abc", kEditor, 0.25, "\u00DF abc", std::vector<FormattingEdit>{}},
    {"CombiningAccentCapitalised", "e\u0301cole", kEditor, 0.25, "E\u0301cole",
     std::vector{edit(K::leadingCapital, "", 0, 1)}},
    {"CyrillicCapitalised", "\u043F\u0440\u0438\u0432\u0435\u0442", kEditor, 0.25,
     "\u041F\u0440\u0438\u0432\u0435\u0442", std::vector{edit(K::leadingCapital, "", 0, 1)}},

    // Non-lexical fillers (the editor's arguments).
    {"OpeningFiller", "um so I went", kEditor, 0.25, "So I went",
     std::vector{edit(K::fillerNonLexical, "um ", 0, 3), edit(K::leadingCapital, "", 3, 4)}},
    {"FillerBeforeStop", "I went um. Then", kEditor, 0.25, "I went. Then",
     std::vector{edit(K::fillerNonLexical, " um", 6, 9)}},
    {"FillerBetweenSpaces", "went um to", kEditor, 1, "Went to",
     std::vector{edit(K::leadingCapital, "", 0, 1), edit(K::fillerNonLexical, "um ", 5, 8)}},
    {"FillerBetweenCommas", "I, um, think so", kEditor, 0.25, "I think so",
     std::vector{edit(K::fillerNonLexical, ",um, ", 1, 7)}},
    {"ClosingFiller", "so um", kEditor, 1, "So",
     std::vector{edit(K::leadingCapital, "", 0, 1), edit(K::fillerNonLexical, " um", 2, 5)}},
    {"ClosingFillerLeavesFinalPeriod", "we are done um.", kEditor, 1, "We are done.", std::nullopt},
    {"WholeWordsOnly", "umbrella", kEditor, 0.25, "Umbrella", std::vector{edit(K::leadingCapital, "", 0, 1)}},
    {"OpeningFillerWithComma", "Um, so we start", kEditor, 0.25, "So we start",
     std::vector{edit(K::fillerNonLexical, "Um, ", 0, 4), edit(K::leadingCapital, "", 4, 5)}},
    {"CaseIgnored", "we went UM to the shop", kEditor, 0.25, "We went to the shop",
     std::vector{edit(K::leadingCapital, "", 0, 1), edit(K::fillerNonLexical, "UM ", 8, 11)}},
    {"CyrillicFillerAnyCase", "\u043C\u044B \u042D\u042D \u043F\u043E\u0448\u043B\u0438 \u0434\u043E\u043C\u043E\u0439",
     kEditor, 0.25, "\u041C\u044B \u043F\u043E\u0448\u043B\u0438 \u0434\u043E\u043C\u043E\u0439",
     std::vector{edit(K::leadingCapital, "", 0, 1), edit(K::fillerNonLexical, "\u042D\u042D ", 3, 6)}},
    {"LatinLookAlikeIsNoFiller", "we aaa go now", kEditor, 0.25, "We aaa go now",
     std::vector{edit(K::leadingCapital, "", 0, 1)}},
    {"CommaThenStopGoesLeft", "a, um. b", kEditor, 1, "A. b", std::nullopt},
    {"StopThenCommaGoesRight", "a. um, b", kEditor, 1, "A. b", std::nullopt},
    {"DashOutweighsSpace", "a um \u2014 b", kEditor, 1, "A \u2014 b", std::nullopt},
    {"CommasWithoutSpace", "a,um,b", kEditor, 1, "A,b", std::nullopt},
    {"FillerEditSpansAnEarlierRemoval", "a, \u200Bum, b", kEditor, 1, "A b",
     std::vector{edit(K::leadingCapital, "", 0, 1), edit(K::fillerNonLexical, ",um, ", 1, 8),
                 edit(K::whitespace, "\u200B", 3, 4)}},
    {"AtMost64Passes", repeated("um", 70), kEditor, 1, "Um um um um um um", std::nullopt},
    {"SwitchesOff", "um, so like, you know, fine", kNone, 1, "Um, so like, you know, fine",
     std::vector{edit(K::leadingCapital, "", 0, 1)}},

    // Lexical fillers.
    {"LexicalBetweenCommas", "I was, you know, thinking", kBoth, 1, "I was thinking",
     std::vector{edit(K::fillerLexical, ",you know, ", 5, 17)}},
    {"LexicalOpeningWithComma", "Like, it works", kBoth, 1, "It works",
     std::vector{edit(K::fillerLexical, "Like, ", 0, 6), edit(K::leadingCapital, "", 6, 7)}},
    {"LexicalWithoutCommasStays", "you know what", kBoth, 1, "You know what",
     std::vector{edit(K::leadingCapital, "", 0, 1)}},
    {"LexicalWordsMustBeAdjacent", "so, you, know, fine", kBoth, 1, "So, you, know, fine",
     std::vector{edit(K::leadingCapital, "", 0, 1)}},
    {"LexicalOffWithEditorArguments", "I was, you know, thinking", kEditor, 1, "I was, you know, thinking",
     std::vector<FormattingEdit>{}},
    {"CyrillicLexicalPhrase",
     "\u043C\u044B, \u043A\u0430\u043A \u0431\u044B, \u0440\u0435\u0448\u0438\u043B\u0438 \u0432\u0441\u0451",
     kBoth, 1, "\u041C\u044B \u0440\u0435\u0448\u0438\u043B\u0438 \u0432\u0441\u0451", std::nullopt},
};

// Takes the test names from the rows, so a failure reads as a case name instead of an index.
// kCases has to be defined above this point.
INSTANTIATE_TEST_SUITE_P(FormattingRules, FormattingRulesCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

// A run of 70 equal fillers needs one pass for each removal. After 64 passes, 6 words are left,
// and the first of them gets the capital. The ratio of 1 keeps the loss of 64 words in 70 from
// being rejected.
TEST(FormattingRulesTest, PassLimitStopsAfter64Removals) {
  const FormattingResult result = applyDefaults(repeated("uh", 70), kEditor, 1);
  std::size_t fillers = 0;
  // Counts by kind, because the list also holds the edit for the leading capital.
  for (const FormattingEdit& e : result.edits) fillers += e.kind == K::fillerNonLexical ? 1 : 0;
  EXPECT_EQ(fillers, 64u);
  EXPECT_EQ(result.text, "Uh uh uh uh uh uh");
}

// The safety valve on its own: each output below is rejected, so the raw transcript comes back
// unchanged, flagged, with the same edits that the output was made of.
TEST(FormattingRulesTest, SafetyValveGivesBackTheRawTranscript) {
  // Every row exceeds the ratio of 0.25 or leaves nothing visible: 1 word of 3 is about 0.33 and 2
  // of 5 is 0.4.
  const struct {
    const char* raw;
    Removal removal;
  } rejected[] = {
      {"so um", kEditor},                      // 1 word of 2
      {"went um to", kEditor},                 // 1 of 3
      {"um yes", kEditor},                     // 1 of 2
      {"um", kEditor},                         // empty output
      {"I was, you know, thinking", kBoth},    // 2 of 5
      {"Like, it works", kBoth},               // 1 of 3
      {"\u200B", kEditor},                     // blank output, but the transcript is not blank
      {"hel\u200Blo", kEditor},                // two words joined into one
  };
  for (const auto& c : rejected) {
    SCOPED_TRACE(c.raw);
    const FormattingResult result = applyDefaults(c.raw, c.removal, 0.25);
    EXPECT_EQ(result.text, c.raw);
    EXPECT_TRUE(result.abandoned);
    EXPECT_FALSE(result.edits.empty());
    // A ratio of 1 changes what may be accepted, not what is removed, so it yields the same edits
    // for comparison.
    EXPECT_EQ(result.edits, applyDefaults(c.raw, c.removal, 1).edits);
  }

  // The edits describe the rejected output, not the returned text: a capital is listed at 3
  // although "yes" comes back in lower case. Code that applies edits to the text has to look at
  // the abandoned flag first.
  EXPECT_EQ(applyDefaults("um yes", kEditor, 0.25),
            (FormattingResult{"um yes",
                              {edit(K::fillerNonLexical, "um ", 0, 3), edit(K::leadingCapital, "", 3, 4)},
                              true}));
  EXPECT_EQ(applyDefaults("um", kEditor, 0.25),
            (FormattingResult{"um", {edit(K::fillerNonLexical, "um", 0, 2)}, true}));
}

TEST(FormattingRulesTest, SafetyValveBoundaries) {
  // 1 of 4 words is a quarter: it passes; 1 of 3 does not.
  EXPECT_FALSE(applyDefaults("um so we start", kEditor, 0.25).abandoned);
  // The loss is 1 word of 3, about 0.33. The four-word input above loses exactly 0.25, which shows
  // that the limit itself is still allowed.
  EXPECT_TRUE(applyDefaults("um we start", kEditor, 0.25).abandoned);
  // A ratio of 0 still lets white space and punctuation change.
  EXPECT_EQ(applyDefaults("hello  world ..", kEditor, 0).text, "Hello world.");
  // At a ratio of 0 the loss of a single word is too much, here 1 of 3.
  EXPECT_TRUE(applyDefaults("um hello world", kEditor, 0).abandoned);
  // A transcript without words passes whatever remains.
  EXPECT_EQ(applyDefaults(" ... ", kEditor, 0), (FormattingResult{"...", {edit(K::whitespace, " ", 0, 1),
                                                                          edit(K::whitespace, " ", 4, 5)},
                                                                   false}));
}

TEST(FormattingRulesTest, CallerListsAnyCaseAnySeparators) {
  // The blank entry contains no words, and the results below show that it removes nothing. The
  // last entry is a phrase of two words that has to match as a unit.
  const std::string_view sounds[] = {"Uh-HUH", "  ", "um um"};
  const std::string_view none[] = {"ignored"};
  // A ratio of 1 keeps these short inputs from being rejected: "so uh huh we go" loses 2 words of
  // 5.
  const auto run = [&](std::string_view raw) { return FormattingRules::apply(raw, sounds, none, kEditor, 1); };
  // "Uh-HUH" is the words "uh huh", which match only when white space stands between them.
  EXPECT_EQ(run("so uh huh we go").text, "So we go");
  // The hyphen in the transcript is not white space, so the two words do not count as adjacent,
  // even though the listed phrase itself was written with a hyphen.
  EXPECT_EQ(run("so uh-huh we go").text, "So uh-huh we go");
  // Longer patterns are tried first: two fillers go in one edit.
  const FormattingResult twice = run("a um um b");
  EXPECT_EQ(twice.text, "A b");
  // "a" and its space take 0 and 1, so "um um " covers 2 to 8. The space at 1 stays and separates
  // "a" from "b".
  EXPECT_EQ(twice.edits, (std::vector{edit(K::leadingCapital, "", 0, 1), edit(K::fillerNonLexical, "um um ", 2, 8)}));
  // The lexical list plays no part while its switch is off.
  EXPECT_EQ(run("ignored, this, ignored").text, "Ignored, this, ignored");
}

TEST(FormattingRulesTest, CyrillicFillersAreCyrillicInAnyCase) {
  // Upper-case Cyrillic forms of the seven sounds, then their Latin look-alikes, which stay.
  const std::string_view cyrillic[] = {"\u042D\u041C",       "\u042D\u041C\u041C", "\u042D\u042D",
                                       "\u042D\u042D\u042D", "\u041C\u041C",       "\u041C\u041C\u041C",
                                       "\u0410\u0410\u0410"};
  // Each input has four words and loses one, which is exactly the 0.25 allowed, so a removal here
  // is accepted.
  for (std::string_view sound : cyrillic) {
    SCOPED_TRACE(sound);
    EXPECT_EQ(applyDefaults("one " + std::string(sound) + " two three", kEditor, 0.25).text, "One two three");
  }
  // These letters look like the Cyrillic ones but are other code points. Matching by appearance
  // would delete them; the expected text differs from the input by the leading capital alone.
  for (std::string_view lookAlike : {"MM", "MMM", "AAA", "aaa"}) {
    SCOPED_TRACE(lookAlike);
    EXPECT_EQ(applyDefaults("one " + std::string(lookAlike) + " two three", kEditor, 0.25).text,
              "One " + std::string(lookAlike) + " two three");
  }
}

// The built-in lists are compiled once and reused; the same phrases handed over in a list of the
// caller's own must give the same results.
TEST(FormattingRulesTest, CopiesOfTheBuiltInListsActAlike) {
  // The views still point at the built-in phrases, but they sit in a container of their own, so
  // apply is handed a different list with equal content.
  const std::vector<std::string_view> nonLexical(FormattingRules::nonLexicalFillers.begin(),
                                                 FormattingRules::nonLexicalFillers.end());
  const std::vector<std::string_view> lexical(FormattingRules::lexicalFillers.begin(),
                                              FormattingRules::lexicalFillers.end());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every row runs with both settings, whatever its own removal field says, so the expected
    // values in the row play no part here. What counts is that both calls return the same whole
    // result.
    for (Removal removal : {kEditor, kBoth}) {
      EXPECT_EQ(FormattingRules::apply(c.raw, nonLexical, lexical, removal, c.ratio),
                applyDefaults(c.raw, removal, c.ratio));
    }
  }
}

TEST(FormattingRulesTest, ConcurrentCallsAgree) {
  // The text gives the different rules something to do at once: outer white space, a sound, a
  // phrase between commas, a double period, a Cyrillic filler, a no-break space and a run of
  // commas.
  const std::string text =
      "  um so I went to the, you know, store ..  and \u042D\u042D bought\u00A0three \U0001F34E\U0001F34E ,, ok ";
  const FormattingResult expected = applyDefaults(text, kBoth, 0.5);
  std::vector<std::thread> threads;
  // Each thread writes to its own element, so the counters need no lock. The vector has its full
  // size before the first thread starts and is not resized later.
  std::vector<int> mismatches(4, 0);
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    // The index is captured by value because the loop goes on changing it; the rest is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) mismatches[t] += applyDefaults(text, kBoth, 0.5) == expected ? 0 : 1;
    });
  }
  // The counters may be read only after the joins, which make the threads' writes visible here.
  // GoogleTest assertions also stay on the main thread this way.
  for (std::thread& thread : threads) thread.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace murmly
