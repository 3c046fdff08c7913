#include "runtime/request_target.h"

#include <string>

namespace tolvane {

ByteText CutFragment(const ByteText& object) {
  const std::string_view bytes = object.View();
  return ByteText(bytes.substr(0, bytes.find('#')));
}

ByteText EncodeRequestTarget(const ByteText& object) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kUnsafe = " \"<>\\^`{|}";
  std::string out;
  out.reserve(object.Size());
  for (const char ch : object.View()) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte >= 0x7F || kUnsafe.find(ch) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
  return ByteText(out);
}

}  // namespace tolvane
