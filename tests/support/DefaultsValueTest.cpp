/*
 * Pins down which kind a DefaultsValue takes from the C++ type it is built from, and how strictly
 * two values compare. The first test checks kind() for each source type; the second relies on
 * those kinds, since equality and the typed getters must tell values apart even where their
 * payloads look alike.
 */
#include "support/DefaultsValue.h"

#include <gtest/gtest.h>

namespace murmly {
namespace {

using Kind = DefaultsValue::Kind;

TEST(DefaultsValue, EachSourceTypeGetsItsOwnKind) {
  // A pointer converts to bool implicitly in C++, so text behind a const char* could end up as a
  // boolean; the variable tests that apart from the literal.
  const char* pointer = "text";
  const struct {
    const char* name;
    DefaultsValue value;
    Kind kind;
  } table[] = {
      {"default", DefaultsValue(), Kind::absent},
      {"bool", DefaultsValue(true), Kind::boolean},
      {"int", DefaultsValue(1), Kind::integer},
      {"unsigned", DefaultsValue(7u), Kind::integer},
      {"int64", DefaultsValue(std::int64_t{1} << 40), Kind::integer},
      {"double", DefaultsValue(1.0), Kind::floating},
      {"float", DefaultsValue(0.5f), Kind::floating},
      {"literal is a string, not a Bool", DefaultsValue("yes"), Kind::string},
      {"const char* is a string", DefaultsValue(pointer), Kind::string},
      {"std::string", DefaultsValue(std::string("s")), Kind::string},
      {"string_view", DefaultsValue(std::string_view("v")), Kind::string},
      {"data", DefaultsValue(DefaultsValue::Data{1, 2}), Kind::data},
      {"array", DefaultsValue(DefaultsValue::Array{1, "a"}), Kind::array},
      {"strings", DefaultsValue(std::vector<std::string>{"a"}), Kind::array},
      {"dictionary", DefaultsValue(DefaultsValue::Dictionary{{"k", false}}), Kind::dictionary},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.kind(), c.kind);
  }
}

TEST(DefaultsValue, EqualityTellsKindsApart) {
  EXPECT_NE(DefaultsValue(true), DefaultsValue(1));
  EXPECT_NE(DefaultsValue(1), DefaultsValue(1.0));
  EXPECT_NE(DefaultsValue("1"), DefaultsValue(1));
  EXPECT_NE(DefaultsValue(), DefaultsValue(false));
  EXPECT_EQ(DefaultsValue(DefaultsValue::Array{1, DefaultsValue::Dictionary{{"a", "b"}}}),
            DefaultsValue(DefaultsValue::Array{1, DefaultsValue::Dictionary{{"a", "b"}}}));
  // The kind check reaches into containers: [1] and [true] differ although 1 == true in C++.
  EXPECT_NE(DefaultsValue(DefaultsValue::Array{1}), DefaultsValue(DefaultsValue::Array{true}));
  EXPECT_EQ(DefaultsValue(std::vector<std::string>{"Safari", "Notes"}), DefaultsValue(DefaultsValue::Array{"Safari", "Notes"}));
  // The typed getters convert nothing and return null for another kind, so this assertion guards
  // the dereference that follows.
  ASSERT_NE(DefaultsValue(3).integerValue(), nullptr);
  EXPECT_EQ(*DefaultsValue(3).integerValue(), 3);
  EXPECT_EQ(DefaultsValue(3).doubleValue(), nullptr);
  EXPECT_EQ(DefaultsValue(true).integerValue(), nullptr);
}

}  // namespace
}  // namespace murmly
