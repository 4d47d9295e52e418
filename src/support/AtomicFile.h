#pragma once

#include "support/Error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace murmly {

// A file operation that failed, with the path, the step and the system's error number.
class FileError final : public Error {
 public:
  FileError(std::filesystem::path path, std::string step, int errorNumber);

  const std::filesystem::path& path() const { return path_; }
  int errorNumber() const { return errorNumber_; }

  // "Could not <step> <path>: <system text>", e.g.
  // "Could not create a temporary file beside /x/defaults.json: No such file or directory".
  std::optional<std::string> errorDescription() const override;
  std::string domain() const override { return "NSPOSIXErrorDomain"; }
  long code() const override { return errorNumber_; }

 private:
  std::filesystem::path path_;
  std::string step_;
  int errorNumber_;
};

// Replaces the file at `path` with `bytes` so that readers see either the old content or the
// new, never a part: writes a temporary file in the same folder (named "." + the file's name +
// a unique suffix), flushes it to disk, renames it over the target and flushes the folder.
// A new file is readable by its owner only; a replaced file keeps its permission bits.
// Throws FileError on failure, after removing the temporary file; the old file is then intact.
// The folder must exist.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a file; none when it does not exist (also when a parent on its path is
// not a folder). Throws FileError on any other failure (unreadable, a folder, an I/O error).
std::optional<std::string> readFile(const std::filesystem::path& path);

}  // namespace murmly
