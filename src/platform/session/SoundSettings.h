#pragma once

namespace murmly {

// Opens the desktop's sound settings, where the input device and its permission live (GNOME,
// KDE, Xfce, or the PulseAudio volume control); answers whether one started.
bool openSoundSettings();

}  // namespace murmly
