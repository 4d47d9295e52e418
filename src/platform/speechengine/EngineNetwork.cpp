/*
 * Keeps one process-wide atomic flag, initially true, which the setter stores with release and the
 * getter loads with acquire.
 */
#include "platform/speechengine/EngineNetwork.h"

#include <atomic>

namespace murmly {
namespace {

std::atomic<bool> offline{true};

}  // namespace

void setSpeechEngineOffline(bool value) { offline.store(value, std::memory_order_release); }
bool isSpeechEngineOffline() { return offline.load(std::memory_order_acquire); }

}  // namespace murmly
