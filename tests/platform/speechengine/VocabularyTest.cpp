#include "platform/speechengine/Vocabulary.h"

#include <gtest/gtest.h>

#include "TinyModel.h"
#include "platform/speechengine/ModelLoadError.h"
#include "support/Error.h"

namespace murmly {
namespace {

using testing::TemporaryDirectory;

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
      {{10}, "\xC3\xBC" "ber"},                        // the leading space of the first word only
      {{8, 8, 1}, "  the"},                            // only the first space goes
      {{1, 6, 7}, "the\xC3\xBC"},                      // byte pieces make UTF-8
      {{6, 1}, "\xEF\xBF\xBD the"},                   // a lone lead byte is replaced
      {{7, 6, 7, 6}, "\xEF\xBF\xBD\xC3\xBC\xEF\xBF\xBD"},  // stray continuation, cut sequence
      {{1, 0, 2}, "the \xE2\x81\x87  cat"},            // <unk> renders as " ⁇ "
      {{4, 1, 5}, "the"},                              // control pieces give nothing
      {{1, 11, 12, 2}, "the cat"},                     // blank and duration ids are skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pieces().decode(c.ids), c.text);
  }
}

TEST(VocabularyTest, RefusesFilesThatAreNotAnIdMap) {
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
      Vocabulary::load(file);
      ADD_FAILURE() << "loaded";
    } catch (const ModelLoadError& error) {
      EXPECT_NE(error.localizedDescription().find(c.message), std::string::npos)
          << error.localizedDescription();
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
