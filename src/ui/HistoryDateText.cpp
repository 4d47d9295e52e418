/*
 * Turns time points into the local day and into text for the history, with the C library for the
 * calendar and ICU for the wording. Where ICU reports a failure while preparing a formatter, the
 * result is an empty string instead of an exception.
 */
#include "ui/HistoryDateText.h"

#include <time.h>

#include <memory>

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

namespace murmly {
namespace {

// ICU counts milliseconds since the epoch in a double; the cast drops any finer part.
UDate toUDate(std::chrono::system_clock::time_point date) {
  return static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

std::string utf8(const icu::UnicodeString& text) {
  std::string result;
  text.toUTF8String(result);
  return result;
}

}  // namespace

// Goes through calendar fields because a local day can last 23 or 25 hours when clocks change, so
// subtracting whole 24-hour steps could miss midnight.
std::chrono::system_clock::time_point startOfLocalDay(std::chrono::system_clock::time_point date) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  std::tm local{};
  localtime_r(&seconds, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;  // let the zone's rules say whether midnight was in summer time
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

std::string historyDayTitle(std::chrono::system_clock::time_point day) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale = icu::Locale::getDefault();
  std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(locale, status));
  if (U_FAILURE(status)) return {};
  // The skeleton names only the wanted fields; the generator chooses their order and punctuation
  // for the locale.
  const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString("yMMMMd"), status);
  if (U_FAILURE(status)) return {};
  icu::SimpleDateFormat format(pattern, locale, status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeString text;
  format.format(toUDate(day), text);
  // Upper case depends on the locale: Turkish turns i into a dotted capital.
  return utf8(text.toUpper(locale));
}

std::string historyTimeText(std::chrono::system_clock::time_point date) {
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort));
  if (!format) return {};
  icu::UnicodeString text;
  format->format(toUDate(date), text);
  return utf8(text);
}

}  // namespace murmly
