#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace murmly {

// One value of the user defaults, the property-list types: absent, Bool, integer, floating
// point, string, data, array or dictionary. The kinds are distinct: a Bool is not a number and
// an integer is not a double, so that a reader can tell what was stored.
class DefaultsValue {
 public:
  enum class Kind { absent, boolean, integer, floating, string, data, array, dictionary };
  using Data = std::vector<std::uint8_t>;
  using Array = std::vector<DefaultsValue>;
  using Dictionary = std::map<std::string, DefaultsValue>;

  DefaultsValue() = default;
  // Only a real bool becomes a Bool: a pointer or a number never converts to one.
  template <class T>
    requires std::same_as<T, bool>
  DefaultsValue(T value) : value_(value) {}  // NOLINT(google-explicit-constructor)
  template <class T>
    requires(std::is_integral_v<T> && !std::same_as<T, bool> && !std::is_same_v<T, char>)
  DefaultsValue(T value) : value_(static_cast<std::int64_t>(value)) {}  // NOLINT
  template <class T>
    requires std::is_floating_point_v<T>
  DefaultsValue(T value) : value_(static_cast<double>(value)) {}  // NOLINT
  DefaultsValue(const char* value) : value_(std::string(value)) {}  // NOLINT
  DefaultsValue(std::string value) : value_(std::move(value)) {}   // NOLINT
  DefaultsValue(std::string_view value) : value_(std::string(value)) {}  // NOLINT
  DefaultsValue(Data value) : value_(std::move(value)) {}                 // NOLINT
  DefaultsValue(Array value) : value_(std::move(value)) {}                // NOLINT
  // An array of strings, the common case (an allow-list).
  DefaultsValue(const std::vector<std::string>& strings)  // NOLINT
      : value_(Array(strings.begin(), strings.end())) {}
  DefaultsValue(Dictionary value) : value_(std::move(value)) {}           // NOLINT

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool isAbsent() const { return kind() == Kind::absent; }

  // The value when it has exactly this kind, else nullptr.
  const bool* boolValue() const { return std::get_if<bool>(&value_); }
  const std::int64_t* integerValue() const { return std::get_if<std::int64_t>(&value_); }
  const double* doubleValue() const { return std::get_if<double>(&value_); }
  const std::string* stringValue() const { return std::get_if<std::string>(&value_); }
  const Data* dataValue() const { return std::get_if<Data>(&value_); }
  const Array* arrayValue() const { return std::get_if<Array>(&value_); }
  const Dictionary* dictionaryValue() const { return std::get_if<Dictionary>(&value_); }

  friend bool operator==(const DefaultsValue&, const DefaultsValue&) = default;

 private:
  // The order matches Kind.
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Data, Array, Dictionary> value_;
};

// "absent", "Bool", "integer", "double", "string", "data", "array" or "dictionary", for messages.
std::string_view defaultsKindName(DefaultsValue::Kind kind);

}  // namespace murmly
