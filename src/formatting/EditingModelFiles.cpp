/*
 * Reads a JSON manifest of files, tests a folder against it by size or by SHA-256 digest, and
 * fetches the listed files over HTTP. isInstalled(), verify() and download() each begin with
 * loadManifest(), which puts every name through filePath(), so later steps work on names already
 * known to stay inside the folder. download() sends one file at a time through transfer, rename
 * and verifyFile() in a staging folder, and swaps that folder into place only after the last file
 * has passed. Transfers and hashing block, so verify() and download() hand them to the shared
 * worker pool; the methods share no state beyond the disk.
 */
#include "formatting/EditingModelFiles.h"

#include <cstdio>
#include <fstream>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/crypto/Sha256.h"
#include "platform/net/HttpFileDownload.h"
#include "platform/net/ModelHub.h"
#include "support/AtomicFile.h"
#include "support/Folders.h"
#include "support/UserDefaults.h"
#include "support/Uuid.h"
#include "support/WorkerPool.h"

namespace murmly {
namespace fs = std::filesystem;

namespace {

// 4,194,304 bytes: the size of the read buffer, and so also the most that is read between two
// looks at the stop token.
constexpr std::size_t kPieceBytes = 4 * 1024 * 1024;

// A key that is absent and one that holds another JSON type give the same error; an empty string
// passes. `where` only completes the message.
std::string requiredString(const nlohmann::json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    throw EditingModelFiles::ManifestError("The editing model's manifest lacks the text \"" + std::string(key) +
                                           "\" in " + where + ".");
  }
  return it->get<std::string>();
}

// Removes the staging folder on every exit, ignoring errors (after the final move it is gone).
struct StagingFolder {
  // Must be set before anything is created on disk, so that a failure halfway through creating the
  // folder is cleaned up too.
  fs::path path;
  ~StagingFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Turns the error codes of the non-throwing filesystem calls into a FileError. Call it straight
// after the operation, because the next call given the same error_code overwrites it.
void throwIfFailed(const std::error_code& error, const fs::path& path, const char* step) {
  if (error) throw FileError(path, step, error.value());
}

}  // namespace

// The switch has no default, so a compiler can warn about a new Kind without a text; the return
// after it covers values outside the enumeration.
std::optional<std::string> EditingModelFiles::Failure::errorDescription() const {
  switch (kind_) {
    case Kind::missingManifest: return "The program has no editing model manifest (EditingModel.json).";
    case Kind::invalidDownload: return "The model hub did not deliver an editing model file.";
    case Kind::checksum: return "An editing model file differs from the manifest in size or SHA-256 digest.";
  }
  return std::nullopt;
}

EditingModelFiles::Source EditingModelFiles::Source::standard() {
  return Source{Folders::resources() / "EditingModel.json", ModelHub::baseURL(UserDefaults::standard())};
}

// The revision-like suffix is part of a fixed path and is not derived from the manifest's
// revision, so changing the manifest alone leaves the folder the same.
fs::path EditingModelFiles::directory() {
  return Folders::applicationSupport() / "Models" / "Editing" / "Qwen3.5-2B-4bit-674aaa72";
}

fs::path EditingModelFiles::filePath(const fs::path& folder, const std::string& name) {
  // A backslash is refused because some platforms treat it as a separator, and a NUL because it
  // would cut the path short when handed to the system as a C string.
  bool plain = !name.empty() && name.front() != '/' && name.find('\\') == std::string::npos &&
               name.find('\0') == std::string::npos;
  // The bound is <= so that a trailing slash is caught: for "a/" the second round starts at 2,
  // equal to the size, and finds an empty part. For "a" the next start is 2, past the size of 1,
  // and the loop ends.
  for (std::size_t begin = 0; plain && begin <= name.size();) {
    std::size_t end = name.find('/', begin);
    if (end == std::string::npos) end = name.size();
    const std::string_view part(name.data() + begin, end - begin);
    if (part.empty() || part == "." || part == "..") plain = false;
    begin = end + 1;
  }
  if (!plain) {
    throw ManifestError("The editing model's manifest names the file \"" + name +
                        "\", which is not a plain relative path inside the model folder.");
  }
  return folder / fs::path(name);
}

// With repository "a/b", revision "r1" and name "x y.bin" the result is the base followed by
// "a/b/resolve/r1/x%20y.bin". No slash is put between base and repository, so the base has to
// bring its own.
std::string EditingModelFiles::fileURL(const std::string& baseURL, const Manifest& manifest, const File& file) {
  const auto encoded = [](const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken as unsigned, since a negative char would index kHex out of range. Text
    // beyond ASCII is encoded byte by byte: the two bytes C3 A9 become "%C3%A9".
    for (unsigned char c : text) {
      const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
      if (unreserved) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0f]);
      }
    }
    return out;
  };
  return baseURL + encoded(manifest.repository) + "/resolve/" + encoded(manifest.revision) + "/" +
         encoded(file.name);
}

