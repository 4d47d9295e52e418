#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/Error.h"

namespace murmly {

// Our layer over the sound server, shaped by what the capture code needs of an audio engine:
// device enumeration, one engine object per built engine (input format, device choice, a tap
// of fixed-size buffers, a configuration-change notification, prepare/start/stop), a converter
// to 16 kHz mono float, and the microphone authorisation. The production implementation talks
// to PulseAudio (PulseAudioSystem); tests use a scripted fake of the same interface.

// One audio device as the sound server reports it. A field the server could not report is
// absent; `hasInputStreams` is false for devices that cannot record.
struct AudioDeviceRecord {
  std::uint32_t deviceID = 0;
  bool hasInputStreams = false;
  std::optional<std::string> uid;
  std::optional<std::string> name;

  bool operator==(const AudioDeviceRecord&) const = default;
};

// Interleaved 32-bit float frames at a sample rate. A rate of 0 means the device could not
// report one.
struct AudioStreamFormat {
  double sampleRate = 0;
  std::uint32_t channelCount = 1;

  bool operator==(const AudioStreamFormat&) const = default;
};

// One buffer handed to a tap, valid only during the tap call.
struct AudioBufferView {
  std::span<const float> interleaved;  // frameCount × format.channelCount samples
  std::uint32_t frameCount = 0;
  AudioStreamFormat format;
};

enum class MicrophoneAuthorization { notDetermined, restricted, denied, authorized };

// A failure of the sound server, with its description.
class AudioSystemError final : public DescribedError {
 public:
  using DescribedError::DescribedError;
  std::string domain() const override { return "Murmly.AudioSystem"; }
};

// A built audio engine: one input, one tap. Used from one thread at a time (the engine queue),
// except that the tap block runs on the engine's delivery thread and the configuration-change
// handler on whatever thread noticed the change.
class AudioEngine {
 public:
  using TapBlock = std::function<void(const AudioBufferView&)>;

  virtual ~AudioEngine() = default;

  // Whether the engine has an input unit whose device can be chosen.
  virtual bool hasInputUnit() const = 0;
  // Points the input at a device of the list; answers 0 on success, else a non-zero status.
  virtual int selectInputDevice(std::uint32_t deviceID) = 0;
  // The format the input delivers.
  virtual AudioStreamFormat inputFormat() = 0;
  // Installs the one tap: `block` receives buffers of `bufferFrames` frames in the input format.
  virtual void installTap(std::uint32_t bufferFrames, TapBlock block) = 0;
  virtual void removeTap() = 0;
  // Called when the engine's configuration changes (its device vanished or the default input
  // changed while it records from the default). An empty handler unregisters.
  virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;
  // Acquires what a start needs; may do nothing.
  virtual void prepare() = 0;
  // Starts delivering buffers; throws AudioSystemError.
  virtual void start() = 0;
  virtual void stop() = 0;
};

// Turns buffers of one input format into 16 kHz mono float. Not thread-safe; used on the tap
// thread only.
class AudioConverter {
 public:
  virtual ~AudioConverter() = default;
  // Appends the converted samples of `buffer` to `output`; throws AudioSystemError.
  virtual void convert(const AudioBufferView& buffer, std::vector<float>& output) = 0;
  // Appends what the resampler still holds at the end of a stream.
  virtual void flush(std::vector<float>& output) = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  virtual MicrophoneAuthorization authorizationStatus() = 0;
  // Asks for access while the status is notDetermined; `completion` may run on any thread.
  virtual void requestAccess(std::function<void(bool granted)> completion) = 0;

  // Every device the server knows, in the server's order. Never fails: a failed query gives a
  // shorter or empty list. Any thread.
  virtual std::vector<AudioDeviceRecord> deviceRecords() = 0;
  // The name of the default input device, or none.
  virtual std::optional<std::string> defaultInputName() = 0;

  virtual std::unique_ptr<AudioEngine> makeEngine() = 0;
  // A converter from `input` to 16 kHz mono, or nullptr when none can be built (no positive
  // rate, no channels).
  virtual std::unique_ptr<AudioConverter> makeConverter(AudioStreamFormat input) = 0;
};

}  // namespace murmly
