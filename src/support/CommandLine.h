#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmly {

// How an option takes its value on the command line.
enum class OptionValueForm {
  none,          // a flag: "--help"
  nextOnly,      // "--edit-text-file PATH"
  nextOrEquals,  // "--measure-warmup 5" or "--measure-warmup=5"
};

// Every occurrence of `option` in `arguments` (the full argument list, program path first), in
// order, with the value it carries: the argument after it, or for `nextOrEquals` the text after
// "=". An occurrence without a value (the option is the last argument) answers std::nullopt, so
// parsers with a default can still see that the option is present. A next argument is taken as
// the value whatever it looks like; the parser of the option decides whether it is usable.
std::vector<std::optional<std::string>> optionOccurrences(const std::vector<std::string>& arguments,
                                                          std::string_view option,
                                                          OptionValueForm form);

}  // namespace murmly
