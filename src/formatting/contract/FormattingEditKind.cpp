/*
 * Converts edit kinds to their names and back. The reverse lookup compares against the names the
 * forward conversion gives, so both directions share one spelling, and it finds only kinds listed
 * in kAllFormattingEditKinds.
 */
#include "formatting/contract/FormattingEditKind.h"

namespace murmly {

std::string_view toString(FormattingEditKind kind) {
  switch (kind) {
    case FormattingEditKind::whitespace:
      return "whitespace";
    case FormattingEditKind::fillerNonLexical:
      return "fillerNonLexical";
    case FormattingEditKind::fillerLexical:
      return "fillerLexical";
    case FormattingEditKind::punctuationHygiene:
      return "punctuationHygiene";
    case FormattingEditKind::leadingCapital:
      return "leadingCapital";
  }
  // Reached only by a value outside the enumeration; this name does not convert back.
  return "unknown";
}

std::optional<FormattingEditKind> formattingEditKindFromString(std::string_view name) {
  for (FormattingEditKind kind : kAllFormattingEditKinds) {
    if (toString(kind) == name) return kind;
  }
  return std::nullopt;
}

}  // namespace murmly
