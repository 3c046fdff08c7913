// The unit tests' ReportFatalError: the message on stderr as the box would show it, then the
// fatal exit status, so death tests can read both.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/backend.h"
#include "app/program.h"

namespace tolvane {

void ReportFatalError(const ByteText& message) noexcept {
  const ByteText text = FatalErrorText(0, message);
  std::fwrite(text.View().data(), 1, text.View().size(), stderr);
  std::fflush(stderr);
  std::_Exit(kFatalExitCode & 0xFF);
}

}  // namespace tolvane
