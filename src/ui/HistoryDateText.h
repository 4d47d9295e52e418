#pragma once

#include <chrono>
#include <string>

namespace murmly {

// The dates the history window shows, in the user's locale (ICU's default locale, taken from
// the environment) and local time zone.
//
// The first instant of the local calendar day that holds `date`.
std::chrono::system_clock::time_point startOfLocalDay(std::chrono::system_clock::time_point date);
// A day's header: full month name, day and year in the locale's order, in upper case
// ("DECEMBER 20, 2026" in US English).
std::string historyDayTitle(std::chrono::system_clock::time_point day);
// The time of day in the locale's short style, without the date ("3:42 PM" in US English; ICU
// puts a narrow no-break space before the day period).
std::string historyTimeText(std::chrono::system_clock::time_point date);

}  // namespace murmly
