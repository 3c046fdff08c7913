// tolvane-cipher: makes and reads the enciphered resolver prefix of the settings.
//
//   tolvane-cipher encipher --key KEY TEXT
//   tolvane-cipher decipher --key KEY CIPHERTEXT
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cipher/cipher.h"
#include "tools/arguments.h"

namespace {

constexpr const char* kUsage =
    "usage: tolvane-cipher encipher --key KEY TEXT\n"
    "       tolvane-cipher decipher --key KEY CIPHERTEXT\n"
    "       tolvane-cipher --help | --version\n";

int Usage(const char* problem) {
  std::fprintf(stderr, "tolvane-cipher: %s\n%s", problem, kUsage);
  return 2;
}

void PrintLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments arrive in the terminal's encoding; the program's texts are GB18030, and a key must
  // give the same bytes here as in the settings, so both are converted the same way.
  const std::vector<tolvane::ByteText> args = tolvane::ProgramArguments(argc, argv);
  if (args.size() == 1) {
    if (args[0] == "--help" || args[0] == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (args[0] == "--version") {
      std::puts("tolvane-cipher " TOLVANE_VERSION);
      return 0;
    }
  }
  if (args.empty()) {
    return Usage("missing command");
  }
  const tolvane::ByteText& command = args[0];
  if (command != "encipher" && command != "decipher") {
    return Usage("unknown command");
  }
  const tolvane::ByteText* key = nullptr;
  const tolvane::ByteText* text = nullptr;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--key" && i + 1 < args.size() && key == nullptr) {
      key = &args[++i];
    } else if (text == nullptr && args[i] != "--key") {
      text = &args[i];
    } else {
      return Usage("unexpected argument");
    }
  }
  if (key == nullptr) {
    return Usage("--key KEY is required");
  }
  if (text == nullptr) {
    return Usage("missing text");
  }
  if (command == "encipher") {
    PrintLine(std::string(tolvane::EncipherToHexText(*text, *key).View()));
  } else {
    PrintLine(tolvane::TerminalForm(tolvane::DecipherHexText(*text, *key)));
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
