#pragma once

#include <string>
#include <vector>

namespace murmly {

// Starts `command` (program and arguments, looked up on PATH, no shell) as a process of its own
// and does not wait for it. Answers whether it started; the child is reaped when it ends.
bool launchDetached(const std::vector<std::string>& command);

// The desktops' accessibility settings, most common first: where the user looks when the
// program cannot watch the keyboard.
const std::vector<std::vector<std::string>>& accessibilitySettingsCommands();

}  // namespace murmly
