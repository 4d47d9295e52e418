/*
 * Checks the recogniser on two levels. Whole texts go through dominantLanguage and must give a
 * language code with a probability, while hand-made raw answers go straight to the static
 * hypothesis, which pins the mapping rules with no text involved. The bound 0.8 links the tests:
 * clear prose must exceed it, and input without a language must not.
 */
#include "platform/language/Cld2LanguageRecognizer.h"

#include <gtest/gtest.h>

namespace murmly {
namespace {

struct LongText {
  const char* name;
  const char* text;
  const char* language;
};

const LongText kLongTexts[] = {
    {"English",
     "The meeting about the new release was moved to Thursday afternoon, because most of the team is travelling "
     "on Wednesday. Please bring the latest figures and a short summary of the open questions, so that we can "
     "decide quickly which features go into this version and which ones wait for the next one.",
     "en"},
    {"German",
     "Die Besprechung zur neuen Version wurde auf Donnerstagnachmittag verschoben, weil der größte Teil des Teams "
     "am Mittwoch unterwegs ist. Bitte bringt die aktuellen Zahlen und eine kurze Zusammenfassung der offenen "
     "Fragen mit, damit wir schnell entscheiden können, welche Funktionen in diese Version kommen.",
     "de"},
    {"Russian",
     "Встречу по новому выпуску перенесли на четверг после обеда, потому что большая часть команды в среду в "
     "дороге. Пожалуйста, принесите свежие цифры и короткое описание открытых вопросов, чтобы мы могли быстро "
     "решить, какие функции войдут в эту версию, а какие подождут следующей.",
     "ru"},
};

class Cld2LongTextTest : public ::testing::TestWithParam<LongText> {};

TEST_P(Cld2LongTextTest, DominantLanguageWithHighProbability) {
  const auto hypothesis = Cld2LanguageRecognizer().dominantLanguage(GetParam().text);
  ASSERT_TRUE(hypothesis.has_value());
  EXPECT_EQ(hypothesis->language, GetParam().language);
  EXPECT_GT(hypothesis->probability, 0.8);
  EXPECT_LE(hypothesis->probability, 1.0);
}

// The row's name becomes part of the test's name, so it must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Languages, Cld2LongTextTest, ::testing::ValuesIn(kLongTexts),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(Cld2LanguageRecognizerTest, MappingOfTheRawAnswer) {
  EXPECT_EQ(Cld2LanguageRecognizer::hypothesis("en", true, 97, true), (LanguageHypothesis{"en", 0.97}));
  // An unreliable answer never reads as a confident one.
  EXPECT_EQ(Cld2LanguageRecognizer::hypothesis("en", true, 97, false), (LanguageHypothesis{"en", 0.5}));
  // The limit for an unreliable answer is a ceiling, not a fixed value: 97 percent is cut to 0.5,
  // but 30 percent lies below it and stays 0.3.
  EXPECT_EQ(Cld2LanguageRecognizer::hypothesis("de", true, 30, false), (LanguageHypothesis{"de", 0.3}));
  EXPECT_EQ(Cld2LanguageRecognizer::hypothesis("", false, 0, false), std::nullopt);
}

TEST(Cld2LanguageRecognizerTest, NoLanguageInDigitsAndIllFormedBytes) {
  const Cld2LanguageRecognizer recognizer;
  const auto digits = recognizer.dominantLanguage("12345 678 90");
  // No answer at all passes too; what fails is a confident language for plain digits.
  EXPECT_TRUE(!digits || digits->probability <= 0.8);
  // The length 7 counts three ill-formed bytes, the space and three letters; the space also ends
  // the hex escape, which would otherwise take in a, b and c.
  const auto broken = recognizer.dominantLanguage(std::string("\xff\xfe\x80 abc", 7));
  EXPECT_TRUE(!broken || broken->probability <= 0.8);
}

}  // namespace
}  // namespace murmly
