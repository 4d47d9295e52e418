/*
 * Converts interleaved float buffers to 16 kHz mono: channels are averaged first, then a
 * single-channel soxr stream resamples the result. makeSoxrConverter creates no resampler for
 * input already at 16 kHz, whose samples are appended as they are. The resampler carries state
 * from call to call, so buffers must arrive in stream order, with flush last.
 */
#include "platform/audio/SoxrConverter.h"

#include <soxr.h>

#include <cmath>
#include <string>

namespace murmly {
namespace {

constexpr double kTargetRate = 16000;

class SoxrConverter final : public AudioConverter {
 public:
  SoxrConverter(AudioStreamFormat input, soxr_t soxr) : input_(input), soxr_(soxr) {}
  ~SoxrConverter() override {
    if (soxr_) soxr_delete(soxr_);
  }
  SoxrConverter(const SoxrConverter&) = delete;
  SoxrConverter& operator=(const SoxrConverter&) = delete;

  void convert(const AudioBufferView& buffer, std::vector<float>& output) override {
    if (buffer.format != input_) {
      throw AudioSystemError("buffer format " + std::to_string(buffer.format.sampleRate) + " Hz × " +
                             std::to_string(buffer.format.channelCount) + " differs from the converter's");
    }
    // The smaller of the stated and the present frames: 480 stated frames with only 600 stereo
    // samples give 300.
    const std::size_t frames = std::min<std::size_t>(buffer.frameCount, buffer.interleaved.size() / input_.channelCount);
    const float* mono = buffer.interleaved.data();
    if (input_.channelCount > 1) {
      mix_.resize(frames);
      // Averaging instead of summing keeps the level in range: stereo 0.75 and 0.25 become 0.5.
      const float scale = 1.0f / static_cast<float>(input_.channelCount);
      for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (std::uint32_t c = 0; c < input_.channelCount; ++c) sum += buffer.interleaved[f * input_.channelCount + c];
        mix_[f] = sum * scale;
      }
      mono = mix_.data();
    }
    if (!soxr_) {  // same rate: nothing to resample
      output.insert(output.end(), mono, mono + frames);
      return;
    }
    run(mono, frames, output);
  }

  void flush(std::vector<float>& output) override {
    // A null input tells soxr that the stream has ended, so it gives up the samples it held back.
    if (soxr_) run(nullptr, 0, output);
  }

 private:
  void run(const float* input, std::size_t frames, std::vector<float>& output) {
    // soxr may hold back a few samples per call; ask for room for all of them plus its latency.
    const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * kTargetRate / input_.sampleRate)) + 64;
    // For 480 frames at 48000 Hz `room` is 160 + 64 = 224. When flushing it is 64, and passes
    // repeat until one leaves room unfilled.
    for (;;) {
      const std::size_t start = output.size();
      output.resize(start + room);
      std::size_t consumed = 0;
      std::size_t produced = 0;
      const soxr_error_t error = soxr_process(soxr_, input, frames, &consumed, output.data() + start, room, &produced);
      // Cut back before the error check, so a throw leaves no unfilled tail in `output`.
      output.resize(start + produced);
      if (error) throw AudioSystemError(std::string("resampling failed: ") + error);
      if (input) {
        input += consumed;
        frames -= consumed;
        if (frames == 0) return;
      } else if (produced < room) {
        return;  // end of stream drained
      }
      // A pass that neither reads nor writes would otherwise repeat forever.
      if (produced == 0 && consumed == 0) return;
    }
  }

  AudioStreamFormat input_;
  soxr_t soxr_;
  std::vector<float> mix_;
};

}  // namespace

std::unique_ptr<AudioConverter> makeSoxrConverter(AudioStreamFormat input) {
  // The negated comparison also refuses a NaN rate. Refusing zero channels keeps the division by
  // the channel count in convert defined.
  if (!(input.sampleRate > 0) || !std::isfinite(input.sampleRate) || input.channelCount == 0) return nullptr;
  soxr_t soxr = nullptr;
  if (input.sampleRate != kTargetRate) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr = soxr_create(input.sampleRate, kTargetRate, 1, &error, &io, &quality, nullptr);
    if (error || !soxr) return nullptr;
  }
  return std::make_unique<SoxrConverter>(input, soxr);
}

}  // namespace murmly
