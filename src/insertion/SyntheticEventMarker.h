#pragma once

#include <cstdint>

namespace murmly {

// Carried by every keyboard event Murmly posts; the trigger-key tap lets events bearing it pass
// untouched, so the program never reacts to its own paste or keystrokes. ("MRMLY" and a version.)
inline constexpr std::uint64_t kSyntheticEventMarker = 0x4D524D4C59000001ULL;

}  // namespace murmly
