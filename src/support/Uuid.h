#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace murmly {

// A 128-bit universally unique identifier, as the platform's UUID value.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID, all zero.
  constexpr Uuid() = default;
  explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A random (version 4, RFC 4122 variant) UUID from the system's random source.
  static Uuid random();

  // Reads the canonical 8-4-4-4-12 form in either case; none for anything else (braces,
  // missing or extra characters, other separators, non-hex digits).
  static std::optional<Uuid> parse(std::string_view text);

  // The canonical form in upper case, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
  std::string toString() const;

  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace murmly

template <>
struct std::hash<murmly::Uuid> {
  std::size_t operator()(const murmly::Uuid& uuid) const noexcept;
};
