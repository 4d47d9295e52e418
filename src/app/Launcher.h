#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "app/LaunchModes.h"

namespace murmly {

// The process entry: checks the command line, runs a diagnostic mode or the application, and
// answers the process exit status.
int runMurmly(int argc, char** argv);

// The same with its collaborators given: the arguments (program path first), the modes to
// offer, and where help, version and errors go. Exit status 0 on success, 1 when the output
// cannot be written or a mode fails, 2 for a command line it does not accept.
int runLauncher(const std::vector<std::string>& arguments, const std::vector<LaunchMode>& modes,
                std::FILE* out, std::FILE* err);

}  // namespace murmly
