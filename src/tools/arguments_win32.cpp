#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <memory>
#include <string>

#include "platform/win32/text_win32.h"
#include "tools/arguments.h"

namespace tolvane {

std::vector<ByteText> ProgramArguments(int argc, char** argv) {
  // argv holds the arguments in the ANSI code page, which loses whatever it cannot carry; the
  // wide command line has them all.
  int count = 0;
  const std::unique_ptr<LPWSTR, decltype(&LocalFree)> wide(
      CommandLineToArgvW(GetCommandLineW(), &count), &LocalFree);
  std::vector<ByteText> args;
  if (!wide) {
    for (int i = 1; i < argc; ++i) {
      args.emplace_back(argv[i]);
    }
    return args;
  }
  for (int i = 1; i < count; ++i) {
    args.emplace_back(win32::ToGb18030(wide.get()[i]));
  }
  return args;
}

std::string TerminalForm(const ByteText& text) {
  const std::wstring wide = win32::FromGb18030(text.View());
  if (win32::HasByteEscapes(wide)) {
    return std::string(text.View());
  }
  // A console shows its output code page; a pipe or file gets UTF-8, as on Linux.
  DWORD mode = 0;
  const bool console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
  return win32::ToCodePage(wide, console ? GetConsoleOutputCP() : CP_UTF8);
}

}  // namespace tolvane
