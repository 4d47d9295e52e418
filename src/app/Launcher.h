#pragma once

namespace murmly {

// The process entry: parses the command line, runs a diagnostic mode or the application, and
// answers the process exit status.
int runMurmly(int argc, char** argv);

}  // namespace murmly
