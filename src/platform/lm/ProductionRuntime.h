#pragma once

#include <memory>

#include "platform/lm/LanguageModelRuntime.h"

namespace murmly::lm {

// The runtime that runs the editing model on this machine's processor. In a build without the
// CPU runtime, loading fails with LanguageModelError::runtimeUnavailable.
std::shared_ptr<LanguageModelRuntime> makeProductionLanguageModelRuntime();

}  // namespace murmly::lm
