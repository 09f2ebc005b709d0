// Values in the forms people read: ages, durations, local times, and text
// that cannot break a line of a table.
#pragma once

#include <cstdint>
#include <string>

// "12s ago", "3m ago", "2h ago", "4d ago" from `then` to `now` (seconds
// since the epoch); "never" for 0; "just now" for a time ahead of now.
std::string age_text(int64_t then, int64_t now);
// "1d 2h 3m" (the larger units only when not 0), "45s" under a minute.
std::string duration_text(int64_t seconds);
// The local date and time "2024-05-01 14:03:22"; "never" for 0.
std::string local_time_text(int64_t then);
// Text with control characters and backslashes written as escapes (\n, \t,
// \\, \xNN), so that a name from the network stays on its line.
std::string printable(const std::string& s);
// The width on a terminal: UTF-8 code points.
std::size_t display_width(const std::string& s);
