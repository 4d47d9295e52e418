#pragma once

#include <memory>

#include "platform/audio/AudioSystem.h"

namespace murmly {

// The production audio system on the desktop's sound server through PulseAudio's client
// library (which also serves PipeWire desktops through pipewire-pulse): sources are the input
// devices (source name as id, description as name, index as device number; monitors of
// outputs are not microphones), capture runs at the source's native rate and layout, and the
// shared libsoxr converter makes 16 kHz mono of it.
//
// Linux has no per-application microphone prompt: the microphone counts as authorised when the
// server is reachable and has a capture source, as restricted otherwise.
//
// Threads: one PulseAudio main-loop thread per process (the connection is shared and made on
// first use, waiting at most a few seconds for the server); each running engine adds its tap
// thread, which drains the real-time ring the main-loop thread fills and calls the tap.
class PulseAudioSystem final : public AudioSystem {
 public:
  PulseAudioSystem();
  ~PulseAudioSystem() override;
  PulseAudioSystem(const PulseAudioSystem&) = delete;
  PulseAudioSystem& operator=(const PulseAudioSystem&) = delete;

  MicrophoneAuthorization authorizationStatus() override;
  void requestAccess(std::function<void(bool granted)> completion) override;
  std::vector<AudioDeviceRecord> deviceRecords() override;
  std::optional<std::string> defaultInputName() override;
  std::unique_ptr<AudioEngine> makeEngine() override;
  std::unique_ptr<AudioConverter> makeConverter(AudioStreamFormat input) override;

  class Connection;

 private:
  std::shared_ptr<Connection> connection();

  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace murmly
