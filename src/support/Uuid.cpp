/*
 * Builds 128-bit identifiers from system randomness and converts them to and from 36-character
 * text. parse() and toString() use the same layout, two hex digits per byte with dashes at fixed
 * places, so text from toString() parses back to the same bytes. The hash folds those sixteen
 * bytes into one word for hashed containers.
 */
#include "support/Uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace murmly {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

Uuid Uuid::random() {
  Bytes bytes{};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted, so each pass asks only for the
  // part still unfilled.
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No getrandom (very old kernel, seccomp): the standard library's source still serves.
      std::random_device device;
      for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
      filled = bytes.size();
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  // Only the top bits are replaced: 0xFF becomes 0x4F here and 0xBF in byte 8, which leaves 122
  // random bits.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = hexValue(text[i]);
    const int low = i + 1 < text.size() && !isDashPosition(i + 1) ? hexValue(text[i + 1]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    bytes[out++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  return Uuid(bytes);
}

std::string Uuid::toString() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Dashes count bytes here but characters in isDashPosition(): byte 6 follows twelve digits and
    // one dash, so its dash lands at index 13.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes_[i] >> 4];
    text += kDigits[bytes_[i] & 0x0F];
  }
  return text;
}

}  // namespace murmly

std::size_t std::hash<murmly::Uuid>::operator()(const murmly::Uuid& uuid) const noexcept {
  // The bytes are random already; folding them is enough.
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, uuid.bytes().data(), 8);
  std::memcpy(&low, uuid.bytes().data() + 8, 8);
  // The multiplication keeps the halves from being interchangeable; a plain XOR would give two
  // UUIDs with swapped halves the same hash.
  return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ULL));
}
