#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace murmly {

// A pasteboard type names one representation of an item ("text/plain;charset=utf-8",
// "org.nspasteboard.TransientType", ...); the data is the bytes stored under it.
using PasteboardType = std::string;
using PasteboardData = std::vector<std::uint8_t>;

// The type under which plain text is written and read. Adapters translate it to the names their
// clipboard uses for plain text.
inline constexpr std::string_view kPlainTextPasteboardType = "text/plain;charset=utf-8";

// One pasteboard item as it was: every readable type with its data.
struct PasteboardItemSnapshot {
  std::map<PasteboardType, PasteboardData> typedData;

  friend bool operator==(const PasteboardItemSnapshot&, const PasteboardItemSnapshot&) = default;
};

// All items of the pasteboard in order, and the change count read right after them. The change
// count grows with every change of the contents.
struct PasteboardSnapshot {
  std::vector<PasteboardItemSnapshot> items;
  std::int64_t changeCount = 0;

  friend bool operator==(const PasteboardSnapshot&, const PasteboardSnapshot&) = default;
};

}  // namespace murmly
