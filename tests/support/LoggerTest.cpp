/*
 * Tests the logging path from a Logger call through the minimum level to the attached sinks, and
 * the text that the standard error sink makes of a record. Sinks and the minimum level are
 * process-wide, so the LoggerTest fixture undoes what a test changes. ScopedLogCapture is a sink
 * that also receives levels below the minimum, for as long as it is in scope. Signposts are debug
 * lines in pairs that share an id, so they are checked through the same capture.
 */
#include "support/Logger.h"

#include "support/CapturingLogSink.h"
#include "support/StandardErrorLogSink.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace murmly {
namespace {

// A sink that takes only the enabled levels, like the production sinks.
class CountingSink final : public LogSink {
 public:
  void write(const LogRecord& record) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(record.message);
  }
  // Returns a copy made under the lock, so the caller can compare it while other threads go on
  // logging.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

class ThrowingSink final : public LogSink {
 public:
  void write(const LogRecord&) override { throw std::runtime_error("sink broke"); }
};

// Attaches a sink and restores the minimum level, so that tests leave the process log as found.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { savedLevel_ = minimumLogLevel(); }
  void TearDown() override {
    // A test may already have removed its sink, as ARemovedSinkReceivesNothingMore does, so
    // removal must tolerate a sink that is no longer attached.
    for (const auto& s : attached_) removeLogSink(s);
    setMinimumLogLevel(savedLevel_);
  }
  // Returns the concrete type so that a test can query its sink, while attached_ keeps the base
  // pointer for removal in TearDown().
  template <class Sink>
  std::shared_ptr<Sink> attach() {
    auto sink = std::make_shared<Sink>();
    addLogSink(sink);
    attached_.push_back(sink);
    return sink;
  }

 private:
  LogLevel savedLevel_ = LogLevel::info;
  std::vector<std::shared_ptr<LogSink>> attached_;
};

TEST(LogLevel, NamesRoundTrip) {
  // notice is written as "default", yet parsing accepts both words. Parsing is case-sensitive, and
  // an unknown name gives nullopt rather than a fallback level.
  const std::pair<LogLevel, std::string_view> table[] = {{LogLevel::debug, "debug"},
                                                         {LogLevel::info, "info"},
                                                         {LogLevel::notice, "default"},
                                                         {LogLevel::error, "error"},
                                                         {LogLevel::fault, "fault"}};
  for (const auto& [level, name] : table) {
    SCOPED_TRACE(name);
    EXPECT_EQ(logLevelName(level), name);
    EXPECT_EQ(parseLogLevel(name), level);
  }
  EXPECT_EQ(parseLogLevel("notice"), LogLevel::notice);
  EXPECT_EQ(parseLogLevel("verbose"), std::nullopt);
  EXPECT_EQ(parseLogLevel("INFO"), std::nullopt);
}

TEST_F(LoggerTest, AppLoggerKeepsOneInstancePerCategory) {
  Logger& a = appLogger("audiocapture");
  EXPECT_EQ(&a, &appLogger("audiocapture"));
  EXPECT_NE(&a, &appLogger("asr"));
  EXPECT_EQ(a.subsystem(), "com.murmly.app");
  EXPECT_EQ(a.category(), "audiocapture");

  std::vector<Logger*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own slot, so the vector needs no lock. The category is new here,
    // so the threads may race to create it, and all must get the same logger.
    threads.emplace_back([&seen, i] { seen[i] = &appLogger("loggertest.concurrent"); });
  }
  for (auto& t : threads) t.join();
  for (Logger* p : seen) EXPECT_EQ(p, seen.front());
}

TEST_F(LoggerTest, LevelsBelowTheMinimumReachOnlyCapturingSinks) {
  auto plain = attach<CountingSink>();
  setMinimumLogLevel(LogLevel::info);
  const Logger logger("com.murmly.test", "levels");

  logger.debug("hidden %d", 1);
  logger.info("shown %d", 2);
  EXPECT_EQ(plain->messages(), std::vector<std::string>{"shown 2"});
  EXPECT_FALSE(logger.isEnabled(LogLevel::debug));

  {
    // The capture raises what the logger lets through: isEnabled(debug) turns true while it lives
    // and false again after. The plain sink still goes by the minimum level, so its messages stay
    // the same across this block.
    ScopedLogCapture capture;
    EXPECT_TRUE(logger.isEnabled(LogLevel::debug));
    logger.debug("seen by the capture %{public}s", "only");
    EXPECT_TRUE(capture.contains(LogLevel::debug, "seen by the capture only"));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].subsystem, "com.murmly.test");
    EXPECT_EQ(records[0].category, "levels");
  }
  EXPECT_EQ(plain->messages(), std::vector<std::string>{"shown 2"});
  EXPECT_FALSE(logger.isEnabled(LogLevel::debug));

  // The minimum itself is included: at error, the error and fault lines pass and notice is
  // dropped.
  setMinimumLogLevel(LogLevel::error);
  logger.notice("dropped");
  logger.error("kept");
  logger.fault("kept too");
  EXPECT_EQ(plain->messages(), (std::vector<std::string>{"shown 2", "kept", "kept too"}));
}

TEST_F(LoggerTest, ARemovedSinkReceivesNothingMore) {
  auto sink = attach<CountingSink>();
  const Logger logger("s", "c");
  logger.info("one");
  removeLogSink(sink);
  logger.info("two");
  EXPECT_EQ(sink->messages(), std::vector<std::string>{"one"});
}

