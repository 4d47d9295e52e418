#include "support/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace murmly {
namespace {

// Closes a descriptor on every path out of a function.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and answers the result, which for a written file can carry a late write error.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

FileError::FileError(std::filesystem::path path, std::string step, int errorNumber)
    : path_(std::move(path)), step_(std::move(step)), errorNumber_(errorNumber) {}

std::optional<std::string> FileError::errorDescription() const {
  return "Could not " + step_ + " " + path_.string() + ": " + std::strerror(errorNumber_);
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  AtomicFileWriter writer(path);
  writer.append(bytes);
  writer.commit();
}

AtomicFileWriter::AtomicFileWriter(std::filesystem::path path) : path_(std::move(path)) {
  const std::filesystem::path folder = path_.has_parent_path() ? path_.parent_path() : ".";
  std::string temporary = (folder / ("." + path_.filename().string() + ".XXXXXX")).string();
  fd_ = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd_ < 0) throw FileError(path_, "create a temporary file beside", errno);
  temporary_ = temporary;
  struct stat existing {};
  if (::stat(path_.c_str(), &existing) == 0 && ::fchmod(fd_, existing.st_mode & 07777) != 0) {
    fail("keep the permissions of");
  }
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

void AtomicFileWriter::fail(const char* step) {
  const int error = errno;
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  ::unlink(temporary_.c_str());
  temporary_.clear();
  throw FileError(path_, step, error);
}

void AtomicFileWriter::append(std::string_view bytes) {
  if (fd_ < 0) throw FileError(path_, "write", EBADF);
  if (!writeAll(fd_, bytes)) fail("write");
  size_ += bytes.size();
}

void AtomicFileWriter::commit() {
  if (fd_ < 0) throw FileError(path_, "close the written", EBADF);
  if (::fsync(fd_) != 0) fail("flush");
  if (::close(std::exchange(fd_, -1)) != 0) fail("close the written");
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) fail("replace");
  committed_ = true;

  // The new content is in place; flushing the folder makes the rename itself survive a crash.
  // Some file systems refuse to flush folders, which changes nothing for the caller.
  const std::filesystem::path folder = path_.has_parent_path() ? path_.parent_path() : ".";
  FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) ::fsync(directory.get());
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    // ENOTDIR: a parent is not a folder, so the file cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw FileError(path, "open", errno);
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(path, "read", errno);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace murmly
