// Names for the resolver's own threads, as the operator sees them in top, ps and a debugger.
#pragma once

#include <string_view>

namespace tolvane::resolver {

/// Names the calling thread `name`; Linux keeps its first 15 bytes. A name the system refuses
/// leaves the thread unnamed: a name is a help, never a reason to fail.
void SetCurrentThreadName(std::string_view name);

}  // namespace tolvane::resolver
