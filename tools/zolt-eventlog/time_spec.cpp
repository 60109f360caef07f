// The --since and --until values.
#include "tools/zolt-eventlog/time_spec.h"

#include <ctime>
#include <string>

namespace viewer {

namespace {

// Turns the text of a time option into seconds since 1970, taking the current time from the
// caller. ParseTimeSpec trims spaces and tries the forms in turn: fixed words, "@" seconds, signed
// spans, spans ending in " ago", a clock time, then a date. Spans are plain arithmetic on now,
// while calendar forms go through mktime in the local zone. The digit and clock readers check only
// shape, so FromLocal is what refuses impossible values. Failure at any stage comes back as
// nullopt.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Exactly count digits at text[pos].
bool ReadDigits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  // The length check comes first because the loop indexes text without further bounds checks.
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!IsDigit(text[i])) return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

std::tm LocalTm(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// The local time of the fields, or nullopt when mktime moves any of them (a
// 31st of February, a 25th hour, or a time skipped by a clock change).
std::optional<std::int64_t> FromLocal(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  // mktime normalizes out-of-range fields instead of failing: 31 February 2023 becomes 3 March, so
  // the changed month and day reveal it.
  if (tm.tm_year != year - 1900 || tm.tm_mon != month - 1 || tm.tm_mday != day || tm.tm_hour != hour ||
      tm.tm_min != minute || tm.tm_sec != second) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(t);
}

// "HH:MM" or "HH:MM:SS" filling the whole text.
bool ReadClock(std::string_view text, int& hour, int& minute, int& second) {
  second = 0;
  // Fixing the length at 5 or 8 keeps the index accesses below in range and rules out trailing
  // text. Ranges are not checked here: "25:00" passes and is refused later by FromLocal.
  if (text.size() != 5 && text.size() != 8) return false;
  if (!ReadDigits(text, 0, 2, hour) || text[2] != ':' || !ReadDigits(text, 3, 2, minute)) return false;
  if (text.size() == 8 && (text[5] != ':' || !ReadDigits(text, 6, 2, second))) return false;
  return true;
}

std::optional<std::int64_t> UnitSeconds(std::string_view unit) {
  if (unit == "s" || unit == "sec" || unit == "second" || unit == "seconds") return 1;
  if (unit == "m" || unit == "min" || unit == "minute" || unit == "minutes") return 60;
  if (unit == "h" || unit == "hour" || unit == "hours") return 3600;
  if (unit == "d" || unit == "day" || unit == "days") return 86400;
  // Days and weeks are fixed lengths, so "-1d" across a clock change keeps the 24 hours but shifts
  // the local time of day.
  if (unit == "w" || unit == "week" || unit == "weeks") return 7 * 86400;
  return std::nullopt;
}

// "1h 30min" (no sign) as seconds.
std::optional<std::int64_t> ReadSpan(std::string_view text) {
  std::int64_t total = 0;
  std::size_t i = 0;
  bool any = false;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) break;
    std::int64_t number = 0;
    const std::size_t start = i;
    while (i < text.size() && IsDigit(text[i]) && i - start < 9) number = number * 10 + (text[i++] - '0');
    // Refuses a missing number, and also a tenth digit, since the loop above stops after nine.
    if (i == start || (i < text.size() && IsDigit(text[i]))) return std::nullopt;
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t unitStart = i;
    while (i < text.size() && text[i] >= 'a' && text[i] <= 'z') ++i;
    const auto unit = UnitSeconds(text.substr(unitStart, i - unitStart));
    // A number without a unit ends here too, because the empty word matches no unit.
    if (!unit) return std::nullopt;
    total += number * *unit;
    any = true;
  }
  if (!any) return std::nullopt;
  return total;
}

// Unlike FromLocal, this relies on mktime's normalizing: on 1 March an offset of -1 gives day 0,
// which becomes the last day of February.
std::optional<std::int64_t> Midnight(std::int64_t now, int dayOffset) {
  const std::tm tm = LocalTm(now);
  std::tm day{};
  day.tm_year = tm.tm_year;
  day.tm_mon = tm.tm_mon;
  day.tm_mday = tm.tm_mday + dayOffset;
  day.tm_isdst = -1;
  const std::time_t t = std::mktime(&day);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

}  // namespace

std::optional<std::int64_t> ParseTimeSpec(std::string_view text, std::int64_t now) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  if (text == "now") return now;
  if (text == "today") return Midnight(now, 0);
  if (text == "yesterday") return Midnight(now, -1);
  if (text == "tomorrow") return Midnight(now, 1);
  if (text.front() == '@') {
    std::int64_t value = 0;
    // At most 12 digits may follow the "@", which keeps the value well within 64 bits.
    if (text.size() < 2 || text.size() > 13) return std::nullopt;
    for (char c : text.substr(1)) {
      if (!IsDigit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return value;
  }
  if (text.front() == '-' || text.front() == '+') {
    const auto span = ReadSpan(text.substr(1));
    if (!span) return std::nullopt;
    return text.front() == '-' ? now - *span : now + *span;
  }
  if (text.ends_with(" ago")) {
    const auto span = ReadSpan(text.substr(0, text.size() - 4));
    if (!span) return std::nullopt;
    return now - *span;
  }
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (ReadClock(text, hour, minute, second)) {
    const std::tm tm = LocalTm(now);
    // The tm fields count years from 1900 and months from 0, while FromLocal expects calendar
    // numbers.
    return FromLocal(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, hour, minute, second);
  }
  int year = 0;
  int month = 0;
  int day = 0;
  // The length test must stay first, as it guards the reads of text[4] and text[7].
  if (text.size() < 10 || !ReadDigits(text, 0, 4, year) || text[4] != '-' || !ReadDigits(text, 5, 2, month) ||
      text[7] != '-' || !ReadDigits(text, 8, 2, day)) {
    return std::nullopt;
  }
  if (text.size() == 10) return FromLocal(year, month, day, 0, 0, 0);
  if (text[10] != ' ' && text[10] != 'T') return std::nullopt;
  if (!ReadClock(text.substr(11), hour, minute, second)) return std::nullopt;
  return FromLocal(year, month, day, hour, minute, second);
}

}  // namespace viewer
