/*
 * Keeps a desktop entry in the autostart folder that starts this program at login. The constructor
 * settles the folder and the executable once, and either may stay empty when it cannot be found.
 * The entry file is the only record of registration: status() reads it afresh and compares it with
 * what registerItem() would write, so both depend on execValue() giving the same text for the same
 * path.
 */
#include "platform/session/XdgAutostartLoginItem.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/keyboard/AccessSettings.h"
#include "support/AtomicFile.h"
#include "support/Error.h"

namespace murmly {
namespace {

class LoginItemError final : public DescribedError {
 public:
  using DescribedError::DescribedError;
  std::string domain() const override { return "Murmly.LoginItem"; }
};

std::filesystem::path defaultFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute path is accepted; a relative or empty value falls through to HOME.
  if (config != nullptr && *config == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home) / ".config" / "autostart";
  // The empty path stands for "no folder known", which the methods test before using it.
  return {};
}

std::filesystem::path runningExecutable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

// The Exec line must stay the same text that status() builds, or a fresh registration would read
// as not registered.
std::string entryText(const std::filesystem::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Murmly\n"
         "Comment=Local dictation\n"
         "Exec=" +
         XdgAutostartLoginItem::execValue(executable) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace

std::string toString(LoginItemStatus status) {
  switch (status) {
    case LoginItemStatus::notRegistered: return "notRegistered";
    case LoginItemStatus::enabled: return "enabled";
    case LoginItemStatus::requiresApproval: return "requiresApproval";
    case LoginItemStatus::notFound: return "notFound";
  }
  return "notFound";
}

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path autostartFolder, std::filesystem::path executable)
    : folder_(autostartFolder.empty() ? defaultFolder() : std::move(autostartFolder)),
      executable_(executable.empty() ? runningExecutable() : std::move(executable)) {}

std::string XdgAutostartLoginItem::execValue(const std::filesystem::path& executable) {
  // Inside double quotes the desktop-entry format reserves `"`, `` ` ``, `$` and `\`; each is
  // escaped with a backslash, and the backslashes of that escaping are doubled again because the
  // value itself is a string whose backslashes are escapes. "%" starts a field code: "%%".
  std::string quoted = "\"";
  for (char c : executable.string()) {
    if (c == '"' || c == '`' || c == '$') {
      // Adds two backslashes: /opt/a$b becomes "/opt/a\\$b". Reading the string value leaves \$,
      // and removing the quoting then gives the plain $ back.
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      // Adds four backslashes for one, as each of the two decoding steps halves them.
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else if (c == '\n' || c == '\r') {
      // Cannot occur in a usable path; a line break would end the entry's line.
      quoted += ' ';
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

LoginItemStatus XdgAutostartLoginItem::status() {
  if (executable_.empty() || folder_.empty()) return LoginItemStatus::notFound;
  auto text = readFile(entryPath());
  if (!text) return LoginItemStatus::notRegistered;
  std::istringstream lines(*text);
  std::string line;
  bool startsUs = false;
  bool hidden = false;
  // Compared as a whole line, so an entry that names the program's former path counts as not
  // registered until registerItem() rewrites it.
  const std::string exec = "Exec=" + execValue(executable_);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == exec) startsUs = true;
    // Either line disables the entry wherever it stands, so the verdict waits until all lines are
    // read.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") hidden = true;
  }
  return startsUs && !hidden ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
}

void XdgAutostartLoginItem::registerItem() {
  if (executable_.empty()) throw LoginItemError("The running program could not be found.");
  if (folder_.empty()) throw LoginItemError("No autostart folder: neither XDG_CONFIG_HOME nor HOME is set.");
  std::error_code error;
  // An existing folder is not an error here.
  std::filesystem::create_directories(folder_, error);
  if (error) throw LoginItemError("Could not create " + folder_.string() + ": " + error.message());
  try {
    // Replaces any earlier entry completely, including one the user had disabled, so registering
    // enables it again.
    writeFileAtomically(entryPath(), entryText(executable_));
  } catch (const std::exception& failure) {
    // Rethrown as this file's own error type, so callers see one domain and the path that failed.
    throw LoginItemError("Could not write " + entryPath().string() + ": " + localizedDescription(failure));
  }
}

void XdgAutostartLoginItem::unregisterItem() {
  // Without a folder no entry can have been written, so there is nothing to undo.
  if (folder_.empty()) return;
  std::error_code error;
  // Removing a missing file sets no error, so unregistering twice succeeds.
  std::filesystem::remove(entryPath(), error);
  if (error) throw LoginItemError("Could not remove " + entryPath().string() + ": " + error.message());
}

bool XdgAutostartLoginItem::openLoginItemsSettings() {
  static const std::vector<std::vector<std::string>> commands = {
      {"gnome-tweaks"}, {"systemsettings", "kcm_autostart"}, {"xfce4-session-settings"}};
  for (const auto& command : commands) {
    if (launchDetached(command)) return true;
  }
  // With none of the programs started, the folder itself is opened; without a folder the answer is
  // false and nothing is launched.
  return !folder_.empty() && launchDetached({"xdg-open", folder_.string()});
}

}  // namespace murmly
