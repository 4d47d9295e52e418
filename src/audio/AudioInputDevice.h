#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace murmly {

class AudioSystem;

// One input-capable audio device: its persistent identifier (the PulseAudio source name, which
// "audio.inputDeviceUID" stores), its name as shown to the user (the source's description) and
// the sound server's number for it (valid while the device stays connected).
struct AudioInputDevice {
  std::string id;
  std::string name;
  std::uint32_t deviceID = 0;

  // The devices that can record, by name in the order a file manager lists file names (letter
  // case ignored, runs of digits compared by value), stably. Built anew on every call; never
  // fails (a failed query gives a shorter or empty list). Any thread.
  static std::vector<AudioInputDevice> availableDevices(AudioSystem& system);

  bool operator==(const AudioInputDevice&) const = default;
};

// True when `a` sorts strictly before `b` in that order.
bool namePrecedes(std::string_view a, std::string_view b);

}  // namespace murmly
