#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace murmly {

// Where Murmly keeps its files. Every function is thread-safe and reads the environment on each
// call, so a changed XDG variable takes effect at once.
class Folders {
 public:
  // The program's folder for its data (the history, the models): $XDG_DATA_HOME/Murmly, by
  // default ~/.local/share/Murmly, or the test override when one is set. Not created here;
  // callers that write call ensureDirectory() first.
  static std::filesystem::path applicationSupport();

  // The program's folder for its settings: $XDG_CONFIG_HOME/murmly, by default ~/.config/murmly.
  static std::filesystem::path configuration();

  // The user defaults file: configuration() / "defaults.json".
  static std::filesystem::path defaultsFile();

  // The application's resource folder: "resources" beside the executable when it exists, else
  // "../share/murmly" from the executable's folder when that exists (an installed build), else
  // the source tree's "resources" folder (a development build).
  static std::filesystem::path resources();

  // Creates the folder and its parents when missing. Answers none on success, else a text naming
  // the folder and the reason.
  static std::optional<std::string> ensureDirectory(const std::filesystem::path& path);

  // Replaces applicationSupport() for tests; none restores the real folder.
  static void setApplicationSupportOverride(std::optional<std::filesystem::path> path);

  // The user's home folder: $HOME, else the password database's entry.
  static std::filesystem::path home();
};

}  // namespace murmly
