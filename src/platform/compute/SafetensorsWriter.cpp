/*
 * Lays out and writes a safetensors file in one forward pass. The constructor turns the declared
 * specs into a JSON header with precomputed byte offsets and writes it at once, so every later
 * write() must match its spec in name and size. next_ is the cursor that ties the calls to the
 * specs, and finish() succeeds only once it has passed the last one.
 */
#include "platform/compute/SafetensorsWriter.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/AtomicFile.h"

namespace murmly {
namespace {

std::size_t byteCount(const SafetensorsWriter::Spec& spec) {
  // An empty shape counts as one element; a zero dimension makes the tensor 0 bytes long.
  std::size_t count = elementSize(spec.dtype);
  for (const auto d : spec.shape) count *= d;
  return count;
}

}  // namespace

SafetensorsWriter::SafetensorsWriter(const std::filesystem::path& path, std::vector<Spec> specs,
                                     const std::map<std::string, std::string>& metadata)
    : path_(path), specs_(std::move(specs)) {
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (!metadata.empty()) header["__metadata__"] = metadata;
  std::size_t offset = 0;
  for (const auto& spec : specs_) {
    const auto bytes = byteCount(spec);
    // Ranges are contiguous: an F32 tensor of shape {2, 3} gets [0, 24], and an I8 tensor of shape
    // {5} after it gets [24, 29].
    header[spec.name] = {{"dtype", toString(spec.dtype)}, {"shape", spec.shape}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  // A dump of 61 characters gets 3 spaces, so data starts at 8 + 64 = 72.
  std::string text = header.dump();
  while ((8 + text.size()) % 8 != 0) text.push_back(' ');
  // The x makes creation exclusive: an existing file at path is an error and is not truncated.
  file_ = std::fopen(path.c_str(), "wbx");
  if (!file_) throw FileError(path, "create", errno);
  unsigned char length[8];
  // Little-endian whatever the host: 300 becomes 0x2c, 0x01 and six zero bytes.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(text.size()) >> (8 * i));
  if (std::fwrite(length, 1, 8, file_) != 8 || std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
    throw FileError(path, "write", errno);
  }
}

SafetensorsWriter::~SafetensorsWriter() {
  if (file_) std::fclose(file_);
}

void SafetensorsWriter::write(const std::string& name, std::span<const std::uint8_t> bytes) {
  if (next_ >= specs_.size() || specs_[next_].name != name) {
    throw std::logic_error("safetensors writer: " + name + " is not the next declared tensor");
  }
  if (bytes.size() != byteCount(specs_[next_])) {
    throw std::logic_error("safetensors writer: " + name + " has " + std::to_string(bytes.size()) + " bytes, not " +
                           std::to_string(byteCount(specs_[next_])));
  }
  // An empty tensor writes nothing but still takes its turn in the order.
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    throw FileError(path_, "write", errno);
  }
  ++next_;
}

void SafetensorsWriter::finish() {
  if (next_ != specs_.size()) {
    throw std::logic_error("safetensors writer: only " + std::to_string(next_) + " of " +
                           std::to_string(specs_.size()) + " tensors were written");
  }
  const bool flushed = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
  // Saved here because fclose may overwrite errno.
  const int error = errno;
  const bool closed = std::fclose(file_) == 0;
  // Cleared before the throw so that the destructor does not close the file again.
  file_ = nullptr;
  if (!flushed || !closed) throw FileError(path_, "write", error);
}

}  // namespace murmly