TEST_F(LoggerTest, AThrowingSinkDoesNotStopTheLineOrTheCaller) {
  // The exception must stay inside the logger: it may neither reach the caller nor keep the line
  // from the other sink.
  attach<ThrowingSink>();
  ScopedLogCapture capture;
  EXPECT_NO_THROW(appLogger("loggertest").error("still %s", "delivered"));
  EXPECT_TRUE(capture.contains(LogLevel::error, "still delivered"));
}

TEST_F(LoggerTest, CaptureFiltersByCategoryAndFragment) {
  ScopedLogCapture capture;
  appLogger("history").error("Dictation History could not be saved: %{public}s", "disk full");
  appLogger("asr").info("Transcribed %{public}fs", 1.5);
  EXPECT_EQ(capture.messages("history"),
            std::vector<std::string>{"Dictation History could not be saved: disk full"});
  EXPECT_TRUE(capture.containsFragment(LogLevel::info, "Transcribed 1.5"));
  // The text is exactly what was logged, since %f turns 1.5 into 1.500000, but the line has level
  // info, so asking for error must fail.
  EXPECT_FALSE(capture.contains(LogLevel::error, "Transcribed 1.500000s"));
  capture.clear();
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(LoggerTest, SignpostsWriteMatchingDebugIntervals) {
  ScopedLogCapture capture;
  const Logger& logger = appLogger("warmup");
  const SignpostId first = logger.signpostBegin("warmup", "engineStart");
  // begin returns the id that the matching end must be given; nothing else links the two lines.
  logger.signpostEnd("warmup", first);
  SignpostId second;
  {
    // The interval writes its begin line on construction, and its id is read before the move
    // because the block ends before the comparison.
    SignpostInterval interval(appLogger("asr"), "transcribe");
    second = interval.id();
    // Moving hands over the duty to end the interval. Only the first end() writes: the second call
    // and both destructors add nothing, which the exact list for asr below proves.
    SignpostInterval moved(std::move(interval));
    moved.end("done");
    moved.end("ignored");
  }
  EXPECT_NE(first, second);
  const std::string a = std::to_string(first.value);
  const std::string b = std::to_string(second.value);
  EXPECT_EQ(capture.messages("warmup"), (std::vector<std::string>{"signpost begin warmup id=" + a + " engineStart",
                                                                  "signpost end warmup id=" + a}));
  EXPECT_EQ(capture.messages("asr"), (std::vector<std::string>{"signpost begin transcribe id=" + b,
                                                               "signpost end transcribe id=" + b + " done"}));
  for (const auto& r : capture.records()) EXPECT_EQ(r.level, LogLevel::debug);
}

TEST_F(LoggerTest, SignpostIdsAreIssuedEvenWhenNothingListens) {
  // Signposts are debug lines, so at info and without a capture none is delivered. Ids must still
  // advance, or intervals begun before a sink is attached could not be told apart.
  setMinimumLogLevel(LogLevel::info);
  const Logger logger("s", "c");
  const SignpostId a = logger.signpostBegin("x");
  const SignpostId b = logger.signpostBegin("x");
  EXPECT_GT(b.value, a.value);
}

TEST_F(LoggerTest, ConcurrentLinesAllArrive) {
  ScopedLogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Four threads with 100 lines each must give 400 records; a lost update in the logger or the
      // capture would lower the count.
      for (int i = 0; i < 100; ++i) appLogger("loggertest.threads").debug("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.messages("loggertest.threads").size(), 400u);
}

TEST(StandardErrorLogSink, LineHasTimeLevelCategoryAndMessage) {
  using namespace std::chrono;
  // A fixed time makes the milliseconds predictable. The date and hour depend on the local time
  // zone, so below they are checked only for their shape.
  const auto time = system_clock::time_point(seconds(1'766'320'496) + milliseconds(789));
  const struct {
    LogLevel level;
    std::string_view levelText;
  } table[] = {{LogLevel::info, "info  "}, {LogLevel::notice, "default "}, {LogLevel::fault, "fault "}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.levelText);
    const std::string line =
        StandardErrorLogSink::formatLine({time, c.level, "com.murmly.app", "audiocapture", "message — ok"});
    // "YYYY-MM-DD HH:MM:SS.789 " in local time, then the level, category and message.
    ASSERT_GT(line.size(), 24u) << line;
    // The stamp is 10 characters of date, a space, 12 of time and a space, 24 in all. The length
    // assertion before it keeps the view inside the line.
    const std::string_view stamp(line.data(), 24);
    for (std::size_t i = 0; i < stamp.size(); ++i) {
      // '0' stands for any digit here; the other characters must match exactly. The milliseconds
      // sit at positions 20 to 22, after the dot at 19.
      const char expected = i == 4 || i == 7 ? '-' : i == 10 || i == 23 ? ' ' : i == 13 || i == 16 ? ':' : i == 19 ? '.' : '0';
      if (expected == '0') {
        EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << line;
      } else {
        EXPECT_EQ(stamp[i], expected) << line;
      }
    }
    EXPECT_EQ(stamp.substr(20, 3), "789");
    // The level is padded to five characters and followed by a space, so info gets two spaces and
    // fault one; default is longer and is not cut.
    EXPECT_EQ(line.substr(24), std::string(c.levelText) + "[audiocapture] message — ok");
  }
}

}  // namespace
}  // namespace murmly
