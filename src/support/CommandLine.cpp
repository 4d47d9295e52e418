/*
 * Finds an option by scanning the whole argument list once, comparing exactly and, where the form
 * allows it, also by an "=" prefix.
 */
#include "support/CommandLine.h"

namespace murmly {

std::vector<std::optional<std::string>> optionOccurrences(const std::vector<std::string>& arguments,
                                                          std::string_view option,
                                                          OptionValueForm form) {
  std::vector<std::optional<std::string>> occurrences;
  // Index 0 is the program path; an empty list skips the loop.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == option) {
      if (form == OptionValueForm::none) {
        occurrences.emplace_back(std::nullopt);
      } else if (i + 1 < arguments.size()) {
        occurrences.emplace_back(arguments[i + 1]);
      } else {
        occurrences.emplace_back(std::nullopt);
      }
    } else if (form == OptionValueForm::nextOrEquals && argument.size() > option.size() &&
               argument.compare(0, option.size(), option) == 0 && argument[option.size()] == '=') {
      // "--measure-warmup=" gives an empty string, not none, while "--measure-warmups" never gets
      // here because "=" must directly follow the name.
      occurrences.emplace_back(argument.substr(option.size() + 1));
    }
  }
  return occurrences;
}

}  // namespace murmly
