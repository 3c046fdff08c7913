#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "log/log_line.h"

namespace tolvane::resolver {
namespace {

std::string Formatted(std::time_t seconds, const char* format) {
  const std::tm calendar = UtcCalendar(seconds);
  char text[64];
  const std::size_t size = std::strftime(text, sizeof text, format, &calendar);
  return std::string(text, size);
}

// The calendar behind the log's time stamps and the Date header, on the days that catch a
// wrong month, leap year or week day.
TEST(UtcCalendar, GivesTheDateTimeAndWeekDayOfEachSecond) {
  struct Row {
    std::time_t seconds;
    const char* http;
    int dayOfYear;
  };
  for (const Row& row : {
           Row{0, "Thu, 01 Jan 1970 00:00:00 GMT", 0},
           Row{-1, "Wed, 31 Dec 1969 23:59:59 GMT", 364},
           Row{951782400, "Tue, 29 Feb 2000 00:00:00 GMT", 59},   // a leap day of a 400th year
           Row{4107542399, "Sun, 28 Feb 2100 23:59:59 GMT", 58},  // 2100 is no leap year
           Row{4107542400, "Mon, 01 Mar 2100 00:00:00 GMT", 59},
           Row{1767225599, "Wed, 31 Dec 2025 23:59:59 GMT", 364},
           Row{1798761599, "Thu, 31 Dec 2026 23:59:59 GMT", 364},
           Row{1709208000, "Thu, 29 Feb 2024 12:00:00 GMT", 59},
       }) {
    SCOPED_TRACE(row.seconds);
    EXPECT_EQ(Formatted(row.seconds, "%a, %d %b %Y %H:%M:%S GMT"), row.http);
    EXPECT_EQ(UtcCalendar(row.seconds).tm_yday, row.dayOfYear);
  }
  EXPECT_EQ(Formatted(1767225599, "%Y-%m-%dT%H:%M:%SZ"), "2025-12-31T23:59:59Z");
}

}  // namespace
}  // namespace tolvane::resolver
