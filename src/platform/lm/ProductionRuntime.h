#pragma once

#include <memory>

#include "platform/lm/LanguageModelRuntime.h"

namespace murmly::lm {

// The runtime that runs the editing model on this machine's processor (CpuLanguageModelRuntime,
// with as many compute threads as processors, at most 8).
std::shared_ptr<LanguageModelRuntime> makeProductionLanguageModelRuntime();

}  // namespace murmly::lm
