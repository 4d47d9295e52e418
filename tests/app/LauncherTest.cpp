/*
 * Checks how a command line becomes an exit status and output, with a small table of recording
 * modes in place of the real ones. Most cases go through run, which adds the program path, gives
 * runLauncher two temporary files as its streams and reads them back as text. The modes append to
 * a shared vector, so a test can tell which job ran and with what value. Other tests call
 * runLauncher directly to pass an application runner or a stream that cannot be written.
 */
#include "app/Launcher.h"

#include <gtest/gtest.h>

#include "testsupport/CaseName.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace murmly {
namespace {

// unique_ptr skips its deleter for a null pointer, so a failed open never reaches fclose, which
// does not accept null.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string contents(std::FILE* file) {
  // The stream was just written to, and C requires a flush or a reposition before the same stream
  // is read. The rewind also makes the read start at the first byte.
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// A mode that records the value it was selected with and succeeds.
struct ProbeModes {
  std::vector<std::string> ran;
  std::vector<LaunchMode> modes;

  // The factories and their jobs capture this, so the modes work only while this object stays
  // alive at the same address; a copy would go on recording into the original.
  ProbeModes() {
    modes.push_back(LaunchMode{
        {"--first", OptionValueForm::nextOnly, "PATH", "first mode"},
        {{"--first-companion", OptionValueForm::nextOnly, "DIR", "read by the first mode"}},
        [this](const std::vector<std::string>& arguments) -> std::optional<ModeJob> {
          auto occurrences = optionOccurrences(arguments, "--first", OptionValueForm::nextOnly);
          // An occurrence without a value is an empty optional. Answering nullopt for it lets the
          // launcher try the next mode.
          if (occurrences.empty() || !occurrences.front()) return std::nullopt;
          std::string value = *occurrences.front();
          return ModeJob([this, value](Executor&) -> Task<int> {
            ran.push_back("first " + value);
            co_return 0;
          });
        }});
    modes.push_back(LaunchMode{
        {"--second", OptionValueForm::nextOrEquals, "N", "second mode"},
        {},
        [this](const std::vector<std::string>& arguments) -> std::optional<ModeJob> {
          auto occurrences = optionOccurrences(arguments, "--second", OptionValueForm::nextOrEquals);
          if (occurrences.empty()) return std::nullopt;
          std::string value = occurrences.front().value_or("default");
          return ModeJob([this, value](Executor&) -> Task<int> {
            ran.push_back("second " + value);
            co_return value == "fail" ? 1 : 0;
          });
        }});
  }
};

Outcome run(std::vector<std::string> arguments, const std::vector<LaunchMode>& modes) {
  arguments.insert(arguments.begin(), "murmly");
  File out(std::tmpfile());
  File err(std::tmpfile());
  const int status = runLauncher(arguments, modes, out.get(), err.get());
  return {status, contents(out.get()), contents(err.get())};
}

struct ArgumentCase {
  const char* name;
  std::vector<std::string> arguments;
  int status;
  const char* outContains;
  const char* errContains;
};

class LauncherArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(LauncherArguments, AnswersTheStatusAndTextOfEveryCommandLine) {
  const ArgumentCase& c = GetParam();
  ProbeModes probe;
  const Outcome outcome = run(c.arguments, probe.modes);
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_NE(outcome.out.find(c.outContains), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.err.find(c.errContains), std::string::npos) << outcome.err;
}

// Unknown words are reported ahead of help and version, so --help with --bogus gives 2 in either
// order. In "--help --first stray" the last word counts as the value of --first and is accepted,
// whereas alone it is an error. The usage text reflects the value form: --second[=]N takes both,
// --first PATH only the next argument.
INSTANTIATE_TEST_SUITE_P(
    Table, LauncherArguments,
    ::testing::Values(
        ArgumentCase{"NoArguments", {}, 0, "Dictation needs a desktop session: DISPLAY is not set", ""},
        ArgumentCase{"Help", {"--help"}, 0, "--second[=]N", ""},
        ArgumentCase{"ShortHelp", {"-h"}, 0, "Usage: murmly", ""},
        ArgumentCase{"Version", {"--version"}, 0, "Murmly ", ""},
        ArgumentCase{"UnknownAfterHelp", {"--help", "--bogus"}, 2, "", "unknown option: --bogus"},
        ArgumentCase{"UnknownBeforeHelp", {"--bogus", "--help"}, 2, "", "unknown option: --bogus"},
        ArgumentCase{"FirstWrongOneReported", {"--version", "-x", "--bogus"}, 2, "", "unknown option: -x"},
        ArgumentCase{"StrayValue", {"stray"}, 2, "", "unexpected argument: stray"},
        ArgumentCase{"ErrorListsWhatIsAccepted", {"--nope"}, 2, "", "--first PATH"},
        ArgumentCase{"EqualsFormOfNextOnlyOption", {"--first=a"}, 2, "", "unknown option: --first=a"},
        ArgumentCase{"ValueAfterModeOptionIsNotStray", {"--help", "--first", "stray"}, 0, "Usage", ""},
        ArgumentCase{"CompanionAccepted", {"--first-companion", "/tmp", "--version"}, 0, "Murmly", ""}),
    CaseName());

TEST(Launcher, RunsOnlyTheFirstModeThatSelectsAJob) {
  ProbeModes probe;
  // --first without a value selects nothing and passes on to the next mode.
  Outcome outcome = run({"--second=5", "--first"}, probe.modes);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(probe.ran, std::vector<std::string>{"second 5"});

  probe.ran.clear();
  // The order of the modes decides, not the order on the command line: --first comes later here,
  // but its mode is asked first.
  outcome = run({"--second", "--first", "x"}, probe.modes);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(probe.ran, std::vector<std::string>{"first x"});
}

TEST(Launcher, AModeAnswersTheExitStatus) {
  ProbeModes probe;
  EXPECT_EQ(run({"--second", "fail"}, probe.modes).status, 1);
  EXPECT_EQ(probe.ran, std::vector<std::string>{"second fail"});
}

// With a desktop session the front end runs when no mode and no general option is asked for.
TEST(Launcher, TheFrontEndRunsOnlyWhenNothingElseIsAsked) {
  ProbeModes probe;
  std::vector<std::vector<std::string>> started;
  ApplicationRunner application = [&](const std::vector<std::string>& arguments) {
    started.push_back(arguments);
    // No other outcome in these tests is 3, so this status can only come from the runner.
    return 3;
  };
  File out(std::tmpfile());
  File err(std::tmpfile());
  EXPECT_EQ(runLauncher({"murmly"}, probe.modes, out.get(), err.get(), application), 3);
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"murmly"}}));
  EXPECT_EQ(runLauncher({"murmly", "--version"}, probe.modes, out.get(), err.get(), application), 0);
  EXPECT_EQ(runLauncher({"murmly", "--second", "2"}, probe.modes, out.get(), err.get(), application), 0);
  EXPECT_EQ(runLauncher({"murmly", "--bogus"}, probe.modes, out.get(), err.get(), application), 2);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(probe.ran, std::vector<std::string>{"second 2"});
}

