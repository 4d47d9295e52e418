/*
 * Checks how a table of word pieces becomes text and how that table is read from a JSON file.
 * Decoding runs against a small table built in memory, then against a JSON fixture that supplies
 * its own pieces, ids and expected text. Loading writes a file into a temporary directory and
 * calls Vocabulary::load, which either returns a usable table or throws ModelLoadError. Expected
 * strings are spelled as UTF-8 bytes, so a comparison fails on a single wrong byte.
 */
#include "platform/speechengine/Vocabulary.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "TinyModel.h"
#include "platform/speechengine/ModelLoadError.h"
#include "support/Error.h"
#include "support/Unicode.h"

namespace murmly {
namespace {

using testing::TemporaryDirectory;

// A piece's id is its position here, so ids run from 0 to 10 and the cases below depend on this
// order; append new pieces at the end. Some literals are split because a hex escape takes in every
// hex digit after it: without the break, the c of "cat" or the b of "ber" would join the escape.
const Vocabulary& pieces() {
  static const Vocabulary vocabulary({"<unk>", "\xE2\x96\x81the", "\xE2\x96\x81" "cat", "s", "<s>",
                                      "</s>", "<0xC3>", "<0xBC>", "\xE2\x96\x81", ",",
                                      "\xE2\x96\x81\xC3\xBC" "ber"});
  return vocabulary;
}

TEST(VocabularyTest, DecodesPiecesToText) {
  struct Case { std::vector<std::size_t> ids; std::string text; };
  const Case cases[] = {
      {{}, ""},
      {{1, 2, 3}, "the cats"},
      {{1, 9, 2}, "the, cat"},
      {{1, 8, 9}, "the,"},                             // the space before punctuation goes
      {{10}, "\xC3\xBC" "ber"},                        // the leading space of the first word only
      {{8, 8, 1}, "the"},                              // empty pieces pass the prefix on
      {{1, 8, 8, 1}, "the   the"},
      {{1, 6, 7}, "the\xC3\xBC"},                      // byte pieces make UTF-8
      {{6, 1}, "\xEF\xBF\xBD the"},                   // a lone lead byte is replaced
      {{7, 6, 7, 6}, "\xEF\xBF\xBD\xC3\xBC\xEF\xBF\xBD"},  // stray continuation, cut sequence
      {{1, 0, 2}, "the \xE2\x81\x87  cat"},            // <unk> renders as " ⁇ "
      {{0, 1}, " \xE2\x81\x87  the"},                  // even first
      {{4, 1, 5}, "the"},                              // control pieces give nothing
      {{1, 11, 12, 2}, "the cat"},                     // blank and duration ids are skipped
  };
  // Ids 11 and 12 lie past the eleven pieces, so that case also shows that ids outside the table
  // are skipped, not looked up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pieces().decode(c.ids), c.text);
  }
}

// The fixture the NumPy reference's tests read too.
TEST(VocabularyTest, GivesTheSharedFixturesText) {
  std::ifstream stream(std::filesystem::path(MURMLY_SOURCE_DIR) / "tests" / "reference" / "fixtures" /
                       "text_assembly.json");
  ASSERT_TRUE(stream);
  const auto fixture = nlohmann::json::parse(stream);
  const Vocabulary vocabulary(fixture.at("pieces").get<std::vector<std::string>>());
  // Compared as a whole vector, so the fixture has to list the marks in the order punctuation()
  // returns them. One code point is taken from each mark's string.
  std::vector<char32_t> punctuation;
  for (const auto& mark : fixture.at("punctuation")) {
    const auto text = mark.get<std::string>();
    std::size_t at = 0;
    punctuation.push_back(decodeCodePoint(text, at));
  }
  EXPECT_EQ(vocabulary.punctuation(), punctuation);
  for (const auto& c : fixture.at("cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    EXPECT_EQ(vocabulary.decode(c.at("ids").get<std::vector<std::size_t>>()), c.at("text").get<std::string>());
  }
}

TEST(VocabularyTest, RefusesFilesThatAreNotAnIdMap) {
  // The message is a fragment to be found in the error. With two entries the ids must be 0 and 1,
  // so "2" is out of range, and "01" is refused although it reads as the number 1.
  struct Case { const char* json; const char* message; };
  const Case cases[] = {
      {"", "not a JSON object"},
      {"[\"a\"]", "not a JSON object"},
      {"{}", "not a JSON object"},
      {R"({"0": "a", "2": "b"})", "id \"2\" is not one of 0..1"},
      {R"({"0": "a", "01": "b"})", "id \"01\""},
      {R"({"0": "a", "x": "b"})", "id \"x\""},
      {R"({"0": "a", "1": 5})", "piece of id 1 is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    TemporaryDirectory directory;
    const auto file = directory / "parakeet_vocab.json";
    testing::writeFile(file, c.json, std::strlen(c.json));
    try {
      // Returning at all is the failure here, so the result is dropped and the next line reports
      // it.
      Vocabulary::load(file);
      ADD_FAILURE() << "loaded";
    } catch (const ModelLoadError& error) {
      EXPECT_NE(error.localizedDescription().find(c.message), std::string::npos)
          << error.localizedDescription();
      // rfind from position 0 can match only at the start, so the message must begin with the bare
      // file name, without the directory.
      EXPECT_EQ(error.localizedDescription().rfind("parakeet_vocab.json: ", 0), 0u);
    }
  }
}

TEST(VocabularyTest, LoadsIdsInAnyOrder) {
  TemporaryDirectory directory;
  const auto file = directory / "parakeet_vocab.json";
  const std::string json = R"({"1": "b", "0": "\u2581a"})";
  testing::writeFile(file, json.data(), json.size());
  const auto vocabulary = Vocabulary::load(file);
  ASSERT_EQ(vocabulary.size(), 2u);
  EXPECT_EQ(vocabulary.piece(1), "b");
  EXPECT_EQ(vocabulary.decode(std::vector<std::size_t>{0, 1, 0}), "ab a");
}

}  // namespace
}  // namespace murmly
