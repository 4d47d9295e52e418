/*
 * Pins down the text forms of formatting results: the one-line summary of a FormattingResult and
 * the names of the edit kinds. The summary cases build results by hand and compare the whole line,
 * so spacing, order and rounding all count. The second test ties the list of kinds, their numeric
 * values and their names together in both directions.
 */
#include "formatting/contract/FormattingResult.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "formatting/contract/FormattingEditKind.h"

namespace murmly {
namespace {

// The removed text and range are fixed fillers, because the summary reports just the kinds and how
// many there are.
FormattingEdit edit(FormattingEditKind kind) { return FormattingEdit{kind, " ", {0, 1}}; }

struct SummaryCase {
  const char* name;
  FormattingResult result;
  std::int64_t rawCount;
  double milliseconds;
  const char* expected;
};

TEST(FormattingResultTest, SummaryListsKindsInDeclarationOrderWithTheirCounts) {
  using K = FormattingEditKind;
  const SummaryCase cases[] = {
      {"no edits", {"Hello world.", {}, false}, 12, 0.5,
       "Formatted: 12 -> 12 chars, 0 edits [], abandoned=false, 0.50 ms"},
      {"kinds follow the enumeration, not the edits",
       {"Hi", {edit(K::leadingCapital), edit(K::whitespace), edit(K::leadingCapital)}, false}, 5, 1.234,
       "Formatted: 5 -> 2 chars, 3 edits [whitespace\u00D71, leadingCapital\u00D72], abandoned=false, 1.23 ms"},
      {"two white-space edits and a filler",
       {"So.", {edit(K::whitespace), edit(K::fillerNonLexical), edit(K::whitespace)}, false}, 9, 0,
       "Formatted: 9 -> 3 chars, 3 edits [whitespace\u00D72, fillerNonLexical\u00D71], abandoned=false, 0.00 ms"},
      {"every kind, abandoned",
       {"um so",
        {edit(K::punctuationHygiene), edit(K::fillerLexical), edit(K::leadingCapital), edit(K::fillerNonLexical),
         edit(K::whitespace)},
        true},
       5, 12.345,
       "Formatted: 5 -> 5 chars, 5 edits [whitespace\u00D71, fillerNonLexical\u00D71, fillerLexical\u00D71, "
       "punctuationHygiene\u00D71, leadingCapital\u00D71], abandoned=true, 12.35 ms"},
      {"characters are grapheme clusters", {"\U0001F44D\U0001F3FD e\u0301", {}, false}, 3, 0.25,
       "Formatted: 3 -> 3 chars, 0 edits [], abandoned=false, 0.25 ms"},
  };
  for (const SummaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.summary(c.rawCount, c.milliseconds), c.expected);
  }
}

TEST(FormattingEditKindTest, NamesRoundTripExactlyAndNothingElseParses) {
  const std::vector<std::string_view> names{"whitespace", "fillerNonLexical", "fillerLexical", "punctuationHygiene",
                                            "leadingCapital"};
  ASSERT_EQ(kAllFormattingEditKinds.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A kind's numeric value has to equal its place in the list, so inserting or reordering kinds
    // means changing the enumeration, the list and these names together.
    EXPECT_EQ(static_cast<std::size_t>(kAllFormattingEditKinds[i]), i);
    EXPECT_EQ(toString(kAllFormattingEditKinds[i]), names[i]);
    EXPECT_EQ(formattingEditKindFromString(names[i]), kAllFormattingEditKinds[i]);
  }
  // Near misses: wrong case, a shortened name, no text and a trailing space. Parsing neither trims
  // nor folds case.
  for (std::string_view wrong : {"Whitespace", "filler", "", "leadingCapital "}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(formattingEditKindFromString(wrong), std::nullopt);
  }
}

}  // namespace
}  // namespace murmly
