#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/LaunchModes.h"

namespace murmly {

// The process entry: checks the command line, runs a diagnostic mode or the application, and
// answers the process exit status.
int runMurmly(int argc, char** argv);

// Runs the dictation front end until it quits and answers the exit status.
using ApplicationRunner = std::function<int(const std::vector<std::string>& arguments)>;

// The same with its collaborators given: the arguments (program path first), the modes to
// offer, where help, version and errors go, and the front end that runs when no mode is asked
// for (none without a desktop session: the help is printed with a line saying so). Exit status
// 0 on success, 1 when the output cannot be written or a mode fails, 2 for a command line it
// does not accept.
int runLauncher(const std::vector<std::string>& arguments, const std::vector<LaunchMode>& modes,
                std::FILE* out, std::FILE* err, const ApplicationRunner& application = {});

}  // namespace murmly
