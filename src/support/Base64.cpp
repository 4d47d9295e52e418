/*
 * Converts bytes to Base64 text and back, taking three bytes or four characters at a time through
 * a 24-bit group with the first byte on top. The decoder answers none at the first malformed
 * group, discarding the bytes already collected.
 */
#include "support/Base64.h"

namespace murmly {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64Encode(const std::vector<std::uint8_t>& data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    // Bytes past the end count as zero bits; the single byte 77 yields indexes 19 and 16, hence
    // "TQ==".
    const std::uint32_t chunk = (std::uint32_t{data[i]} << 16) |
                                (i + 1 < data.size() ? std::uint32_t{data[i + 1]} << 8 : 0) |
                                (i + 2 < data.size() ? std::uint32_t{data[i + 2]} : 0);
    out += kBase64Alphabet[(chunk >> 18) & 63];
    out += kBase64Alphabet[(chunk >> 12) & 63];
    out += i + 1 < data.size() ? kBase64Alphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kBase64Alphabet[chunk & 63] : '=';
  }
  return out;
}

// Strict: the padded standard alphabet only.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding is counted in the last group only, so an earlier "=" reaches the lookup and is
    // rejected as -1.
    const int padding = last ? (text[i + 3] == '=' ? 1 : 0) + (text[i + 2] == '=' ? 1 : 0) : 0;
    if (padding == 1 && text[i + 2] == '=') return std::nullopt;  // "x=y=" is not base64
    std::uint32_t chunk = 0;
    for (int k = 0; k < 4 - padding; ++k) {
      const int v = value(text[i + static_cast<std::size_t>(k)]);
      if (v < 0) return std::nullopt;
      // The shifts run 18, 12, 6, 0, mirroring the encoder; padded positions stay zero.
      chunk |= static_cast<std::uint32_t>(v) << (18 - 6 * k);
    }
    out.push_back(static_cast<std::uint8_t>(chunk >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(chunk >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(chunk));
  }
  return out;
}

}  // namespace murmly
