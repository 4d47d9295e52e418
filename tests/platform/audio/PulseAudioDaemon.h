#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/TemporaryDirectory.h"

namespace murmly::testing {

// A PulseAudio server of the test's own: no sound card, a null sink "spk" at 48 kHz, and a
// virtual source "testmic" (the default source) that hears whatever is played into "spk".
// Started by the constructor, bounded in time, and stopped by the destructor; the process's
// XDG_RUNTIME_DIR and HOME point at fresh folders so clients find only this server.
class PulseAudioDaemon {
 public:
  PulseAudioDaemon() {
    std::filesystem::permissions(runtime_.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("PULSE_SERVER");
    logPath_ = (home_ / "pulseaudio.log").string();
    pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                  "--use-pid-file=no", "-L", "module-native-protocol-unix auth-anonymous=1", "-L",
                  "module-null-sink sink_name=spk rate=48000", "-L",
                  "module-virtual-source source_name=testmic master=spk.monitor"},
                 logPath_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (run({"pactl", "info"}) != 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("pulseaudio exited at start; see " + logPath_);
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        throw std::runtime_error("pulseaudio did not answer within 10 s; see " + logPath_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (run({"pactl", "set-default-source", "testmic"}) != 0) {
      stop();
      throw std::runtime_error("could not make testmic the default source");
    }
  }
  ~PulseAudioDaemon() { stop(); }
  PulseAudioDaemon(const PulseAudioDaemon&) = delete;
  PulseAudioDaemon& operator=(const PulseAudioDaemon&) = delete;

  // Runs a client command to its end (at most 30 s); answers its exit status.
  static int run(std::vector<std::string> command) {
    const pid_t pid = spawn(std::move(command), "/dev/null");
    return waitFor(pid, std::chrono::seconds(30));
  }
  // Starts a client command in the background; answers its process id.
  static pid_t start(std::vector<std::string> command) { return spawn(std::move(command), "/dev/null"); }
  // Waits for a process started here, killing it after `timeout`; answers its exit status.
  static int waitFor(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (done < 0) return -1;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const std::filesystem::path& home() const { return home_.path(); }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (waitFor(pid_, std::chrono::seconds(5)) < 0) ::kill(pid_, SIGKILL);
    pid_ = -1;
  }

  static pid_t spawn(std::vector<std::string> command, const std::string& output) {
    std::vector<char*> argv;
    for (std::string& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      // A test process that dies (a sanitizer's abort, a crash) takes its server and clients
      // with it instead of leaving them running.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
      }
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }

  TemporaryDirectory runtime_;
  TemporaryDirectory home_;
  std::string logPath_;
  pid_t pid_ = -1;
};

}  // namespace murmly::testing
