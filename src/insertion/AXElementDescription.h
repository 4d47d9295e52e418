#pragma once

#include <optional>
#include <string>

namespace murmly {

// What the focused element says it is. Each field is absent when the element could not answer.
struct AXElementDescription {
  std::optional<std::string> role;     // "AXTextField", "AXComboBox", ...
  std::optional<std::string> subrole;  // "AXSecureTextField", ...
  std::optional<bool> isSelectedTextSettable;

  friend bool operator==(const AXElementDescription&, const AXElementDescription&) = default;
};

}  // namespace murmly
