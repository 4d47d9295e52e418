/*
 * Works out folder paths from environment variables, the password database and the place of the
 * running executable. applicationSupport() and configuration() both go through xdgFolder(), which
 * falls back to home(). Only the override is kept between calls, and a mutex guards it.
 */
#include "support/Folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

namespace murmly {
namespace {

std::mutex overrideMutex;
std::optional<std::filesystem::path> applicationSupportOverride;

// An XDG base folder: the variable when it holds an absolute path (the XDG rule: relative values
// are ignored), else the fallback below the home folder.
std::filesystem::path xdgFolder(const char* variable, const char* fallbackBelowHome) {
  if (const char* value = std::getenv(variable)) {
    std::filesystem::path path(value);
    if (path.is_absolute()) return path;
  }
  return Folders::home() / fallbackBelowHome;
}

bool isDirectory(const std::filesystem::path& path) {
  // The error_code overload answers false instead of throwing when the path can't be examined.
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

}  // namespace

std::filesystem::path Folders::home() {
  if (const char* value = std::getenv("HOME"); value != nullptr && value[0] != '\0') return value;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no limit to give; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and then leaves `found` null, so both are
  // tested. The entry's strings lie in `buffer`; returning a path copies pw_dir before the buffer
  // goes away.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

std::filesystem::path Folders::applicationSupport() {
  {
    std::lock_guard lock(overrideMutex);
    if (applicationSupportOverride) return *applicationSupportOverride;
  }
  return xdgFolder("XDG_DATA_HOME", ".local/share") / "Murmly";
}

std::filesystem::path Folders::configuration() { return xdgFolder("XDG_CONFIG_HOME", ".config") / "murmly"; }

std::filesystem::path Folders::defaultsFile() { return configuration() / "defaults.json"; }

std::filesystem::path Folders::resources() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto folder = executable.parent_path();
    if (isDirectory(folder / "resources")) return folder / "resources";
    // The ".." is removed by text alone: an executable in /usr/bin gives /usr/share/murmly.
    const auto installed = (folder / ".." / "share" / "murmly").lexically_normal();
    if (isDirectory(installed)) return installed;
  }
  return MURMLY_SOURCE_RESOURCES_DIR;
}

std::optional<std::string> Folders::ensureDirectory(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return "Could not create the folder " + path.string() + ": " + error.message();
  // Tested apart from the error code, so success is answered only when a directory is really
  // there.
  if (!isDirectory(path)) return "Could not create the folder " + path.string() + ": a file is in the way";
  return std::nullopt;
}

void Folders::setApplicationSupportOverride(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(overrideMutex);
  applicationSupportOverride = std::move(path);
}

}  // namespace murmly
