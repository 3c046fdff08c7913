// Running work that may recurse deeply (the HTML parser's clean-up of deeply nested markup).
#pragma once

#include <functional>

namespace tolvane::resolver {

/// Runs `work` on a new thread with a 512 MiB stack (reserved, not committed) and waits for
/// it; an exception `work` throws is thrown here. Falls back to the calling thread when no
/// such thread can be made.
void RunWithLargeStack(const std::function<void()>& work);

}  // namespace tolvane::resolver
