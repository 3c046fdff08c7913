/*
 * Fills the buffer from the system's preferred generator, in pieces because BCryptGenRandom takes
 * a ULONG length, which is narrower than a 64-bit size_t.
 */
#include <windows.h>
// After windows.h, which bcrypt.h needs.
#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/random_bytes.h"

namespace tolvane::resolver {

void FillRandomBytes(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ULONG chunk =
        static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
    // The flag requires a null algorithm handle. A negative NTSTATUS means failure.
    const NTSTATUS status = BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      throw std::runtime_error("BCryptGenRandom failed: NTSTATUS " + std::to_string(status));
    }
    out += chunk;
    size -= chunk;
  }
}

}  // namespace tolvane::resolver
