#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/CommandLine.h"
#include "support/Executor.h"
#include "support/Task.h"

namespace murmly {

// An option the command line accepts: its name, how it takes a value, and its line of help.
struct LaunchOption {
  std::string name;
  OptionValueForm form = OptionValueForm::none;
  std::string valueName;  // shown in the help: "--measure-warmup[=N]"
  std::string summary;
};

// The job of a diagnostic mode. It runs as one task on the main executor while the event loop
// runs, and answers the process exit status; the process quits when it returns.
using ModeJob = std::function<Task<int>(Executor& main)>;

// A diagnostic mode: its option, the options only it reads, and its parser. `select` reads the
// whole argument list (program path first) and answers the job when the arguments ask for this
// mode, nothing when they do not (the option is absent or its value selects nothing).
struct LaunchMode {
  LaunchOption option;
  std::vector<LaunchOption> companions;
  std::function<std::optional<ModeJob>(const std::vector<std::string>& arguments)> select;
};

// The diagnostic modes in the order they are tested: the first that selects a job runs, later
// ones are not consulted.
const std::vector<LaunchMode>& launchModes();

// The first mode of `modes` whose parser selects a job.
std::optional<ModeJob> selectLaunchMode(const std::vector<LaunchMode>& modes,
                                        const std::vector<std::string>& arguments);

}  // namespace murmly
