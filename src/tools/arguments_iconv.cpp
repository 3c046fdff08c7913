#include <iconv.h>

#include <optional>
#include <string>

#include "tools/arguments.h"

namespace tolvane {
namespace {

// Converts the whole of `bytes`, or gives nothing when any of it does not convert.
std::optional<std::string> Convert(const char* to, const char* from, std::string_view bytes) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return std::nullopt;
  }
  std::string in(bytes);
  // Neither direction more than doubles the length.
  std::string out(in.size() * 2 + 4, '\0');
  char* inPtr = in.data();
  std::size_t inLeft = in.size();
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  const std::size_t done = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  if (done == static_cast<std::size_t>(-1)) {
    return std::nullopt;
  }
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace

std::vector<ByteText> ProgramArguments(int argc, char** argv) {
  std::vector<ByteText> args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    // Not UTF-8: the bytes are taken as they are.
    args.emplace_back(Convert("GB18030", "UTF-8", arg).value_or(std::string(arg)));
  }
  return args;
}

std::string TerminalForm(const ByteText& text) {
  return Convert("UTF-8", "GB18030", text.View()).value_or(std::string(text.View()));
}

}  // namespace tolvane
