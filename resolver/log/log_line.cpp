#include "log/log_line.h"

#include <chrono>
#include <ctime>

namespace tolvane::resolver {

std::tm UtcCalendar(std::time_t seconds) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  const sys_days day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss<std::chrono::seconds> time(at - day);
  std::tm calendar{};
  calendar.tm_year = static_cast<int>(date.year()) - 1900;
  calendar.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  calendar.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  calendar.tm_hour = static_cast<int>(time.hours().count());
  calendar.tm_min = static_cast<int>(time.minutes().count());
  calendar.tm_sec = static_cast<int>(time.seconds().count());
  calendar.tm_wday = static_cast<int>(weekday(day).c_encoding());
  calendar.tm_yday = static_cast<int>((day - sys_days(date.year() / January / 1)).count());
  return calendar;
}

std::string LogTime() {
  const std::time_t now = std::time(nullptr);
  const std::tm utc = UtcCalendar(now);
  char text[32];
  if (now == static_cast<std::time_t>(-1) ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
    return "-";
  }
  return text;
}

void AppendQuoted(std::string& line, std::string_view text) {
  const bool cut = text.size() > kMaxQuotedText;
  for (const char c : text.substr(0, kMaxQuotedText)) {
    const auto byte = static_cast<unsigned char>(c);
    line += byte < 0x20 || byte == 0x7f ? '?' : c;
  }
  if (cut) {
    line += "...";
  }
}

void LogLine(std::FILE* stream, std::string_view text) {
  std::string line = LogTime();
  line += " tolvane-resolver: ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace tolvane::resolver
