// The command line as byte text in the program's code page.
#pragma once

#include <string>
#include <vector>

#include "runtime/byte_text.h"

namespace tolvane {

/// The arguments after the program name, each converted to GB18030 from the platform's own
/// form (UTF-8 on POSIX, UTF-16 on Windows). An argument that does not convert is kept as it is.
std::vector<ByteText> ProgramArguments(int argc, char** argv);

/// `text` in the form the terminal shows (UTF-8 on POSIX), or its bytes as they are when they
/// are not valid GB18030.
std::string TerminalForm(const ByteText& text);

}  // namespace tolvane
