// The operator's lines on stderr (and the start line on stdout): each begins with the time in
// UTC, so that a log kept anywhere (a file, a pipe, the journal) says when.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace tolvane::resolver {

/// The UTC calendar date and time of `seconds` since the epoch, as strftime reads them (the week
/// day and the day of the year included; no daylight saving). Computed from the standard
/// library's calendar, so the same on every system and with no time zone behind it.
std::tm UtcCalendar(std::time_t seconds);

/// "2026-05-01T12:00:00Z": now, UTC, to the second; "-" when the clock cannot be read.
std::string LogTime();

/// Writes "TIME tolvane-resolver: TEXT\n" to `stream` in one write, so that lines of several
/// threads never interleave.
void LogLine(std::FILE* stream, std::string_view text);

/// The longest text a line quotes from elsewhere (an exception's what(), a system's message).
inline constexpr std::size_t kMaxQuotedText = 512;

/// Appends `text` as a line may quote it: cut to kMaxQuotedText bytes (then "..."), its
/// control bytes written as '?', so that the line stays one line whatever the text says.
void AppendQuoted(std::string& line, std::string_view text);

/// LogLine on stderr.
inline void LogLine(std::string_view text) {
  LogLine(stderr, text);
}

}  // namespace tolvane::resolver
