#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/AudioSystem.h"

namespace murmly {

// Reads the first audio stream of a local file of any format the platform's decoders know
// (WAV, FLAC, MP3, Ogg, M4A/AAC, ...) as interleaved 32-bit float frames at the file's own rate
// and channel count: its processing format. Not thread-safe.
class AudioFileReader {
 public:
  virtual ~AudioFileReader() = default;
  virtual AudioStreamFormat processingFormat() const = 0;
  // Appends up to `maxFrames` frames, continuing where the previous read ended; answers the
  // number of frames appended, 0 at the end. Throws AudioSystemError when decoding fails.
  virtual std::uint32_t read(std::uint32_t maxFrames, std::vector<float>& interleaved) = 0;
};

// Opens `path` for reading; throws AudioSystemError naming the file and the reason when it
// cannot be opened or holds no audio stream.
std::unique_ptr<AudioFileReader> openAudioFile(const std::string& path);

}  // namespace murmly
