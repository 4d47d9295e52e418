/*
 * Cuts sample blocks of varying length into chunks of one fixed size and measures the level of
 * each. Samples that do not fill a chunk wait in buffer_ for the next append(), so between calls
 * it holds fewer than chunkSize_ samples; takeBuffer() hands out that remainder.
 */
#include "audio/AudioChunker.h"

#include <utility>

namespace murmly {

// A size below 1 becomes 1, since the cutting loop in append() would never advance with 0.
AudioChunker::AudioChunker(std::int64_t chunkSize, LevelMeter levelMeter)
    : chunkSize_(chunkSize > 0 ? chunkSize : 1), levelMeter_(levelMeter) {
  buffer_.reserve(static_cast<std::size_t>(chunkSize_));
}

std::vector<AudioChunk> AudioChunker::append(std::span<const float> samples) {
  std::vector<AudioChunk> chunks;
  if (samples.empty()) return chunks;
  const auto size = static_cast<std::size_t>(chunkSize_);
  std::size_t offset = 0;
  // Fill the carry-over first, then cut whole chunks straight from the input: the samples are
  // copied once, into their chunk.
  if (!buffer_.empty()) {
    // With size 4, 3 samples waiting and 6 arriving, 1 is taken to complete a chunk, the loop
    // below cuts the next 4, and the last 1 waits.
    const std::size_t take = std::min(size - buffer_.size(), samples.size());
    buffer_.insert(buffer_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    offset = take;
    if (buffer_.size() < size) return chunks;
    AudioChunk chunk{std::move(buffer_), 0};
    chunk.level = levelMeter_.level(chunk.samples);
    chunks.push_back(std::move(chunk));
    // A moved-from vector has unspecified contents, so it is replaced by an empty one before the
    // leftover is inserted.
    buffer_ = {};
    buffer_.reserve(size);
  }
  while (samples.size() - offset >= size) {
    AudioChunk chunk{std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(offset),
                                        samples.begin() + static_cast<std::ptrdiff_t>(offset + size)),
                     0};
    chunk.level = levelMeter_.level(chunk.samples);
    chunks.push_back(std::move(chunk));
    offset += size;
  }
  buffer_.insert(buffer_.end(), samples.begin() + static_cast<std::ptrdiff_t>(offset), samples.end());
  return chunks;
}

// The remainder comes without a level, and the chunker is left empty, ready for new samples.
std::vector<float> AudioChunker::takeBuffer() {
  std::vector<float> taken = std::move(buffer_);
  buffer_ = {};
  return taken;
}

}  // namespace murmly