TEST(Launcher, AFailedWriteOfTheHelpIsAnError) {
  // On Linux /dev/full opens normally but fails writes for lack of space. Because stdio buffers
  // output, a short text may fail only when it is flushed, so the status must take that late
  // failure into account.
  File full(std::fopen("/dev/full", "w"));
  ASSERT_TRUE(full);
  File err(std::tmpfile());
  EXPECT_EQ(runLauncher({"murmly", "--help"}, {}, full.get(), err.get()), 1);
  EXPECT_NE(contents(err.get()).find("could not write"), std::string::npos);
}

TEST(OptionOccurrences, ReadsBothValueFormsInOrder) {
  // The trailing --t has nothing after it and gives an empty optional. With nextOnly, --t=b.wav no
  // longer matches, which leaves the first and last occurrences, hence 2.
  const std::vector<std::string> arguments = {"murmly", "--t", "a.wav", "--t=b.wav", "--x", "--t"};
  const auto occurrences = optionOccurrences(arguments, "--t", OptionValueForm::nextOrEquals);
  ASSERT_EQ(occurrences.size(), 3u);
  EXPECT_EQ(occurrences[0], "a.wav");
  EXPECT_EQ(occurrences[1], "b.wav");
  EXPECT_EQ(occurrences[2], std::nullopt);
  // The next-argument-only form does not read "=".
  EXPECT_EQ(optionOccurrences(arguments, "--t", OptionValueForm::nextOnly).size(), 2u);
  // The program path is never an option.
  EXPECT_TRUE(optionOccurrences({"--t", "x"}, "--t", OptionValueForm::nextOnly).empty());
}

}  // namespace
}  // namespace murmly
