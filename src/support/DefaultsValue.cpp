/*
 * Maps each kind of defaults value to a fixed name, returned as a view of a string literal, so it
 * stays valid.
 */
#include "support/DefaultsValue.h"

namespace murmly {

std::string_view defaultsKindName(DefaultsValue::Kind kind) {
  switch (kind) {
    case DefaultsValue::Kind::absent: return "absent";
    case DefaultsValue::Kind::boolean: return "Bool";
    case DefaultsValue::Kind::integer: return "integer";
    case DefaultsValue::Kind::floating: return "double";
    case DefaultsValue::Kind::string: return "string";
    case DefaultsValue::Kind::data: return "data";
    case DefaultsValue::Kind::array: return "array";
    case DefaultsValue::Kind::dictionary: return "dictionary";
  }
  // Reached only by a value outside the enumerators.
  return "absent";
}

}  // namespace murmly
