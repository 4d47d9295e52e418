#pragma once

#include <exception>
#include <string>

namespace murmly {

// The words a diagnostic report or log line uses for an error: a MurmlyError's own text (its
// localised description is the platform's generic one, which names no cause), any other
// error's localised description, else what().
std::string errorText(const std::exception& error);

}  // namespace murmly
