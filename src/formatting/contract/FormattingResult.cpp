/*
 * Condenses a formatting result into one log line by tallying the edits per kind in one pass, then
 * joining the non-zero tallies in the order of kAllFormattingEditKinds.
 */
#include "formatting/contract/FormattingResult.h"

#include <array>
#include <cstddef>

#include "support/Format.h"
#include "support/Unicode.h"

namespace murmly {

std::string FormattingResult::summary(std::int64_t rawCharacterCount, double milliseconds) const {
  // Indexed by the kind's numeric value, which works because the kinds number 0 to 4 without gaps
  // and the array has five slots.
  std::array<std::size_t, kAllFormattingEditKinds.size()> counts{};
  for (const FormattingEdit& edit : edits) ++counts[static_cast<std::size_t>(edit.kind)];

  std::string perKind;
  for (FormattingEditKind kind : kAllFormattingEditKinds) {
    const std::size_t count = counts[static_cast<std::size_t>(kind)];
    if (count == 0) continue;
    if (!perKind.empty()) perKind += ", ";
    perKind += toString(kind);
    perKind += "\u00D7";
    perKind += std::to_string(count);
  }

  return formatString("Formatted: %d -> %d chars, %d edits [%@], abandoned=%@, %.2f ms", rawCharacterCount,
                      graphemeCount(text), edits.size(), perKind, abandoned ? "true" : "false", milliseconds);
}

}  // namespace murmly
