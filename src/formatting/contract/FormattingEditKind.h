#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace murmly {

// What kind of change one rule-formatter edit made. The order of the cases is the order in
// which summaries list them.
enum class FormattingEditKind {
  whitespace,
  fillerNonLexical,
  fillerLexical,
  punctuationHygiene,
  leadingCapital,
};

// Every kind, in declaration order.
inline constexpr std::array<FormattingEditKind, 5> kAllFormattingEditKinds{
    FormattingEditKind::whitespace,         FormattingEditKind::fillerNonLexical,
    FormattingEditKind::fillerLexical,      FormattingEditKind::punctuationHygiene,
    FormattingEditKind::leadingCapital,
};

// The case name, which is also the stored form: "whitespace", "fillerNonLexical", ...
std::string_view toString(FormattingEditKind kind);

// The kind whose name is exactly `name` (case matters), or none.
std::optional<FormattingEditKind> formattingEditKindFromString(std::string_view name);

}  // namespace murmly
