/*
 * Turns a command line into an exit status. The arguments are first checked against the general
 * options and those of the modes, so an unacceptable one ends the run before anything starts; then
 * help, version, a diagnostic mode and the front end are tried in that order. Without a front end
 * the help is printed with a line on why. A diagnostic job is a coroutine that runs under a Qt
 * event loop set up for it alone.
 */
#include "app/Launcher.h"

#include <QCoreApplication>

#include <optional>
#include <string_view>

#include "app/DesktopApplication.h"
#include "platform/qt/QtMainExecutor.h"
#include "support/Logger.h"

namespace murmly {
namespace {

// The entries are static because acceptedOptions() hands out their addresses. The empty summary of
// -h keeps it out of the help list while the command line still accepts it.
const std::vector<LaunchOption>& generalOptions() {
  static const std::vector<LaunchOption> options = {
      {"--help", OptionValueForm::none, "", "show this text and quit (also -h)"},
      {"-h", OptionValueForm::none, "", ""},
      {"--version", OptionValueForm::none, "", "show the version and quit"},
  };
  return options;
}

// The pointers lead into `modes` and the static general options, so the result is valid only while
// the caller's vector lives unchanged. A companion option is accepted even when its mode is not
// asked for, since the flat list keeps no link between the two.
std::vector<const LaunchOption*> acceptedOptions(const std::vector<LaunchMode>& modes) {
  std::vector<const LaunchOption*> options;
  for (const LaunchOption& option : generalOptions()) options.push_back(&option);
  for (const LaunchMode& mode : modes) {
    options.push_back(&mode.option);
    for (const LaunchOption& companion : mode.companions) options.push_back(&companion);
  }
  return options;
}

std::string usageOf(const LaunchOption& option) {
  switch (option.form) {
    case OptionValueForm::none: return option.name;
    case OptionValueForm::nextOnly: return option.name + " " + option.valueName;
    case OptionValueForm::nextOrEquals: return option.name + "[=]" + option.valueName;
  }
  // Reached only when `form` holds something other than the three enumerators; the bare name is
  // then the fallback.
  return option.name;
}

std::string helpText(const std::vector<LaunchMode>& modes) {
  std::string text =
      "Usage: murmly [option...]\n"
      "\n"
      "Murmly is a local dictation tool. Run without options on a desktop session, it listens for\n"
      "the trigger key (Fn by default): hold it and speak, release it, and the text is typed\n"
      "into the focused application. Ctrl-C or SIGTERM quits it. It also answers the\n"
      "options below";
  text += modes.empty() ? ".\n" : " and runs the diagnostic modes, each of which does one job and quits.\n";
  text += "\nOptions:\n";
  for (const LaunchOption* option : acceptedOptions(modes)) {
    if (option->summary.empty()) continue;
    std::string usage = "  " + usageOf(*option);
    // Summaries line up at column 34: "  --version" has 11 characters and gets 23 spaces. A usage
    // of 34 characters or more is not cut but followed by two spaces.
    if (usage.size() < 34) usage.resize(34, ' ');
    else usage += "  ";
    text += usage + option->summary + "\n";
  }
  return text;
}

// The first argument the command line does not accept, with the reason, if any. Every argument
// is read: an option must be one of `options` (in one of its value forms) and anything else
// must be the value of the option before it.
std::optional<std::string> firstUnacceptedArgument(const std::vector<std::string>& arguments,
                                                   const std::vector<const LaunchOption*>& options) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const LaunchOption* matched = nullptr;
    bool valueAttached = false;
    for (const LaunchOption* option : options) {
      if (argument == option->name) {
        matched = option;
        break;
      }
      // The strict size comparison makes the index of '=' valid. "--measure-warmup=5" matches with
      // its value attached, while "--measure-warmupx" fails on the last test and is not taken for
      // the shorter option.
      if (option->form == OptionValueForm::nextOrEquals && argument.size() > option->name.size() &&
          argument.compare(0, option->name.size(), option->name) == 0 &&
          argument[option->name.size()] == '=') {
        matched = option;
        valueAttached = true;
        break;
      }
    }
    if (!matched) {
      // A lone "-" is too short to count as an option and is reported as an unexpected argument.
      if (argument.size() > 1 && argument[0] == '-') return "unknown option: " + argument;
      return "unexpected argument: " + argument;
    }
    // A value in the next argument; options whose parsers have a default accept none, so an
    // option name in that place is read as the next option rather than as a value.
    if (!valueAttached && matched->form != OptionValueForm::none && i + 1 < arguments.size() &&
        std::string_view(arguments[i + 1]).substr(0, 2) != "--") {
      // Steps over one value. In "--transcribe-file a.wav b.wav" the first path is consumed here
      // and the second is reported as unexpected. A value left out is not reported at this point.
      ++i;
    }
  }
  return std::nullopt;
}

