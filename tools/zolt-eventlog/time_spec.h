// The time values of --since and --until, read as journalctl reads them, in
// the local time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace viewer {

// Seconds since 1970-01-01 UTC for:
//   "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DD HH:MM", "YYYY-MM-DD" (midnight), also
//   with "T" between date and time; "HH:MM[:SS]" (today);
//   "now", "today", "yesterday", "tomorrow" (the latter three at midnight);
//   "@SECONDS" (since 1970, UTC);
//   a relative time to now: "-1h", "+30min", "-1h 30min", "2d ago", with the
//   units s/sec/second(s), m/min/minute(s), h/hour(s), d/day(s), w/week(s).
// nullopt for anything else, and for dates and times that do not exist.
std::optional<std::int64_t> ParseTimeSpec(std::string_view text, std::int64_t now);

}  // namespace viewer
