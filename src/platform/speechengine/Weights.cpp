/*
 * Gives typed access to loaded tensors and finds them by name. A caller gets a TensorView from
 * Weights, then reads its data through the accessor matching its dtype. A wrong dtype or, in
 * tensor(), a missing name throws ModelLoadError.
 */
#include "platform/speechengine/Weights.h"

#include "platform/speechengine/ModelLoadError.h"
#include "platform/compute/SafetensorsFile.h"

namespace murmly {

// Counts stored elements: an int4 tensor of shape [4, 8] gives 32, though it holds 64 values. An
// empty shape gives 1.
std::size_t TensorView::elementCount() const {
  std::size_t count = 1;
  for (auto dim : shape) count *= dim;
  return count;
}

std::size_t TensorView::rows() const { return shape.empty() ? 1 : shape[0]; }

std::size_t TensorView::cols() const {
  std::size_t count = 1;
  for (std::size_t i = 1; i < shape.size(); ++i) count *= shape[i];
  // Stored int4 [4, 8] reads as 16 columns.
  return quantization == TensorQuantization::int4 ? count * 2 : count;
}

namespace {
[[noreturn]] void wrongType(const TensorView& view, const char* wanted) {
  throw ModelLoadError("tensor " + view.name + " has dtype " + toString(view.dtype) +
                       ", expected " + wanted);
}
}  // namespace

const float* TensorView::f32() const {
  if (dtype != TensorDType::f32) wrongType(*this, "F32");
  return static_cast<const float*>(data);
}

const std::int8_t* TensorView::i8() const {
  if (dtype != TensorDType::i8) wrongType(*this, "I8");
  return static_cast<const std::int8_t*>(data);
}

const std::uint8_t* TensorView::u8() const {
  if (dtype != TensorDType::u8) wrongType(*this, "U8");
  return static_cast<const std::uint8_t*>(data);
}

Weights::Weights(std::string artifact, std::shared_ptr<const SafetensorsFile> file,
                 std::map<std::string, TensorView, std::less<>> tensors,
                 std::vector<std::vector<float>> ownedBuffers)
    : artifact_(std::move(artifact)),
      file_(std::move(file)),
      tensors_(std::move(tensors)),
      ownedBuffers_(std::move(ownedBuffers)) {}

// Moving keeps the inner vectors' heap storage, so views into ownedBuffers_ stay valid; a
// member-wise copy would leave them pointing into the source.
Weights::Weights(Weights&&) noexcept = default;
Weights& Weights::operator=(Weights&&) noexcept = default;
Weights::~Weights() = default;

const TensorView& Weights::tensor(std::string_view name) const {
  if (const auto* view = find(name)) return *view;
  throw ModelLoadError(artifact_ + ": tensor " + std::string(name) + " is missing");
}

const TensorView* Weights::find(std::string_view name) const {
  // The transparent std::less<> compares the string_view directly, without building a std::string.
  const auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

}  // namespace murmly
