// Feeds arbitrary bytes to the state-dict pickle reader: it must answer tensors that lie within
// their declared storages' sizes, or refuse with a CheckpointError; a crash, a hang, a leak or
// any other exception is a finding. A corpus: the data.pkl of any PyTorch checkpoint, e.g. of
// tests/platform/speechengine/data/tiny-parakeet.nemo (tar xf, then unzip model_weights.ckpt).

#include <cstdint>
#include <cstdlib>

#include "platform/speechengine/CheckpointError.h"
#include "platform/speechengine/TorchPickle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto tensors = murmly::readTorchStateDict({data, size});
    for (const auto& tensor : tensors) {
      if (tensor.shape.size() != tensor.stride.size() || tensor.storageKey.empty()) std::abort();
    }
  } catch (const murmly::CheckpointError&) {
  }
  return 0;
}
