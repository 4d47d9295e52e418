/*
 * Tries a fixed list of settings programs in order and stops at the first one that launchDetached
 * reports as started.
 */
#include "platform/session/SoundSettings.h"

#include <string>
#include <vector>

#include "platform/keyboard/AccessSettings.h"

namespace murmly {

bool openSoundSettings() {
  // Each inner list is a program followed by its arguments.
  static const std::vector<std::vector<std::string>> commands = {
      {"gnome-control-center", "sound"},
      {"systemsettings", "kcm_pulseaudio"},
      {"pavucontrol", "--tab=4"},
      {"xfce4-settings-manager"},
  };
  for (const auto& command : commands) {
    if (launchDetached(command)) return true;
  }
  return false;
}

}  // namespace murmly
