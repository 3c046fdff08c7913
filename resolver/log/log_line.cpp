#include "log/log_line.h"

#include <ctime>

namespace tolvane::resolver {

std::string LogTime() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char text[32];
  if (gmtime_r(&now, &utc) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
    return "-";
  }
  return text;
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
