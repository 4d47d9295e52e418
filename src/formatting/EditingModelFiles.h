#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "support/Error.h"
#include "support/Task.h"

namespace murmly {

// The editing model as files on disk: its folder, the manifest shipped with the program, the
// quick installed test (every file present at its exact size), the full verification (SHA-256
// of every file) before each load, and the download from the model hub with progress.
//
// Every operation reads the manifest afresh. Nothing here logs; callers turn failures into
// their states and messages.
class EditingModelFiles {
 public:
  EditingModelFiles() = delete;

  // One model file: its path inside the model folder (and in the hub's path), exact size and
  // SHA-256 digest as 64 lower-case hexadecimal digits.
  struct File {
    std::string name;
    std::int64_t bytes = 0;
    std::string sha256;

    bool operator==(const File&) const = default;
  };

  // The resource "EditingModel.json": {"repository": ..., "revision": ..., "files": [...]}.
  // Further keys are ignored. File order is the order of testing, verification and download.
  struct Manifest {
    std::string repository;
    std::string revision;
    std::vector<File> files;

    bool operator==(const Manifest&) const = default;
  };

  // The failures of this component's own making; everything else (files, folders, the network,
  // cancellation, a manifest that cannot be read or decoded) arrives as that error, unchanged.
  class Failure final : public Error {
   public:
    enum class Kind {
      missingManifest,  // the program has no "EditingModel.json" resource
      invalidDownload,  // the hub's final answer to a file request was not status 200
      checksum,         // a file's byte count or SHA-256 digest differs from the manifest
    };
    explicit Failure(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    std::optional<std::string> errorDescription() const override;
    std::string domain() const override { return "Murmly.EditingModelFiles.Failure"; }
    long code() const override { return static_cast<long>(kind_); }
    bool operator==(const Failure& other) const { return kind_ == other.kind_; }

   private:
    Kind kind_;
  };

  // A manifest whose text decodes but whose content is unusable: a missing or mistyped key, a
  // negative size, or a file name that is not a plain relative path inside the model folder.
  class ManifestError final : public DescribedError {
   public:
    using DescribedError::DescribedError;
    std::string domain() const override { return "Murmly.EditingModelFiles.ManifestError"; }
  };

  // Where the manifest lies and which hub serves the files.
  struct Source {
    std::filesystem::path manifestPath;
    // Ends with "/".
    std::string hubBaseURL;

    // The resource folder's "EditingModel.json" and the "modelHub.baseURL" setting.
    static Source standard();
  };

  // Application Support / "Models/Editing/Qwen3.5-2B-4bit-674aaa72". Not created here; only a
  // completed download creates it.
  static std::filesystem::path directory();

  // Reads and decodes the manifest. Throws Failure::missingManifest, FileError, ManifestError or
  // the JSON parser's error.
  static Manifest loadManifest(const Source& source = Source::standard());

  // True when every manifest file is present at its exact size; false on any failure. Reads
  // only file attributes.
  static bool isInstalled(const std::filesystem::path& folder, const Source& source = Source::standard());
  static bool hasExpectedSize(const File& file, const std::filesystem::path& folder);

  // SHA-256 of every manifest file, in order, on the shared worker threads; stops at the first
  // failure. Cancelling the awaiting task stops the hashing within one 4 MiB piece.
  static Task<void> verify(std::filesystem::path folder, Source source = Source::standard());

  // Reads the file in 4 MiB pieces, checking `stop` before each piece (CancellationError). A
  // byte count other than `file.bytes` is Failure::checksum without comparing the digest; so is
  // a digest that differs (compared as exact, case-sensitive text). Blocks the calling thread.
  static void verifyFile(const File& file, const std::filesystem::path& path, std::stop_token stop = {});

  // Fetches every manifest file into a new staging folder beside `target` ("download-<UUID>"),
  // verifying each as it arrives, then puts the staging folder in the target's place. The
  // target is untouched until every file has arrived and passed, so a failed or cancelled
  // download leaves an installed model as it was; the staging folder is removed on every exit.
  // `progress` gets whole percents (at most 99) on the transfer thread, never the caller's.
  static Task<void> download(std::filesystem::path target, std::function<void(int)> progress,
                             Source source = Source::standard());

  // ((completed + written) × 100) ÷ max(total, 1), at most 99.
  static int percent(std::int64_t completed, std::int64_t written, std::int64_t total);

  // The file's place inside `folder`. Throws ManifestError unless `name` is a plain relative
  // path: not empty, not absolute, no empty, "." or ".." component, no backslash or NUL.
  static std::filesystem::path filePath(const std::filesystem::path& folder, const std::string& name);

  // base + repository + "/resolve/" + revision + "/" + name, bytes outside the URL's unreserved
  // characters and "/" percent-encoded.
  static std::string fileURL(const std::string& baseURL, const Manifest& manifest, const File& file);
};

}  // namespace murmly
