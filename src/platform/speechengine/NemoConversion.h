#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <vector>

#include "platform/speechengine/ModelSet.h"
#include "platform/speechengine/NemoCheckpoint.h"

namespace murmly {

// Converts a NeMo checkpoint into the engine's model folder (docs/speech-model-format.md):
// the preprocessor, the encoders of `encoders` (int8 and int4 quantised as the format says;
// float32 for tests), the decoder, the joint and "parakeet_vocab.json".
//
// Artifacts already complete in `folder` are kept (a sibling model's shared files). Each
// artifact is written into a hidden ".<name>.partial" folder beside its place and renamed into
// place once its files are flushed; the vocabulary, written last, is renamed into place too. An
// interrupted conversion therefore never leaves a folder that passes the presence check, and
// the next conversion removes what it left. Tensors are read and written one at a time, so
// memory stays at a few of the largest tensors. `progress` gets 0 to 1 by tensor bytes; `stop`
// ends the conversion with CancellationError. Failures: CheckpointError, FileError.
void convertNemoCheckpoint(const NemoCheckpoint& checkpoint, const std::filesystem::path& folder,
                           const std::vector<EncoderVariant>& encoders, const std::function<void(double)>& progress,
                           std::stop_token stop);

}  // namespace murmly
