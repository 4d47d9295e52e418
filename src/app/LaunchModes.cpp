#include "app/LaunchModes.h"

namespace murmly {

const std::vector<LaunchMode>& launchModes() {
  // In dispatch order: --edit-text-file, --measure-warmup, --transcribe-file,
  // --measure-residency, --model-probe, --ax-probe. Each entry's parser and job live with the
  // subsystem the mode probes.
  static const std::vector<LaunchMode> modes = {};
  return modes;
}

std::optional<ModeJob> selectLaunchMode(const std::vector<LaunchMode>& modes,
                                        const std::vector<std::string>& arguments) {
  for (const LaunchMode& mode : modes) {
    if (auto job = mode.select(arguments)) return job;
  }
  return std::nullopt;
}

}  // namespace murmly
