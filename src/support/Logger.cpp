/*
 * Delivers log records to a process-wide set of sinks and builds signpost lines on the same path.
 * A Logger first asks the registry whether a level is wanted, then write() copies the sink list,
 * builds one record and hands it to each sink that should have it. The registry reads its
 * environment settings once, when first used, so changing those variables later has no effect.
 * Signposts are ordinary debug records, and SignpostInterval pairs their begin and end lines
 * through a shared id.
 */
#include "support/Logger.h"

#include "support/JournalLogSink.h"
#include "support/StandardErrorLogSink.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace murmly {
namespace {

// The sink list and the minimum level. Created on first use and never destroyed, so that a line
// logged from a static destructor at exit still finds it.
class LogRegistry {
 public:
  static LogRegistry& shared() {
    static LogRegistry* const registry = new LogRegistry();
    return *registry;
  }

  // A null sink is ignored. A sink added twice is listed twice, gets each line twice and needs two
  // removals.
  void add(std::shared_ptr<LogSink> sink) {
    if (!sink) return;
    std::lock_guard lock(mutex_);
    // Counting these sinks lets isEnabled() answer without the lock. remove() asks the sink again,
    // so its answer must not change while it is listed, or the count drifts.
    if (sink->receivesAllLevels()) allLevelSinks_.fetch_add(1, std::memory_order_relaxed);
    sinks_.push_back(std::move(sink));
  }

  void remove(const std::shared_ptr<LogSink>& sink) {
    std::lock_guard lock(mutex_);
    const auto it = std::find(sinks_.begin(), sinks_.end(), sink);
    if (it == sinks_.end()) return;
    if ((*it)->receivesAllLevels()) allLevelSinks_.fetch_sub(1, std::memory_order_relaxed);
    sinks_.erase(it);
  }

  // Returns a copy so that sinks run without the lock and may themselves log, add or remove sinks.
  // The shared pointers keep a sink alive through a write that began before its removal, so it can
  // still get that record.
  std::vector<std::shared_ptr<LogSink>> snapshot() const {
    std::lock_guard lock(mutex_);
    return sinks_;
  }

  // With the minimum at info (1), a debug record (0) passes only while a sink for all levels is
  // attached. Relaxed order is enough because neither number guards other data.
  bool isEnabled(LogLevel level) const {
    return static_cast<int>(level) >= minimum_.load(std::memory_order_relaxed) ||
           allLevelSinks_.load(std::memory_order_relaxed) > 0;
  }
  // Kept apart from isEnabled(), which one capturing sink turns true for every level; write()
  // needs the plain threshold to hold low records back from the other sinks.
  bool meetsMinimum(LogLevel level) const {
    return static_cast<int>(level) >= minimum_.load(std::memory_order_relaxed);
  }
  void setMinimum(LogLevel level) { minimum_.store(static_cast<int>(level), std::memory_order_relaxed); }
  LogLevel minimum() const { return static_cast<LogLevel>(minimum_.load(std::memory_order_relaxed)); }

 private:
  LogRegistry() {
    if (const char* level = std::getenv("MURMLY_LOG_LEVEL")) {
      if (auto parsed = parseLogLevel(level)) {
        minimum_.store(static_cast<int>(*parsed));
      } else {
        // Said once, here, before any sink exists: the registry is built once per process.
        std::fprintf(stderr,
                     "murmly: MURMLY_LOG_LEVEL=%s is not a level (debug, info, default, error, "
                     "fault); logging at info\n",
                     level);
      }
    }
    const char* journal = std::getenv("MURMLY_LOG_JOURNAL");
    // Only the exact value "1" selects the journal. Anything else, or a build without it, falls
    // back to standard error, so the list never starts empty.
    if (journal != nullptr && std::string_view(journal) == "1" && JournalLogSink::isAvailable()) {
      sinks_.push_back(std::make_shared<JournalLogSink>());
    } else {
      sinks_.push_back(std::make_shared<StandardErrorLogSink>());
    }
  }

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<LogSink>> sinks_;
  std::atomic<int> minimum_{static_cast<int>(LogLevel::info)};
  std::atomic<int> allLevelSinks_{0};
};

// Starts at 1, so the first ids issued differ from the 0 of a default SignpostId.
std::atomic<std::uint64_t> nextSignpostId{1};

// For edge "begin", name "load", id 7 and message "cold" this gives "signpost begin load id=7
// cold"; an empty message leaves no trailing space.
std::string signpostLine(std::string_view edge, std::string_view name, SignpostId id,
                         std::string_view message) {
  std::string line = "signpost ";
  line += edge;
  line += ' ';
  line += name;
  line += " id=";
  line += std::to_string(id.value);
  if (!message.empty()) {
    line += ' ';
    line += message;
  }
  return line;
}

}  // namespace

