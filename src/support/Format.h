#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace murmly {

// One argument of formatString(), reduced to the few shapes a format can print. It refers to the
// caller's string without copying it, so it lives only for the duration of one formatting call.
class FormatArgument {
 public:
  enum class Kind { signedInteger, unsignedInteger, floating, string, boolean };

  template <class T>
  FormatArgument(const T& value) {  // NOLINT(google-explicit-constructor): built by formatString.
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      kind_ = Kind::boolean;
      unsigned_ = value ? 1 : 0;
    } else if constexpr (std::is_enum_v<U>) {
      *this = FormatArgument(static_cast<std::underlying_type_t<U>>(value));
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      kind_ = Kind::signedInteger;
      signed_ = value;
    } else if constexpr (std::is_integral_v<U>) {
      kind_ = Kind::unsignedInteger;
      unsigned_ = value;
    } else if constexpr (std::is_floating_point_v<U>) {
      kind_ = Kind::floating;
      floating_ = static_cast<double>(value);
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
      kind_ = Kind::string;
      string_ = value != nullptr ? std::string_view(value) : std::string_view("(null)");
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      kind_ = Kind::string;
      string_ = std::string_view(value);
    } else {
      static_assert(sizeof(U) == 0, "formatString takes integers, floating point, bool and strings");
    }
  }

  Kind kind() const { return kind_; }
  std::int64_t signedValue() const { return signed_; }
  std::uint64_t unsignedValue() const { return unsigned_; }
  double floatingValue() const { return floating_; }
  std::string_view stringValue() const { return string_; }

 private:
  Kind kind_ = Kind::signedInteger;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  double floating_ = 0;
  std::string_view string_;
};

// Printed in place of a conversion whose argument has the wrong shape (a string for %d).
inline constexpr std::string_view kBadFormatArgument = "<bad arg>";
// Printed in place of a conversion that has no argument left.
inline constexpr std::string_view kMissingFormatArgument = "<missing arg>";

// printf-style formatting with the platform log's specifiers, type-safe:
// - conversions d i u x X o c f F e E g G a A s @ and %%, with printf's flags, width, precision
//   (also `*`) and length modifiers (hh h l ll q z j t L, which only matter for u x X o: a
//   negative signed argument wraps at the width they name, as printf does);
// - numbers are printed exactly as snprintf prints them; a signed or unsigned argument to %d is
//   printed with its true value whatever the length modifier;
// - an integer to a floating conversion is converted; a floating argument to an integer
//   conversion, a string to a numeric one, or a number to %c beyond a byte is a mismatch;
// - %s and %@ take strings; a bool prints "true"/"false" there and a number its decimal form;
//   width and precision of strings count Unicode code points, not bytes, and never split one;
// - the annotation `{...}` after `%` is read for `bool` (print "true"/"false" for %d, %i, %u);
//   `public` and `private` are accepted and ignored: this log never redacts;
// - a mismatch prints kBadFormatArgument, a missing argument kMissingFormatArgument; extra
//   arguments are ignored; an unknown conversion and %n are copied literally. Never throws
//   anything but std::bad_alloc, never reads past the arguments given.
std::string formatArguments(std::string_view format, std::span<const FormatArgument> arguments);

template <class... Args>
std::string formatString(std::string_view format, const Args&... args) {
  const std::array<FormatArgument, sizeof...(Args)> arguments{FormatArgument(args)...};
  return formatArguments(format, arguments);
}

}  // namespace murmly
