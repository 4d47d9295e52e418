/*
 * Turns a model directory into checked tensor views that a Weights object takes over. The
 * constructor must succeed first: it parses and vets config.json, then opens the tensor file.
 * Callers then read settings through the typed getters and declare the tensors they need, whose
 * names and shapes pass through entry() before floatData() or the file supplies a pointer. Those
 * pointers lead either into the opened file or into buffers in owned_, so finish() hands over both
 * together with the views, and the reader is spent afterwards.
 */
#include "platform/speechengine/ArtifactReader.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/speechengine/ModelLoadError.h"
#include "platform/compute/SafetensorsError.h"
#include "platform/compute/SafetensorsFile.h"

namespace murmly {

// Used in error messages: {2, 3} gives "[2,3]" and an empty shape gives "[]".
std::string shapeText(const std::vector<std::size_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

namespace {

constexpr int kFormatVersion = 1;

// A config value as it reads in an error message; never throws on odd text.
std::string shown(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Widens IEEE half precision to single without rounding, since every half value has an exact
// float. For example 0x3c00 has exponent 15, which becomes 15 + 127 - 15 = 127, giving 0x3f800000,
// or 1.0.
float halfToFloat(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  std::uint32_t exponent = (half >> 10) & 0x1fu;
  std::uint32_t mantissa = half & 0x3ffu;
  std::uint32_t bits = 0;
  if (exponent == 0x1f) {
    // All-ones exponent: a zero mantissa stays infinity, and a non-zero one stays NaN with its
    // payload bits kept.
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // Subnormal: shift the mantissa up until its leading one is the implicit bit.
      exponent = 127 - 15 + 1;
      // Ends because the mantissa is non-zero here. For 0x0001 it shifts ten times, so the
      // exponent falls from 113 to 103 and the result is 2^-24.
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --exponent;
      }
      bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
    }
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

ArtifactReader::ArtifactReader(const std::filesystem::path& folder, std::string artifact,
                               const std::string& kind)
    : artifact_(std::move(artifact)) {
  const auto directory = folder / artifact_;
  std::error_code error;
  // With the error_code overload a path that cannot be examined counts as missing, instead of
  // throwing a filesystem exception past callers that expect ModelLoadError.
  if (!std::filesystem::is_directory(directory, error)) fail("missing from " + folder.string());
  const auto configPath = directory / "config.json";
  std::ifstream stream(configPath, std::ios::binary);
  if (!stream) fail("config.json is missing");
  std::stringstream buffer;
  buffer << stream.rdbuf();
  // Exceptions are switched off, so malformed text yields a discarded value, which the next check
  // reports. The getters look keys up in config_ and therefore work only from there on.
  config_ = nlohmann::json::parse(buffer.str(), nullptr, false);
  if (config_.is_discarded() || !config_.is_object()) fail("config.json is not a JSON object");
  if (text("format") != "murmly-parakeet") fail("config.json format is not murmly-parakeet");
  const auto& version = key("version");
  // The type is tested first because get() throws the JSON library's own exception on a string. A
  // version written as 1.0 is refused too, being a float.
  if (!version.is_number_integer() || version.get<long long>() != kFormatVersion) {
    fail("config.json version " + shown(version) + " is not supported (expected 1)");
  }
  if (text("kind") != kind) fail("config.json kind is " + text("kind") + ", expected " + kind);
  try {
    // Opened only once format, version and kind match; its error is rethrown as ModelLoadError so
    // callers handle one type.
    file_ = SafetensorsFile::open(directory / "model.safetensors", artifact_);
  } catch (const SafetensorsError& unreadable) {
    throw ModelLoadError(unreadable.localizedDescription());
  }
}

ArtifactReader::~ArtifactReader() = default;

void ArtifactReader::fail(const std::string& what) const {
  throw ModelLoadError(artifact_ + ": " + what);
}

// The reference points into config_. A key that is present but null is returned as found, and the
// typed getters then reject it by its type.
const nlohmann::json& ArtifactReader::key(const char* name) const {
  const auto it = config_.find(name);
  if (it == config_.end()) fail(std::string("config.json key ") + name + " is missing");
  return *it;
}

// The parser stores only non-negative integers as unsigned, so -4 and 4.0 both fail the type test
// before any get() runs.
std::size_t ArtifactReader::positiveInteger(const char* name) const {
  const auto& value = key(name);
  // Beyond a billion no dimension of this model makes sense; refusing early keeps the shape
  // arithmetic below far from overflow.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0 ||
      value.get<std::uint64_t>() > 1'000'000'000u) {
    fail(std::string("config.json key ") + name + " is " + shown(value) +
         ", expected a positive integer");
  }
  return static_cast<std::size_t>(value.get<std::uint64_t>());
}

// Integers are accepted as well: 3 reads as 3.0.
double ArtifactReader::number(const char* name) const {
  const auto& value = key(name);
  if (!value.is_number()) {
    fail(std::string("config.json key ") + name + " is " + shown(value) + ", expected a number");
  }
  return value.get<double>();
}

std::string ArtifactReader::text(const char* name) const {
  const auto& value = key(name);
  if (!value.is_string()) {
    fail(std::string("config.json key ") + name + " is " + shown(value) + ", expected a string");
  }
  return value.get<std::string>();
}

bool ArtifactReader::boolean(const char* name) const {
  const auto& value = key(name);
  if (!value.is_boolean()) {
    fail(std::string("config.json key ") + name + " is " + shown(value) + ", expected true or false");
  }
  return value.get<bool>();
}

std::vector<std::size_t> ArtifactReader::integers(const char* name) const {
  const auto& value = key(name);
  std::vector<std::size_t> result;
  if (value.is_array()) {
    for (const auto& item : value) {
      // Stopping early leaves the result shorter than the array, which the size comparison below
      // detects: [2, -1, 4] yields one item against three. Zero and 1000 are both allowed.
      if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 1000) break;
      result.push_back(static_cast<std::size_t>(item.get<std::uint64_t>()));
    }
  }
  if (!value.is_array() || result.size() != value.size() || result.empty()) {
    fail(std::string("config.json key ") + name + " is " + shown(value) +
         ", expected a list of small non-negative integers");
  }
  return result;
}

// A request for f32 also accepts f16, so the caller must look at the returned entry's dtype before
// touching the bytes; floatData() does. Other dtypes and the shape must match exactly.
const SafetensorsEntry& ArtifactReader::entry(const std::string& name, TensorDType dtype,
                                              const std::vector<std::size_t>& shape) const {
  const auto it = file_->entries().find(name);
  if (it == file_->entries().end()) fail("tensor " + name + " is missing");
  const auto& found = it->second;
  const bool floatWanted = dtype == TensorDType::f32;
  const bool dtypeOk = floatWanted ? (found.dtype == TensorDType::f32 || found.dtype == TensorDType::f16)
                                   : found.dtype == dtype;
  if (!dtypeOk) {
    fail("tensor " + name + " has dtype " + toString(found.dtype) + ", expected " +
         (floatWanted ? std::string("F32") : std::string(toString(dtype))));
  }
  if (found.shape != shape) {
    fail("tensor " + name + " has shape " + shapeText(found.shape) + ", expected " +
         shapeText(shape));
  }
  return found;
}

const float* ArtifactReader::floatData(const SafetensorsEntry& found) {
  const auto* bytes = file_->data(found);
  const std::size_t count = (found.end - found.begin) / elementSize(found.dtype);
  // The file's bytes are used in place only when they are already floats at a float-aligned
  // address.
  if (found.dtype == TensorDType::f32 && reinterpret_cast<std::uintptr_t>(bytes) % alignof(float) == 0) {
    return reinterpret_cast<const float*>(bytes);
  }
  // F16, or F32 behind a header whose length is not a multiple of 4: widen or copy once.
  std::vector<float> values(count);
  if (found.dtype == TensorDType::f32) {
    std::memcpy(values.data(), bytes, count * sizeof(float));
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint16_t half = 0;
      // Copied bytewise because the address may be odd.
      std::memcpy(&half, bytes + 2 * i, 2);
      values[i] = halfToFloat(half);
    }
  }
  // When owned_ grows, its inner vectors are moved and their heap buffers stay put, so pointers
  // returned earlier remain valid.
  owned_.push_back(std::move(values));
  return owned_.back().data();
}

void ArtifactReader::expectFloat(const std::string& name, const std::vector<std::size_t>& shape) {
  const auto& found = entry(name, TensorDType::f32, shape);
  TensorView view;
  view.name = name;
  // The view describes the widened data, not the stored one: a {2, 3} tensor kept as F16 takes 12
  // bytes in the file but has a byteSize of 24.
  view.dtype = TensorDType::f32;
  view.shape = shape;
  view.data = floatData(found);
  view.byteSize = view.elementCount() * sizeof(float);
  tensors_.insert_or_assign(name, std::move(view));
}

void ArtifactReader::expectWeight(const std::string& name, const std::vector<std::size_t>& shape,
                                  EncoderQuantization quantization, std::size_t groupSize) {
  if (quantization == EncoderQuantization::float32) {
    expectFloat(name, shape);
    return;
  }
  const std::size_t rows = shape.at(0);
  std::size_t cols = 1;
  // Trailing dimensions are flattened into inputs per row, so {256, 128, 1} has 128 columns.
  for (std::size_t i = 1; i < shape.size(); ++i) cols *= shape[i];
  TensorView view;
  view.name = name;
  const std::string scaleName = name + ".scale";
  if (quantization == EncoderQuantization::int8) {
    const auto& found = entry(name, TensorDType::i8, shape);
    view.dtype = TensorDType::i8;
    view.shape = shape;
    view.data = file_->data(found);
    view.quantization = TensorQuantization::int8;
    // One scale per row; groupSize plays no part in this encoding.
    view.scales = floatData(entry(scaleName, TensorDType::f32, {rows}));
  } else {
    if (cols % groupSize != 0) {
      fail("tensor " + name + " has " + std::to_string(cols) +
           " inputs, not a multiple of group_size " + std::to_string(groupSize));
    }
    // Two 4-bit values share a byte, and each group of inputs in a row has its own scale. A {512,
    // 1024} weight with groups of 32 needs {512, 512} bytes and {512, 32} scales; the view carries
    // the packed shape.
    const auto& found = entry(name, TensorDType::u8, {rows, cols / 2});
    view.dtype = TensorDType::u8;
    view.shape = {rows, cols / 2};
    view.data = file_->data(found);
    view.quantization = TensorQuantization::int4;
    view.groupSize = groupSize;
    view.scales = floatData(entry(scaleName, TensorDType::f32, {rows, cols / groupSize}));
  }
  // Both quantised encodings use one-byte elements, so the element count is the byte size.
  view.byteSize = view.elementCount();
  tensors_.insert_or_assign(name, std::move(view));
}

// Callable only on an rvalue, as it empties the reader. Moving owned_ keeps its buffers in place,
// so the views' pointers still hold.
Weights ArtifactReader::finish() && {
  return Weights(artifact_, std::move(file_), std::move(tensors_), std::move(owned_));
}

}  // namespace murmly
