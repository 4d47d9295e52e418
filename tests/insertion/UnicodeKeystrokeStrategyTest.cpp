/*
 * Checks how a text is cut into chunks of at most 20 UTF-16 units and typed as pairs of key down
 * and key up. The cutting is tested as a table on the static function alone. The typing runs on a
 * hand-driven executor whose clock also stamps the posted events, so the 8 ms pauses are checked
 * exactly.
 */
#include "insertion/UnicodeKeystrokeStrategy.h"

#include <gtest/gtest.h>

#include "support/ManualExecutor.h"
#include "support/Unicode.h"
#include "testsupport/InsertionPrinters.h"
#include "testsupport/CaseName.h"
#include "testsupport/FakeEventPoster.h"

namespace murmly {
namespace {

using namespace std::chrono_literals;
using testing::FakeEventPoster;
using testing::PostedEvent;
using Kind = PostedEvent::Kind;

// Four emoji of 2 units each and three joiners of 1 unit each, 4 * 2 + 3 = 11, that count as a
// single character.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // 11 units
const std::string kThumbsUp = "\U0001F44D";                                             // 2 units

struct ChunkCase {
  const char* name;
  std::string text;
  std::vector<std::string> chunks;
};

class ChunkTable : public ::testing::TestWithParam<ChunkCase> {};

// Besides the expected chunks, two rules are checked for each row: no chunk is over 20 units, and
// the chunks joined together give the input again.
TEST_P(ChunkTable, CutsBetweenCharactersWithinTheLimit) {
  const auto chunks = UnicodeKeystrokeStrategy::chunks(GetParam().text);
  EXPECT_EQ(chunks, GetParam().chunks);
  std::string joined;
  for (const auto& chunk : chunks) {
    EXPECT_LE(utf16Length(chunk), 20U) << chunk;
    joined += chunk;
  }
  EXPECT_EQ(joined, GetParam().text) << "nothing is lost or added";
}

// One character of 24 UTF-16 units: a subdivision flag (a black flag, ten tag letters and the
// cancel tag, two units each).
const std::string kLongFlag =
    "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E0065\U000E006E\U000E0067\U000E0065"
    "\U000E006E\U000E007F";

// A character that does not fit moves whole to the next chunk: 19 + 2 and 10 + 11 both make 21,
// one over the limit. A line feed is a chunk of its own, but a carriage return with its line feed
// is one character and stays in the text. In the last row each code point takes 4 bytes in UTF-8
// and 2 units in UTF-16, so substr(0, 40) is ten code points, exactly 20 units, and 4 units are
// left for the next chunk.
INSTANTIATE_TEST_SUITE_P(
    Chunks, ChunkTable,
    ::testing::Values(
        ChunkCase{"Empty", "", {}},
        ChunkCase{"LineFeedAlone", "hello\nworld", {"hello", "\n", "world"}},
        ChunkCase{"FortyFiveLetters", std::string(45, 'a'), {std::string(20, 'a'), std::string(20, 'a'), std::string(5, 'a')}},
        ChunkCase{"TwoLineFeeds", "\n\n", {"\n", "\n"}},
        ChunkCase{"EmojiDoesNotFitBehindNineteen", std::string(19, 'a') + kThumbsUp, {std::string(19, 'a'), kThumbsUp}},
        ChunkCase{"FamilyNeverSplit", std::string(10, 'a') + kFamily, {std::string(10, 'a'), kFamily}},
        ChunkCase{"CarriageReturnLineFeedIsText", "a\r\nb", {"a\r\nb"}},
        // 24 units in one character: cut between its code points, nothing dropped.
        ChunkCase{"OverlongCharacterIsCutBetweenCodePoints",
                  "ab" + kLongFlag + "c",
                  {"ab", kLongFlag.substr(0, 40), kLongFlag.substr(40), "c"}}),
    CaseName());

class UnicodeKeystrokeStrategyTest : public ::testing::Test {
 protected:
  ManualExecutor executor_;
  FakeEventPoster poster_{executor_.clock()};
  UnicodeKeystrokeStrategy strategy_{poster_};
};

TEST_F(UnicodeKeystrokeStrategyTest, TypesEachChunkAsADownUpPairWithAPauseAfterEach) {
  const TimePoint start = executor_.now();
  auto task = launch(executor_, strategy_.insert("hello\nworld", std::nullopt));
  // Three chunks with a pause of 8 ms after each need 24 ms, so 100 ms is ample.
  executor_.advanceBy(100ms);
  ASSERT_TRUE(task.isDone());
  EXPECT_EQ(task.result(), InsertionOutcome::inserted());
  const auto events = poster_.events();
  ASSERT_EQ(events.size(), 6U);
  const std::vector<std::u16string> expected = {u"hello", u"\n", u"world"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[2 * i].kind, Kind::unicodeDown);
    EXPECT_EQ(events[2 * i + 1].kind, Kind::unicodeUp);
    EXPECT_EQ(events[2 * i].units, expected[i]);
    EXPECT_EQ(events[2 * i + 1].units, expected[i]);
    EXPECT_EQ(events[2 * i].key, kVirtualKeyUnicode);
    EXPECT_EQ(events[2 * i].flags, 0U);
    // Chunk i goes down at 8 ms * i: at 0, 8 and 16 ms.
    EXPECT_EQ(events[2 * i].at - start, 8ms * static_cast<int>(i));
  }
}

TEST_F(UnicodeKeystrokeStrategyTest, CancellationKeepsTypingWithThePauses) {
  const TimePoint start = executor_.now();
  // 60 letters make three chunks of 20, and so six events.
  auto task = launch(executor_, strategy_.insert(std::string(60, 'x'), std::nullopt));
  executor_.runUntilIdle();
  task.cancel();
  executor_.runUntilIdle();
  // Time has not moved since the first pair, so the cancellation did not cut the pause short.
  EXPECT_EQ(poster_.events().size(), 2U);
  executor_.advanceBy(100ms);
  ASSERT_TRUE(task.isDone());
  const auto events = poster_.events();
  ASSERT_EQ(events.size(), 6U);
  // Event 4 is the third chunk's key down. Two full pauses before it give 16 ms, the same as
  // without cancellation, and the text is typed to its end.
  EXPECT_EQ(events[4].at - start, 16ms);
}

TEST_F(UnicodeKeystrokeStrategyTest, EmptyOrUnpostableTextIsNotInserted) {
  auto empty = launch(executor_, strategy_.insert("", std::nullopt));
  executor_.advanceBy(10ms);
  EXPECT_EQ(empty.result(), InsertionOutcome::notApplicable("emptyText"));
  EXPECT_TRUE(poster_.events().empty());

  // Only key downs fail. The 30 letters make chunks of 20 and 10, and one event is recorded for
  // each of them.
  poster_.failKinds({Kind::unicodeDown});
  auto failed = launch(executor_, strategy_.insert(std::string(30, 'x'), std::nullopt));
  executor_.advanceBy(100ms);
  EXPECT_EQ(failed.result(), InsertionOutcome::notApplicable("keystrokeNotPosted"));
  EXPECT_EQ(poster_.events().size(), 2U) << "every chunk is still tried";
}

}  // namespace
}  // namespace murmly
