#pragma once

#include <memory>

#include "platform/audio/AudioSystem.h"

namespace murmly {

// Mixes interleaved float frames down to mono and resamples them to 16 kHz with libsoxr (its
// high-quality recipe, streaming). Capture and file decoding share it.
std::unique_ptr<AudioConverter> makeSoxrConverter(AudioStreamFormat input);

}  // namespace murmly
