#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>

namespace murmly {

// The identity of a speech model. Any string makes an id; nothing validates it. Serialised as
// its bare string (the "speechModel.activeID" default holds it).
struct SpeechModelID {
  std::string rawValue;

  bool operator==(const SpeechModelID&) const = default;
  auto operator<=>(const SpeechModelID&) const = default;
};

}  // namespace murmly

template <>
struct std::hash<murmly::SpeechModelID> {
  std::size_t operator()(const murmly::SpeechModelID& id) const noexcept {
    return std::hash<std::string>{}(id.rawValue);
  }
};