EditingModelFiles::Manifest EditingModelFiles::loadManifest(const Source& source) {
  std::error_code error;
  // The error_code overload makes an unreadable path count as missing instead of throwing.
  if (!fs::is_regular_file(source.manifestPath, error)) throw Failure(Failure::Kind::missingManifest);
  std::optional<std::string> text = readFile(source.manifestPath);
  if (!text) throw Failure(Failure::Kind::missingManifest);
  // Malformed text throws the parser's own exception here; the checks below deal only with valid
  // JSON of the wrong shape.
  const nlohmann::json json = nlohmann::json::parse(*text);
  if (!json.is_object()) throw ManifestError("The editing model's manifest is not a JSON object.");
  Manifest manifest;
  manifest.repository = requiredString(json, "repository", "the manifest");
  manifest.revision = requiredString(json, "revision", "the manifest");
  auto files = json.find("files");
  if (files == json.end() || !files->is_array()) {
    throw ManifestError("The editing model's manifest lacks the list \"files\".");
  }
  for (const nlohmann::json& entry : *files) {
    if (!entry.is_object()) throw ManifestError("An entry of the editing model's \"files\" is not an object.");
    File file;
    file.name = requiredString(entry, "name", "a file entry");
    file.sha256 = requiredString(entry, "sha256", "the entry of \"" + file.name + "\"");
    auto bytes = entry.find("bytes");
    // Integers from 2^63 up to 2^64 - 1 are parsed as unsigned and turn negative in the
    // conversion, so they are refused here as well. A number written as 5.0 is a float and is
    // refused.
    if (bytes == entry.end() || !bytes->is_number_integer() || bytes->get<std::int64_t>() < 0) {
      throw ManifestError("The editing model's manifest gives no byte count of at least 0 for \"" + file.name + "\".");
    }
    file.bytes = bytes->get<std::int64_t>();
    filePath(fs::path("/"), file.name);  // refuses names that would leave the model folder
    manifest.files.push_back(std::move(file));
  }
  return manifest;
}

// Every problem, including a name that filePath() rejects, becomes false, so callers need no error
// handling.
bool EditingModelFiles::hasExpectedSize(const File& file, const fs::path& folder) {
  try {
    std::error_code error;
    const fs::path path = filePath(folder, file.name);
    if (!fs::is_regular_file(path, error)) return false;
    const std::uintmax_t size = fs::file_size(path, error);
    // The size is unsigned, so it is checked against the signed range before the cast; otherwise a
    // huge value could turn negative.
    if (error || size > static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max())) return false;
    return static_cast<std::int64_t>(size) == file.bytes;
  } catch (const std::exception&) {
    return false;
  }
}

