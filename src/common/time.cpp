/*
 * Converts between instants, local calendar fields and their text forms. Rfc3339 and
 * LocalDateTimeText go through ToLocal, which asks the C library for the process's zone, and
 * FromLocal inverts ToLocal by trying the offset it reports. The parsers check shape, then digits,
 * then ranges, and answer nullopt at the first failure. Rfc3339Utc stands apart: it uses calendar
 * arithmetic and does not consult the zone.
 */
#include "common/time.hpp"

#include <fmt/format.h>

#include <ctime>

namespace common {
namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // An empty view has no bad character to find, so it is refused here; otherwise ToInt would read
  // it as 0.
  return !s.empty();
}

// Callers check with IsDigits first and pass two or four characters, so neither a stray character
// nor an overflow can arise.
int ToInt(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::string OffsetText(long offset_seconds) {
  if (offset_seconds == 0) return "Z";
  char sign = offset_seconds < 0 ? '-' : '+';
  long a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  // The sign is written once and the rest uses the absolute value: -12600 gives a = 12600, 3 hours
  // and 210 % 60 = 30 minutes, so "-03:30".
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

}  // namespace

Time Now() { return floor<milliseconds>(std::chrono::system_clock::now()); }

LocalTime ToLocal(Time t) {
  // Rounding down keeps the millisecond field within 0 to 999 before 1970 too: -1 ms becomes
  // second -1 plus 999 ms, where truncation would give second 0 and -1 ms.
  auto secs = floor<seconds>(t);
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.millisecond = static_cast<int>((t - secs).count());
  lt.utc_offset_seconds = tm.tm_gmtoff;
  return lt;
}

Time FromLocal(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  // The wall-clock fields read as if they were UTC, then moved by the local
  // offset in force at that instant (asked again once, for the hours around
  // a daylight-saving change). Unlike mktime, this never re-reads the zone
  // files, which matters on every row read.
  std::chrono::year_month_day ymd{std::chrono::year{year},
                                  std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  Time as_utc = Time{sys_days{ymd}} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                seconds{second} + milliseconds{millisecond};
  // Example for a zone moving from +01:00 to +02:00 at 01:00 UTC: 01:30 local that day, read as
  // UTC, is past the change and gives 7200. The guess, 23:30 UTC the day before, gives 3600. They
  // differ, so the result is 01:30 minus one hour, 00:30 UTC.
  long offset = ToLocal(as_utc).utc_offset_seconds;
  Time guess = as_utc - seconds{offset};
  long corrected = ToLocal(guess).utc_offset_seconds;
  return corrected == offset ? guess : as_utc - seconds{corrected};
}

std::string LocalDateTimeText(Time t, char separator) {
  LocalTime lt = ToLocal(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", lt.year, lt.month, lt.day,
                                separator, lt.hour, lt.minute, lt.second);
  if (lt.millisecond != 0) {
    // 120 ms is written ".120" and trimmed to ".12". The value is not zero here, so the trimming
    // stops at a digit before it can reach the dot.
    std::string frac = fmt::format(".{:03}", lt.millisecond);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out;
}

std::string Rfc3339(Time t) {
  // The unset value has a fixed text; formatting it as local time would make the text depend on
  // the zone.
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  return LocalDateTimeText(t, 'T') + OffsetText(ToLocal(t).utc_offset_seconds);
}

std::string Rfc3339(Date d) {
  if (d == kZeroDate) return "0001-01-01T00:00:00Z";
  Time midnight = FromLocal(static_cast<int>(d.year()), static_cast<int>(unsigned(d.month())),
                            static_cast<int>(unsigned(d.day())), 0, 0, 0, 0);
  return Rfc3339(midnight);
}

std::optional<Time> ParseRfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto date = ParseDate(s.substr(0, 10));
  if (!date) return std::nullopt;
  std::string_view hh = s.substr(11, 2), mm = s.substr(14, 2), ss = s.substr(17, 2);
  if (!IsDigits(hh) || !IsDigits(mm) || !IsDigits(ss)) return std::nullopt;
  int h = ToInt(hh), m = ToInt(mm), sec = ToInt(ss);
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  // Index 19 is the first character after the seconds. The size test above guarantees that it
  // exists.
  size_t i = 19;
  milliseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    int ms = 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the third are consumed but dropped, and short fractions are padded below: ".5"
      // gives 5, then 50, then 500 ms, while ".1239" gives 123 ms.
      if (digits < 3) ms = ms * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (i == start) return std::nullopt;
    for (; digits < 3; ++digits) ms *= 10;
    frac = milliseconds{ms};
  }
  long offset = 0;
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
             IsDigits(zone.substr(1, 2)) && IsDigits(zone.substr(4, 2))) {
    int oh = ToInt(zone.substr(1, 2)), om = ToInt(zone.substr(4, 2));
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // The offset is subtracted to reach UTC: 21:50:00+01:00 has offset 3600 and becomes 20:50:00
  // UTC.
  Time t = Time{sys_days{*date}} + std::chrono::hours{h} + std::chrono::minutes{m} + seconds{sec} +
           frac - seconds{offset};
  return t;
}

std::string DateText(Date d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), unsigned(d.month()),
                     unsigned(d.day()));
}

std::optional<Date> ParseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  std::string_view y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  if (!IsDigits(y) || !IsDigits(m) || !IsDigits(d)) return std::nullopt;
  Date date{std::chrono::year{ToInt(y)}, std::chrono::month{static_cast<unsigned>(ToInt(m))},
            std::chrono::day{static_cast<unsigned>(ToInt(d))}};
  // The digit checks let through days that do not exist, such as 2025-02-30; the calendar test
  // refuses them.
  if (!date.ok()) return std::nullopt;
  return date;
}

std::string LogStamp(std::chrono::system_clock::time_point when) {
  std::time_t tt = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace common

namespace common {

std::string Rfc3339Utc(Time t) {
  using namespace std::chrono;
  // Rounding down to the day keeps the time of day non-negative for instants before 1970.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> hms{t - day};
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return out;
}

}  // namespace common
