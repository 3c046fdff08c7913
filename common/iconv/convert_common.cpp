// The part of tolvane::Iconv that both backends share: it rests on AppendStrict alone.
#include "convert_iconv.h"

namespace tolvane {

std::optional<std::string> Iconv::Strict(std::string_view bytes) {
  std::string out;
  if (!AppendStrict(bytes, out)) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> ConvertStrict(const char* to, const char* from, std::string_view bytes) {
  Iconv converter(to, from);
  if (!converter.Valid()) {
    return std::nullopt;
  }
  return converter.Strict(bytes);
}

}  // namespace tolvane
