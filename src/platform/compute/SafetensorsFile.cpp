/*
 * Maps a safetensors file read-only and checks its header completely before anyone can use it.
 * open() maps the file and passes the bytes to parseHeader(), which decodes the length and the
 * JSON, validates each tensor's type, shape and byte range, and then checks that the ranges cover
 * the data section without gap or overlap. Any violation throws SafetensorsError with the label in
 * front. The mapping lasts as long as the file object, so pointers into it must not outlive that
 * object.
 */
#include "platform/compute/SafetensorsFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/compute/SafetensorsError.h"

namespace murmly {
namespace {

// The header is JSON text of a few hundred kilobytes for the real model; anything far beyond
// that is a damaged length field, refused before it is read.
constexpr std::uint64_t kMaxHeaderBytes = 100u << 20;
constexpr std::size_t kMaxDims = 8;

[[noreturn]] void fail(const std::string& label, const std::string& what) {
  throw SafetensorsError(label + ": " + what);
}

// Returns true when the product fits. The factors are passed by value, so out may point at one of
// them, as the shape loop does.
bool checkedMultiply(std::size_t a, std::size_t b, std::size_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}

TensorDType parseDType(const std::string& label, const std::string& name,
                       const nlohmann::json& value) {
  if (!value.is_string()) fail(label, "tensor " + name + " has no dtype string");
  const auto& text = value.get_ref<const std::string&>();
  if (text == "F32") return TensorDType::f32;
  if (text == "F16") return TensorDType::f16;
  if (text == "I8") return TensorDType::i8;
  if (text == "U8") return TensorDType::u8;
  if (text == "BF16") return TensorDType::bf16;
  if (text == "U32") return TensorDType::u32;
  fail(label, "tensor " + name + " has unsupported dtype " + text);
}

std::size_t parseSize(const std::string& label, const std::string& name, const char* field,
                      const nlohmann::json& value) {
  // Negative numbers, fractions and strings are refused here, so the conversion below cannot wrap
  // or round.
  if (!value.is_number_unsigned()) {
    fail(label, "tensor " + name + " has a " + field + " that is not a non-negative integer");
  }
  const auto number = value.get<std::uint64_t>();
  if (number > std::numeric_limits<std::size_t>::max()) {
    fail(label, "tensor " + name + " has a " + field + " too large");
  }
  return static_cast<std::size_t>(number);
}

}  // namespace

SafetensorsHeader SafetensorsFile::parseHeader(std::span<const std::uint8_t> bytes,
                                               const std::string& label) {
  if (bytes.size() < 8) fail(label, "model.safetensors is truncated (no header length)");
  std::uint64_t headerLength = 0;
  // The length is stored in little-endian order, so the loop starts at the highest byte. Bytes 10
  // 01 followed by six zeros in hex give 0x0110, or 272.
  for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | bytes[static_cast<std::size_t>(i)];
  // Comparing with size - 8, which the check above keeps from going below zero, avoids adding 8 to
  // a length that could overflow.
  if (headerLength > kMaxHeaderBytes || headerLength > bytes.size() - 8) {
    fail(label, "model.safetensors header claims " + std::to_string(headerLength) +
                    " bytes but the file has " + std::to_string(bytes.size() - 8) +
                    " after the length");
  }
  SafetensorsHeader header;
  header.dataStart = 8 + static_cast<std::size_t>(headerLength);
  const auto* text = reinterpret_cast<const char*>(bytes.data() + 8);
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value and is
  // reported with the label.
  auto json = nlohmann::json::parse(text, text + headerLength, nullptr, false);
  if (json.is_discarded()) fail(label, "model.safetensors header is not valid JSON");
  if (!json.is_object()) fail(label, "model.safetensors header is not a JSON object");

  const std::size_t dataSize = bytes.size() - header.dataStart;
  // Holds pointers to the keys inside header.entries, so that container must keep its keys in
  // place while it grows.
  std::vector<std::pair<std::size_t, const std::string*>> ranges;
  for (const auto& [name, value] : json.items()) {
    if (name == "__metadata__") {
      if (!value.is_object()) fail(label, "model.safetensors __metadata__ is not an object");
      for (const auto& [key, entry] : value.items()) {
        if (!entry.is_string()) fail(label, "model.safetensors __metadata__ " + key + " is not a string");
        header.metadata.emplace(key, entry.get<std::string>());
      }
      continue;
    }
    if (!value.is_object()) fail(label, "tensor " + name + " has no description object");
    const auto dtype = value.find("dtype");
    const auto shape = value.find("shape");
    const auto offsets = value.find("data_offsets");
    if (dtype == value.end() || shape == value.end() || offsets == value.end()) {
      fail(label, "tensor " + name + " lacks dtype, shape or data_offsets");
    }
    SafetensorsEntry entry;
    entry.dtype = parseDType(label, name, *dtype);
    if (!shape->is_array() || shape->size() > kMaxDims) {
      fail(label, "tensor " + name + " has a malformed shape");
    }
    // Starts at 1, so an empty shape describes a scalar with one element. A dimension of 0 makes
    // an empty tensor.
    std::size_t count = 1;
    for (const auto& dim : *shape) {
      const auto size = parseSize(label, name, "shape", dim);
      entry.shape.push_back(size);
      if (!checkedMultiply(count, size, &count)) fail(label, "tensor " + name + " is too large");
    }
    std::size_t byteCount = 0;
    if (!checkedMultiply(count, elementSize(entry.dtype), &byteCount)) {
      fail(label, "tensor " + name + " is too large");
    }
    if (!offsets->is_array() || offsets->size() != 2) {
      fail(label, "tensor " + name + " has malformed data_offsets");
    }
    entry.begin = parseSize(label, name, "data offset", (*offsets)[0]);
    entry.end = parseSize(label, name, "data offset", (*offsets)[1]);
    // An F32 tensor of shape [2, 3] has 6 elements and needs 24 bytes, so offsets [8, 32] pass and
    // [8, 30] fail. The first test keeps the subtraction from wrapping.
    if (entry.end < entry.begin || entry.end - entry.begin != byteCount) {
      fail(label, "tensor " + name + " has data_offsets [" + std::to_string(entry.begin) + "," +
                      std::to_string(entry.end) + "] for " + std::to_string(byteCount) + " bytes");
    }
    // Offsets count from the start of the data section, not of the file, hence the comparison with
    // dataSize.
    if (entry.end > dataSize) {
      fail(label, "tensor " + name + " ends at byte " + std::to_string(entry.end) +
                      " but the data section has " + std::to_string(dataSize) +
                      " (file truncated)");
    }
    // JSON object keys are unique after parsing, so every name is new here.
    const auto it = header.entries.emplace(name, std::move(entry)).first;
    ranges.emplace_back(it->second.begin, &it->first);
  }

  // The ranges must tile the data section: sorted by start, each begins where the previous
  // ended, and the last ends at the file's end. Empty tensors may share a start.
  std::sort(ranges.begin(), ranges.end(), [&](const auto& a, const auto& b) {
    const auto& ea = header.entries.find(*a.second)->second;
    const auto& eb = header.entries.find(*b.second)->second;
    // Equal starts are ordered by end, so the empty range [4, 4] comes before [4, 8]. The other
    // way round, the empty one would look like an overlap, with 8 expected.
    return ea.begin != eb.begin ? ea.begin < eb.begin : ea.end < eb.end;
  });
  std::size_t expected = 0;
  for (const auto& [begin, name] : ranges) {
    const auto& entry = header.entries.find(*name)->second;
    if (begin != expected) {
      fail(label, "tensor " + *name + (begin < expected ? " overlaps the tensor before it"
                                                          : " leaves a gap before it") +
                      " (starts at " + std::to_string(begin) + ", expected " +
                      std::to_string(expected) + ")");
    }
    expected = entry.end;
  }
  // Each end was checked against dataSize, so expected can only be smaller here and the
  // subtraction does not wrap.
  if (expected != dataSize) {
    fail(label, "model.safetensors has " + std::to_string(dataSize - expected) +
                    " bytes after its last tensor");
  }
  return header;
}

std::shared_ptr<const SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path,
                                                             const std::string& label) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved before the message is built, since that work may change it.
    const int error = errno;
    fail(label, "cannot open " + path.string() + ": " + std::strerror(error));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    fail(label, path.string() + " is not a regular file");
  }
  // Created before the mapping, so that if parseHeader() throws, the destructor unmaps the file.
  std::shared_ptr<SafetensorsFile> file(new SafetensorsFile());
  file->size_ = static_cast<std::size_t>(info.st_size);
  // mmap rejects a length of zero. An empty file skips it, and parseHeader() reports it as
  // truncated.
  if (file->size_ > 0) {
    void* mapped = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
      const int error = errno;
      ::close(fd);
      fail(label, "cannot map " + path.string() + ": " + std::strerror(error));
    }
    file->base_ = static_cast<const std::uint8_t*>(mapped);
  }
  ::close(fd);
  // The descriptor is already closed by now; a mapping stays valid without it.
  file->header_ = parseHeader({file->base_, file->size_}, label);
  return file;
}

SafetensorsFile::~SafetensorsFile() {
  if (base_ != nullptr) ::munmap(const_cast<std::uint8_t*>(base_), size_);
}

}  // namespace murmly