void addLogSink(std::shared_ptr<LogSink> sink) { LogRegistry::shared().add(std::move(sink)); }
void removeLogSink(const std::shared_ptr<LogSink>& sink) { LogRegistry::shared().remove(sink); }
void setMinimumLogLevel(LogLevel level) { LogRegistry::shared().setMinimum(level); }
LogLevel minimumLogLevel() { return LogRegistry::shared().minimum(); }

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool Logger::isEnabled(LogLevel level) const { return LogRegistry::shared().isEnabled(level); }

void Logger::write(LogLevel level, std::string message) const noexcept {
  try {
    auto& registry = LogRegistry::shared();
    const auto sinks = registry.snapshot();
    // Read once, so a change of the minimum during the loop cannot split one record's treatment
    // between sinks.
    const bool enabled = registry.meetsMinimum(level);
    LogRecord record{std::chrono::system_clock::now(), level, subsystem_, category_, std::move(message)};
    for (const auto& sink : sinks) {
      if (!enabled && !sink->receivesAllLevels()) continue;
      try {
        sink->write(record);
      } catch (...) {
        // A failing sink must not take the caller down, nor keep the other sinks from the line.
      }
    }
  } catch (...) {
    // Out of memory copying the list or the record: the line is lost.
  }
}

SignpostId Logger::signpostBegin(std::string_view name, std::string_view message) const noexcept {
  const SignpostId id{nextSignpostId.fetch_add(1, std::memory_order_relaxed)};
  if (isEnabled(LogLevel::debug)) {
    // Building the line can run out of memory, and an exception leaving this noexcept function
    // would end the process. The id is still returned.
    try {
      write(LogLevel::debug, signpostLine("begin", name, id, message));
    } catch (...) {
    }
  }
  return id;
}

void Logger::signpostEnd(std::string_view name, SignpostId id, std::string_view message) const noexcept {
  if (!isEnabled(LogLevel::debug)) return;
  try {
    write(LogLevel::debug, signpostLine("end", name, id, message));
  } catch (...) {
  }
}

Logger& appLogger(std::string_view category) {
  static std::mutex* const mutex = new std::mutex();
  // Never destroyed: references handed out stay valid until the process ends.
  static auto* const loggers = new std::map<std::string, std::unique_ptr<Logger>, std::less<>>();
  // Covers both the search and the insertion, so two threads asking for the same new category get
  // the same logger.
  std::lock_guard lock(*mutex);
  auto it = loggers->find(category);
  if (it == loggers->end()) {
    it = loggers
             ->emplace(std::string(category),
                       std::make_unique<Logger>(std::string(kAppLogSubsystem), std::string(category)))
             .first;
  }
  return *it->second;
}

// Relies on name_ being declared before id_: members are initialised in that order, and
// signpostBegin() reads name_ after the parameter has been moved into it.
SignpostInterval::SignpostInterval(const Logger& logger, std::string name, std::string_view message)
    : logger_(&logger), name_(std::move(name)), id_(logger.signpostBegin(name_, message)) {}

// Closes the source, so its destructor writes no second end line for the same id.
SignpostInterval::SignpostInterval(SignpostInterval&& other) noexcept
    : logger_(other.logger_), name_(std::move(other.name_)), id_(other.id_), open_(std::exchange(other.open_, false)) {}

void SignpostInterval::end(std::string_view message) noexcept {
  // The flag is cleared as it is tested, so the destructor after an explicit end() stops here.
  if (!std::exchange(open_, false)) return;
  logger_->signpostEnd(name_, id_, message);
}

}  // namespace murmly
