// Capture start-up and cost on the real sound server, run by hand (bench/audio/run.sh):
// - start to first chunk, cold (a new capture engine builds its engine) and warm (the built
//   engine is started again), in milliseconds of wall time from startRecording() to the
//   first 1600-sample chunk on the chunk stream;
// - CPU time of the whole process per second of captured audio while recording.
#include <time.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/AVAudioEngineCapture.h"
#include "platform/audio/pulse/PulseAudioSystem.h"
#include "support/InMemoryDefaultsStorage.h"
#include "support/Logger.h"
#include "support/ManualExecutor.h"

namespace murmly {
namespace {

// Times capture starts and then the CPU cost of one longer recording, with one Rig driven from the
// main thread. Rig::make() must run first, since it creates the capture and the reader task that
// counts chunks and samples as they arrive. startToFirstChunk() waits on that chunk count, and
// main() divides CPU time by the audio that the sample count stands for. Waiting means running the
// Rig's executor until a condition holds or a time limit passes.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Members are destroyed in reverse order, so the reader and the capture go before the executor,
// audio system and defaults they were made with.
struct Rig {
  ManualExecutor main{"main"};
  PulseAudioSystem system;
  UserDefaults defaults{std::make_unique<InMemoryDefaultsStorage>()};
  std::shared_ptr<AVAudioEngineCapture> capture;
  Task<void> reader;
  std::size_t chunks = 0;
  std::size_t samples = 0;

  void make() {
    if (capture) {
      capture->shutdown();
      capture.reset();
      // The old reader must finish before the counters are zeroed and its task is replaced. There
      // is no time limit, so this relies on shutdown() ending the chunk stream.
      main.runUntil([this] { return reader.isDone(); });
    }
    chunks = 0;
    samples = 0;
    capture = AVAudioEngineCapture::create({system, main, defaults});
    auto read = [this, stream = capture->chunks()]() -> Task<void> {
      while (auto chunk = co_await stream.next()) {
        ++chunks;
        samples += chunk->samples.size();
      }
    };
    reader = launch(main, read);
  }

  // Milliseconds from startRecording() to the first chunk; negative on failure.
  double startToFirstChunk() {
    // The count carries over between warm starts: after 7 earlier chunks, the wait below ends at
    // the eighth.
    const std::size_t before = chunks;
    const std::uint64_t t0 = monotonicNanoseconds();
    auto task = launch(main, capture->startRecording());
    if (!main.runUntil([&] { return task.isDone(); }, std::chrono::seconds(15))) return -1;
    try {
      // Rethrows an exception from startRecording(), so a failed start is reported without waiting
      // for a chunk.
      task.result();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "start failed: %s\n", error.what());
      return -1;
    }
    if (!main.runUntil([&] { return chunks > before; }, std::chrono::seconds(15))) return -1;
    return static_cast<double>(monotonicNanoseconds() - t0) / 1e6;
  }
};

// CPU seconds per thread name, from /proc/self/task/*/stat.
std::map<std::string, double> threadCpu() {
  std::map<std::string, double> cpu;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // A thread name may itself contain spaces or parentheses, so it is taken from the first
    // opening to the last closing one. A thread that exits before its file is read gives an empty
    // line and is skipped.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // Skipping the parenthesis and a space makes fields[0] the third field of the line, hence
    // indexes 11 and 12 below.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 13) continue;  // utime and stime are fields 14 and 15 of the line
    // Threads with the same name are added together.
    cpu[line.substr(open + 1, close - open - 1)] += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
  }
  return cpu;
}

void report(const char* label, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return;
  // With an even count the median is the upper middle value: of 10, the sixth smallest. A failed
  // start counts as -1 and sorts first.
  std::printf("%-28s n=%-3zu min %7.1f  median %7.1f  max %7.1f\n", label, values.size(), values.front(),
              values[values.size() / 2], values.back());
}

}  // namespace
}  // namespace murmly

int main(int argc, char** argv) {
  using namespace murmly;
  setMinimumLogLevel(LogLevel::error);
  const int coldRuns = argc > 1 ? std::atoi(argv[1]) : 5;
  const int warmRuns = argc > 2 ? std::atoi(argv[2]) : 10;
  const double recordSeconds = argc > 3 ? std::atof(argv[3]) : 10;
  Rig rig;
  std::vector<double> cold;
  std::vector<double> warm;
  for (int i = 0; i < coldRuns; ++i) {
    rig.make();
    cold.push_back(rig.startToFirstChunk());
    rig.capture->stopRecording();
    // The warm total is split by integer division: 10 over 5 cold runs gives 2 each, 7 gives 1.
    for (int j = 0; j < warmRuns / std::max(1, coldRuns); ++j) {
      rig.main.runUntil([] { return false; }, std::chrono::milliseconds(200));
      warm.push_back(rig.startToFirstChunk());
      rig.capture->stopRecording();
    }
  }
  report("start to first chunk, cold", cold);
  report("start to first chunk, warm", warm);

  rig.make();
  rig.startToFirstChunk();
  // Baselines are taken after the first chunk, which keeps start-up out of the cost.
  const std::size_t samplesBefore = rig.samples;
  const auto threads0 = threadCpu();
  const double cpu0 = cpuSeconds();
  rig.main.runUntil([] { return false; }, std::chrono::milliseconds(static_cast<long>(recordSeconds * 1000)));
  // Read before the second threadCpu() call, so parsing /proc stays out of the process total.
  const double cpu = cpuSeconds() - cpu0;
  // At 16000 samples per second, 160000 samples are 10 s; 0.05 s of CPU would then print as 5 ms
  // per second.
  const double audio = static_cast<double>(rig.samples - samplesBefore) / 16000;
  auto threads1 = threadCpu();
  rig.capture->stopRecording();
  std::printf("capture CPU                  %.2f ms per second of audio (%.1f s recorded, %.3f s CPU)\n",
              audio > 0 ? cpu / audio * 1000 : -1.0, audio, cpu);
  for (const auto& [name, seconds] : threads1) {
    // A thread name that appeared during the recording counts from zero.
    const double before = threads0.count(name) ? threads0.at(name) : 0;
    if (seconds - before > 0) std::printf("  thread %-16s %.2f ms per second of audio\n", name.c_str(), (seconds - before) / audio * 1000);
  }
  rig.capture->shutdown();
  return 0;
}
