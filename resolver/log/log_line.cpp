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
