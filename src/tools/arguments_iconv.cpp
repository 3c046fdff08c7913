#include <string>

#include "convert_iconv.h"
#include "tools/arguments.h"

namespace tolvane {

std::vector<ByteText> ProgramArguments(int argc, char** argv) {
  std::vector<ByteText> args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    // Not UTF-8: the bytes are taken as they are.
    args.emplace_back(ConvertStrict("GB18030", "UTF-8", arg).value_or(std::string(arg)));
  }
  return args;
}

std::string TerminalForm(const ByteText& text) {
  return ConvertStrict("UTF-8", "GB18030", text.View()).value_or(std::string(text.View()));
}

}  // namespace tolvane
