/*
 * Covers a 16-byte identifier as a value: the bits that mark a random one, the way to text and
 * back, the refusal of malformed text and the ordering. Parsing takes hex digits in either case
 * while printing gives upper case, so two spellings of one identifier compare equal once parsed.
 */
#include "support/Uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace murmly {
namespace {

TEST(Uuid, RandomIsVersionFourAndDistinct) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 200; ++i) {
    const Uuid u = Uuid::random();
    // The upper four bits of byte 6 hold the version. The upper two bits of byte 8 hold the
    // variant, binary 10, and the mask drops the other six, which are random.
    EXPECT_EQ(u.bytes()[6] >> 4, 4);
    EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);
    EXPECT_TRUE(seen.insert(u).second);
  }
}

TEST(Uuid, StringRoundTripIsUpperCaseCanonical) {
  const auto parsed = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->toString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(parsed->bytes()[0], 0xE6);
  EXPECT_EQ(parsed->bytes()[15], 0x5F);
  EXPECT_EQ(Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), parsed);
  EXPECT_EQ(Uuid().toString(), "00000000-0000-0000-0000-000000000000");
  const Uuid r = Uuid::random();
  EXPECT_EQ(Uuid::parse(r.toString()), r);
}

TEST(Uuid, ParseRejectsMalformedText) {
  // The last five rows have the correct length of 36, so a length check alone would let them
  // through and each position has to be tested.
  const char* table[] = {
      "",
      "E621E1F8C36C495A93FC0C247A3E6E5F",        // no dashes
      "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",  // braces
      "E621E1F8-C36C-495A-93FC-0C247A3E6E5",     // short
      "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF",   // long
      "E621E1F8-C36C-495A-93FC_0C247A3E6E5F",    // wrong separator
      "E621E1F-8C36C-495A-93FC-0C247A3E6E5F",    // dash misplaced
      "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",    // not hex
      " 621E1F8-C36C-495A-93FC-0C247A3E6E5F",    // space
      "E621E1F8-C36C-495A-93FC-0C247A3E6E5\xC3",  // stray byte
  };
  for (const char* text : table) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Uuid::parse(text), std::nullopt);
  }
}

TEST(Uuid, OrdersByBytes) {
  const auto a = *Uuid::parse("00000000-0000-0000-0000-000000000001");
  const auto b = *Uuid::parse("00000000-0000-0000-0000-000000000002");
  const auto c = *Uuid::parse("10000000-0000-0000-0000-000000000000");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // The largest goes in first, so finding a at the front shows that the set sorted them. The first
  // byte weighs most, which puts c after b.
  EXPECT_EQ((std::set<Uuid>{c, a, b}).begin()->toString(), a.toString());
}

}  // namespace
}  // namespace murmly
