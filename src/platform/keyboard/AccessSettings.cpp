/*
 * Starts a program as a process of its own with posix_spawnp, leaving a detached thread to reap
 * it, and holds the fixed list of commands that open accessibility settings.
 */
#include "platform/keyboard/AccessSettings.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace murmly {

bool launchDetached(const std::vector<std::string>& command) {
  if (command.empty()) return false;
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  // The pointers borrow the strings of `command`, which outlive the spawn call; the child gets its
  // own copy of the words.
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // glibc reports a program that cannot be executed as the spawn's own error.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return true;
}

const std::vector<std::vector<std::string>>& accessibilitySettingsCommands() {
  static const std::vector<std::vector<std::string>> commands = {
      {"gnome-control-center", "universal-access"},
      {"systemsettings", "kcm_access"},
      {"xfce4-accessibility-settings"},
  };
  return commands;
}

}  // namespace murmly
