#pragma once

#include "support/Error.h"

#include <cstdint>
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

// The same commit for content that arrives in pieces (a download): append() writes to the
// temporary file beside `path`; commit() flushes it and renames it over `path`. Destroying the
// writer without a commit removes the temporary file, so `path` never holds a part.
// Throws FileError naming the path and the step. The folder must exist. One thread at a time.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(std::filesystem::path path);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void append(std::string_view bytes);
  void commit();
  // Bytes appended so far.
  std::uint64_t size() const { return size_; }
  const std::filesystem::path& temporaryPath() const { return temporary_; }

 private:
  [[noreturn]] void fail(const char* step);
  std::filesystem::path path_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool committed_ = false;
};

// The whole content of a file; none when it does not exist (also when a parent on its path is
// not a folder). Throws FileError on any other failure (unreadable, a folder, an I/O error).
std::optional<std::string> readFile(const std::filesystem::path& path);

}  // namespace murmly
