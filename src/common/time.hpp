// Moments, calendar days and their text forms.
//
// A Time is an instant with millisecond precision (what the database keeps).
// The database and the log speak local time of the process (the TZ setting);
// the conversions between instants and local calendar time live here and
// nowhere else. A calendar day (Date) carries no zone at all, so a date of
// birth can never drift to a neighbouring day.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

using Time = std::chrono::sys_time<std::chrono::milliseconds>;
using Date = std::chrono::year_month_day;

// The zero moment, January 1 of year 1 UTC: the value of a time never set.
inline constexpr Time kZeroTime{
    std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1}};
inline constexpr Date kZeroDate{std::chrono::year{1} / std::chrono::January / 1};

struct NullTime {
  Time time = kZeroTime;
  bool valid = false;
};

// Local wall-clock fields of a moment.
struct LocalTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
  long utc_offset_seconds = 0;
};

Time Now();
LocalTime ToLocal(Time t);
// The instant at which local wall-clock time shows these fields.
Time FromLocal(int year, int month, int day, int hour, int minute, int second, int millisecond);

// "YYYY-MM-DD<separator>HH:MM:SS" in local time, then the fraction of the
// second only when it is not zero, trailing zeros dropped.
std::string LocalDateTimeText(Time t, char separator);

// RFC 3339 with the local offset ("Z" when it is zero) and the fraction only
// when it is not zero, trailing zeros dropped. The zero time is
// "0001-01-01T00:00:00Z".
std::string Rfc3339(Time t);
// Midnight local time of the day, in the same form.
std::string Rfc3339(Date d);
// RFC 3339 in UTC with milliseconds: "2026-12-17T21:50:00.123Z".
std::string Rfc3339Utc(Time t);
// Parses an RFC 3339 date-time (as a JSON time member must hold).
std::optional<Time> ParseRfc3339(std::string_view text);

// "YYYY-MM-DD".
std::string DateText(Date d);
// Strict "YYYY-MM-DD": four-digit year, two-digit month and a day that exists.
std::optional<Date> ParseDate(std::string_view text);

// "YYYY/MM/DD HH:MM:SS" in local time, as the log and trace lines begin.
std::string LogStamp(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

}  // namespace common