bool has(const std::vector<std::string>& arguments, std::string_view flag) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == flag) return true;
  }
  return false;
}

// Writes `text` and reports a failed write (a full disk, a closed pipe) as exit status 1.
int writeText(std::FILE* out, std::FILE* err, const std::string& text) {
  // fputs may merely fill the buffer, so the flush is what brings a failure of the actual write to
  // light before the status is chosen.
  const bool written = std::fputs(text.c_str(), out) >= 0 && std::fflush(out) == 0 && !std::ferror(out);
  if (written) return 0;
  std::fputs("murmly: could not write the output\n", err);
  return 1;
}

// QCoreApplication keeps referring to argc and argv, so the strings, the pointer array and the
// count are locals declared before it and outlive it.
int runMode(const std::vector<std::string>& arguments, const ModeJob& job) {
  std::vector<std::string> storage = arguments;
  std::vector<char*> argv;
  for (std::string& argument : storage) argv.push_back(argument.data());
  int argc = static_cast<int>(argv.size());
  QCoreApplication application(argc, argv.data());
  QtMainExecutor main;
  // Failure is the starting value, so a loop that ends before the job has answered does not pass
  // for success.
  int status = 1;
  // The captures live in this closure, not in the coroutine frame, so the closure must be a named
  // local that lasts until exec() returns.
  auto body = [&]() -> Task<void> {
    try {
      status = co_await job(main);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "murmly: %s\n", error.what());
      status = 1;
    }
    // Ends the event loop; the 0 goes unused because runMode answers `status`. Qt ignores an
    // exit() made before exec() is running, so the body has to finish from within the loop.
    QCoreApplication::exit(0);
  };
  Task<void> task = launch(main, body);
  QCoreApplication::exec();
  return status;
}

}  // namespace

int runLauncher(const std::vector<std::string>& arguments, const std::vector<LaunchMode>& modes,
                std::FILE* out, std::FILE* err, const ApplicationRunner& application) {
  // The check comes before help, so "--help --bogus" answers 2 with the error text and not 0.
  if (auto problem = firstUnacceptedArgument(arguments, acceptedOptions(modes))) {
    std::fprintf(err, "murmly: %s\n\n%s", problem->c_str(), helpText(modes).c_str());
    return 2;
  }
  if (has(arguments, "--help") || has(arguments, "-h")) return writeText(out, err, helpText(modes));
  if (has(arguments, "--version")) return writeText(out, err, std::string("Murmly ") + MURMLY_VERSION + "\n");
  // A mode takes precedence over the front end, with or without a desktop session.
  if (auto job = selectLaunchMode(modes, arguments)) return runMode(arguments, *job);
  if (application) return application(arguments);
  return writeText(out, err,
                   helpText(modes) + "\nDictation needs a desktop session: DISPLAY is not set, so only the options run.\n");
}

int runMurmly(int argc, char** argv) {
  // Reads the logging environment now, so a mistyped MURMLY_LOG_LEVEL is reported at start.
  (void)minimumLogLevel();
  std::vector<std::string> arguments(argv, argv + argc);
  ApplicationRunner application;
  // Without a session the runner stays empty, which is what runLauncher() tests for before it
  // falls back to the help text.
  if (hasDesktopSession()) application = runDesktopApplication;
  return runLauncher(arguments, launchModes(), stdout, stderr, application);
}

}  // namespace murmly
