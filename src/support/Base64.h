#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmly {

// Base64 with the standard alphabet and "=" padding (RFC 4648).
std::string base64Encode(const std::vector<std::uint8_t>& data);
// Strict: the padded standard alphabet only; none for anything else (white space included).
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace murmly
