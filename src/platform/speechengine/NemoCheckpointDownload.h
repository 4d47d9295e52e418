#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/speechengine/ModelSet.h"
#include "platform/speechengine/NemoCheckpoint.h"
#include "support/Clock.h"

namespace murmly {

// Where the public checkpoint of a model lies on the model hub, and what it must describe.
struct NemoCheckpointSource {
  std::string hubIdentifier = "nvidia/parakeet-tdt-0.6b-v3";
  std::string fileName = "parakeet-tdt-0.6b-v3.nemo";
  NemoArchitecture architecture;
};

// Fetches a NeMo checkpoint from `address` and converts it into `folder` (convertNemoCheckpoint)
// with the encoders of `encoders`; nothing is fetched when those files are all there already.
//
// The checkpoint is fetched into the hidden "<folder>/.<file name>.partial" with up to
// `attempts` attempts for transient failures (connection problems, a body cut short, 408, 429,
// 5xx), waiting baseDelay × 2^(attempt − 1) before each retry; each attempt resumes from the
// bytes already there when the server answers ranges, also across downloads after a cancellation.
// `progress` gets 0 to 0.5 for the checkpoint's bytes and 0.5 to 1 for the conversion. After a
// successful conversion the checkpoint is removed; a checkpoint that cannot be read or
// converted is removed too and fails with CheckpointError. `stop` ends the work with
// CancellationError, leaving only what a later download resumes from. While the speech engine is
// offline it fails with ModelDownloadError before any connection. Blocking.
void installFromNemoCheckpoint(const std::string& address, const NemoCheckpointSource& source,
                               const std::filesystem::path& folder, const std::vector<EncoderVariant>& encoders,
                               int attempts, Duration baseDelay, const std::function<void(double)>& progress,
                               std::stop_token stop);

}  // namespace murmly
