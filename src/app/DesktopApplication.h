#pragma once

#include <string>
#include <vector>

namespace murmly {

// Whether a desktop session is reachable: DISPLAY names an X display.
bool hasDesktopSession();

// The dictation front end: builds the production graph on the desktop (X11 keyboard,
// PulseAudio capture, the speech and editing models, insertion through the desktop's clipboard,
// keystrokes and accessibility, the HUD), runs the event loop until the process is asked to quit
// (SIGINT, SIGTERM or QApplication::quit()) and then shuts the graph down in order. Answers the
// exit status. `arguments` start with the program path.
int runDesktopApplication(const std::vector<std::string>& arguments);

}  // namespace murmly
