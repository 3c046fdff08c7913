// Unpredictable bytes from the operating system, for secrets such as a proxy's password.
#pragma once

#include <cstddef>

namespace tolvane::resolver {

/// Fills `size` bytes at `out` from the system's random source. Throws std::runtime_error with
/// the system's reason when it cannot: a secret is never made up of anything weaker.
void FillRandomBytes(unsigned char* out, std::size_t size);

}  // namespace tolvane::resolver
