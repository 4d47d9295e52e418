/*
 * Formats a log record as one line of text and sends it straight to the standard error descriptor,
 * bypassing stdio and its buffer. The whole line, newline included, is built before the first
 * system call, so the loop in write() goes round again only after a short or interrupted write.
 */
#include "support/StandardErrorLogSink.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace murmly {

std::string StandardErrorLogSink::formatLine(const LogRecord& record) {
  using namespace std::chrono;
  const auto sinceEpoch = record.time.time_since_epoch();
  const auto wholeSeconds = duration_cast<seconds>(sinceEpoch);
  auto millis = duration_cast<milliseconds>(sinceEpoch - wholeSeconds).count();
  auto secondsValue = static_cast<std::time_t>(wholeSeconds.count());
  // The cast to seconds truncates towards zero: 250 ms before the epoch gives 0 s and -250 ms,
  // which becomes -1 s and 750 ms.
  if (millis < 0) {  // before 1970: keep the fraction positive
    millis += 1000;
    secondsValue -= 1;
  }
  std::tm local{};
  localtime_r(&secondsValue, &local);
  char stamp[40];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line(stamp, n);
  const char fraction[] = {'.', static_cast<char>('0' + millis / 100),
                           static_cast<char>('0' + millis / 10 % 10),
                           static_cast<char>('0' + millis % 10)};
  line.append(fraction, sizeof fraction);
  line += ' ';
  const auto level = logLevelName(record.level);
  line += level;
  // The guard matters because the subtraction is unsigned and would wrap for names longer than
  // five characters.
  if (level.size() < 5) line.append(5 - level.size(), ' ');
  line += " [";
  line += record.category;
  line += "] ";
  line += record.message;
  return line;
}

void StandardErrorLogSink::write(const LogRecord& record) {
  std::string line = formatLine(record);
  line += '\n';
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    // Interrupted before any byte went out, so the same range is tried again.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere to report a failing standard error
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace murmly
