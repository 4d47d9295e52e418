/*
 * Formats with std::to_chars into a stack buffer; a number that does not fit its 512 characters
 * gives "nan".
 */
#include "audio/DecimalText.h"

#include <charconv>

namespace murmly {

std::string fixedDecimal(double value, int digits) {
  char buffer[512];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  if (result.ec != std::errc()) return "nan";
  return std::string(buffer, result.ptr);
}

}  // namespace murmly
