#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/AudioSystem.h"
#include "platform/audio/SoxrConverter.h"

namespace murmly::testing {

// A scripted sound server. The test sets what it reports and which step fails, delivers
// buffers from its own thread acting as the audio thread, and can run code inside an engine's
// prepare() and start() (on the engine queue) to drive the races between the engine queue and
// the main thread. Converters are real (libsoxr) unless the test makes them fail.
class FakeAudioSystem final : public AudioSystem {
 public:
  // --- scripted answers (set before use; read on whichever thread asks)
  MicrophoneAuthorization status = MicrophoneAuthorization::authorized;
  // The answer to requestAccess(), given at once; none keeps the request waiting for grant().
  std::optional<bool> accessAnswer = true;
  std::vector<AudioDeviceRecord> devices{{7, true, "fake-mic", "Fake Microphone"}};
  std::optional<std::string> defaultInputName_ = "Fake Microphone";
  AudioStreamFormat format{48000, 1};
  bool failEngineCreation = false;
  bool hasInputUnit = true;
  int selectStatus = 0;
  bool failConverter = false;
  std::optional<std::string> startFailure;
  std::function<void()> duringPrepare;
  std::function<void()> duringStart;
  std::function<void()> duringStop;
  // Runs inside every conversion, on the delivering thread, while the tap is busy.
  std::function<void()> duringConvert;

  // --- what happened
  struct Counts {
    int requests = 0;
    int enginesMade = 0;
    int prepares = 0;
    int starts = 0;
    int stops = 0;
    int engineReleases = 0;
    std::optional<std::uint32_t> selectedDevice;
    std::thread::id lastEngineReleasedOn;
  };
  Counts counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  bool isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  bool hasTap() const {
    std::lock_guard lock(mutex_);
    return tap_ != nullptr;
  }

  // Hands one buffer to the tap of the running engine, on the calling thread; false when no
  // engine runs.
  bool deliver(const std::vector<float>& interleaved, AudioStreamFormat bufferFormat) {
    std::shared_ptr<AudioEngine::TapBlock> tap;
    {
      std::lock_guard lock(mutex_);
      if (!running_ || !tap_) return false;
      tap = tap_;
    }
    AudioBufferView view;
    view.interleaved = interleaved;
    view.format = bufferFormat;
    view.frameCount = bufferFormat.channelCount ? static_cast<std::uint32_t>(interleaved.size() / bufferFormat.channelCount) : 0;
    (*tap)(view);
    return true;
  }
  // `frames` frames of a constant value in the scripted format.
  bool deliverConstant(std::uint32_t frames, float value) {
    return deliver(std::vector<float>(static_cast<std::size_t>(frames) * format.channelCount, value), format);
  }
  // The engine reports a configuration change, on the calling thread.
  bool changeConfiguration() {
    std::shared_ptr<std::function<void()>> handler;
    {
      std::lock_guard lock(mutex_);
      handler = configurationHandler_;
    }
    if (!handler) return false;
    (*handler)();
    return true;
  }
  // Answers a waiting access request.
  void grant(bool granted) {
    auto pending = std::move(pendingAccess_);
    pendingAccess_ = nullptr;
    if (pending) pending(granted);
  }

  MicrophoneAuthorization authorizationStatus() override { return status; }
  void requestAccess(std::function<void(bool)> completion) override {
    {
      std::lock_guard lock(mutex_);
      ++counts_.requests;
    }
    if (accessAnswer) {
      completion(*accessAnswer);
    } else {
      pendingAccess_ = std::move(completion);
    }
  }
  std::vector<AudioDeviceRecord> deviceRecords() override { return devices; }
  std::optional<std::string> defaultInputName() override { return defaultInputName_; }
  std::unique_ptr<AudioEngine> makeEngine() override;
  std::unique_ptr<AudioConverter> makeConverter(AudioStreamFormat input) override {
    if (failConverter) return nullptr;
    auto real = makeSoxrConverter(input);
    if (!real) return nullptr;
    return std::make_unique<HookedConverter>(*this, std::move(real));
  }

 private:
  class Engine;
  friend class Engine;

  class HookedConverter final : public AudioConverter {
   public:
    HookedConverter(FakeAudioSystem& system, std::unique_ptr<AudioConverter> real)
        : system_(system), real_(std::move(real)) {}
    void convert(const AudioBufferView& buffer, std::vector<float>& output) override {
      if (system_.duringConvert) system_.duringConvert();
      real_->convert(buffer, output);
    }
    void flush(std::vector<float>& output) override { real_->flush(output); }

   private:
    FakeAudioSystem& system_;
    std::unique_ptr<AudioConverter> real_;
  };

  mutable std::mutex mutex_;
  Counts counts_;
  bool running_ = false;
  std::shared_ptr<AudioEngine::TapBlock> tap_;
  std::shared_ptr<std::function<void()>> configurationHandler_;
  std::function<void(bool)> pendingAccess_;
};

class FakeAudioSystem::Engine final : public AudioEngine {
 public:
  explicit Engine(FakeAudioSystem& system) : system_(system) {}
  ~Engine() override {
    std::lock_guard lock(system_.mutex_);
    ++system_.counts_.engineReleases;
    system_.counts_.lastEngineReleasedOn = std::this_thread::get_id();
    system_.running_ = false;
    system_.tap_.reset();
    system_.configurationHandler_.reset();
  }
  bool hasInputUnit() const override { return system_.hasInputUnit; }
  int selectInputDevice(std::uint32_t deviceID) override {
    std::lock_guard lock(system_.mutex_);
    if (system_.selectStatus == 0) system_.counts_.selectedDevice = deviceID;
    return system_.selectStatus;
  }
  AudioStreamFormat inputFormat() override { return system_.format; }
  void installTap(std::uint32_t, TapBlock block) override {
    std::lock_guard lock(system_.mutex_);
    system_.tap_ = std::make_shared<TapBlock>(std::move(block));
  }
  void removeTap() override {
    std::lock_guard lock(system_.mutex_);
    system_.tap_.reset();
  }
  void setConfigurationChangeHandler(std::function<void()> handler) override {
    std::lock_guard lock(system_.mutex_);
    system_.configurationHandler_ = handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
  }
  void prepare() override {
    {
      std::lock_guard lock(system_.mutex_);
      ++system_.counts_.prepares;
    }
    if (system_.duringPrepare) system_.duringPrepare();
  }
  void start() override {
    if (system_.duringStart) system_.duringStart();
    if (system_.startFailure) throw AudioSystemError(*system_.startFailure);
    std::lock_guard lock(system_.mutex_);
    ++system_.counts_.starts;
    system_.running_ = true;
  }
  void stop() override {
    if (system_.duringStop) system_.duringStop();
    std::lock_guard lock(system_.mutex_);
    ++system_.counts_.stops;
    system_.running_ = false;
  }

 private:
  FakeAudioSystem& system_;
};

inline std::unique_ptr<AudioEngine> FakeAudioSystem::makeEngine() {
  if (failEngineCreation) return nullptr;
  std::lock_guard lock(mutex_);
  ++counts_.enginesMade;
  return std::make_unique<Engine>(*this);
}

}  // namespace murmly::testing