// Stops at the first file that fails. Equal size says nothing about content, which is why verify()
// exists beside this test.
bool EditingModelFiles::isInstalled(const fs::path& folder, const Source& source) {
  try {
    const Manifest manifest = loadManifest(source);
    for (const File& file : manifest.files) {
      if (!hasExpectedSize(file, folder)) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void EditingModelFiles::verifyFile(const File& file, const fs::path& path, std::stop_token stop) {
  std::FILE* stream = std::fopen(path.c_str(), "rb");
  if (stream == nullptr) throw FileError(path, "open", errno);
  // Declared only after the null check, so fclose() gets an open stream; it then runs on each of
  // the throws below.
  struct Closer {
    std::FILE* stream;
    ~Closer() { std::fclose(stream); }
  } closer{stream};

  Sha256 hasher;
  std::int64_t counted = 0;
  std::string piece(kPieceBytes, '\0');
  for (;;) {
    const std::size_t got = std::fread(piece.data(), 1, piece.size(), stream);
    if (got == 0) {
      // fread() returns 0 both at the end of the file and on an error, and only ferror() tells
      // them apart. Without this test a read error would be reported as a checksum failure.
      if (std::ferror(stream)) throw FileError(path, "read", EIO);
      break;
    }
    if (stop.stop_requested()) throw CancellationError();
    counted += static_cast<std::int64_t>(got);
    hasher.update(std::string_view(piece.data(), got));
  }
  if (counted != file.bytes) throw Failure(Failure::Kind::checksum);
  if (Sha256::hex(hasher.finish()) != file.sha256) throw Failure(Failure::Kind::checksum);
}

Task<void> EditingModelFiles::verify(fs::path folder, Source source) {
  const Manifest manifest = loadManifest(source);
  // The job holds its own copies of manifest and folder, because it runs on another thread.
  auto work = [manifest, folder](std::stop_token stop) {
    for (const File& file : manifest.files) verifyFile(file, filePath(folder, file.name), stop);
  };
  co_await runOn(WorkerPool::shared(), std::move(work));
}

int EditingModelFiles::percent(std::int64_t completed, std::int64_t written, std::int64_t total) {
  // With 300 bytes completed, 50 written and a total of 400 this is 35000 / 400 = 87. The minimum
  // divisor of 1 covers a manifest whose sizes add up to 0.
  const std::int64_t value = ((completed + written) * 100) / std::max<std::int64_t>(total, 1);
  return static_cast<int>(std::clamp<std::int64_t>(value, 0, 99));
}

Task<void> EditingModelFiles::download(fs::path target, std::function<void(int)> progress, Source source) {
  const Manifest manifest = loadManifest(source);

  // Lying beside the target, the staging folder shares its parent, so the final step can be a
  // rename rather than a copy. The random name keeps simultaneous downloads apart.
  StagingFolder staging{target.parent_path() / ("download-" + Uuid::random().toString())};
  std::error_code error;
  fs::create_directories(staging.path, error);
  throwIfFailed(error, staging.path, "create the download folder");

  std::int64_t total = 0;
  for (const File& file : manifest.files) {
    // Compares by subtraction because the sum itself could overflow. Neither side goes below 0, as
    // loadManifest() refuses negative sizes.
    if (file.bytes > std::numeric_limits<std::int64_t>::max() - total) {
      throw ManifestError("The editing model's manifest sizes add up to more than a 64-bit count.");
    }
    total += file.bytes;
  }

  std::int64_t completed = 0;
  for (const File& file : manifest.files) {
    checkCancellation();
    const fs::path destination = filePath(staging.path, file.name);
    // Names may contain subfolders, which must exist before the rename below.
    fs::create_directories(destination.parent_path(), error);
    throwIfFailed(error, destination.parent_path(), "create the folder");
    HttpFileDownload request;
    request.url = fileURL(source.hubBaseURL, manifest, file);
    // The transfer writes under a temporary name, so an unfinished file does not stand at its
    // final path.
    request.destination = staging.path / (".part-" + Uuid::random().toString());
    // `completed` is captured by value, fixing the base for this file's percentages; it grows only
    // after the file has been verified.
    auto transfer = [request, progress, completed, total](std::stop_token stop) {
      const auto report = [&](std::int64_t written) {
        if (progress) progress(percent(completed, written, total));
      };
      return request.run(report, std::move(stop));
    };
    const long status = co_await runOn(WorkerPool::shared(), std::move(transfer));
    if (status != 200) throw Failure(Failure::Kind::invalidDownload);

    fs::rename(request.destination, destination, error);
    throwIfFailed(error, destination, "move the downloaded file to");
    auto check = [file, destination](std::stop_token stop) { verifyFile(file, destination, std::move(stop)); };
    co_await runOn(WorkerPool::shared(), std::move(check));
    completed += file.bytes;
  }
  // The last point at which cancelling keeps the old model: no check follows during the swap.
  checkCancellation();

  // Replace the target: set the old folder aside, move the new one in, then drop the old one,
  // so that a failed move puts the old model back instead of leaving none.
  const fs::path previous = target.parent_path() / ("replaced-" + Uuid::random().toString());
  // symlink_status() looks at the link itself, so a link whose destination is gone still counts as
  // a target and is set aside.
  const bool hadTarget = fs::exists(fs::symlink_status(target, error));
  if (hadTarget) {
    fs::rename(target, previous, error);
    throwIfFailed(error, target, "set aside the previous model folder");
  }
  fs::rename(staging.path, target, error);
  if (error) {
    std::error_code ignored;
    // The result of putting the old folder back is ignored, so that the caller sees the error of
    // the move that failed.
    if (hadTarget) fs::rename(previous, target, ignored);
    throw FileError(target, "move the downloaded model into", error.value());
  }
  // The new model is already in place, so a failure to delete the old folder does not fail the
  // download.
  if (hadTarget) fs::remove_all(previous, error);
}

}  // namespace murmly
