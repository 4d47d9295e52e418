#pragma once

#include <filesystem>
#include <string_view>

namespace murmly::testing {

// A fresh, empty folder under the system's temporary folder, made on construction and removed
// with everything in it on destruction. Each instance has its own folder, so tests running in
// parallel never share files.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The path of an entry inside the folder; nothing is created.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace murmly::testing
