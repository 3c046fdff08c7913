/*
 * Fills the buffer by repeating getrandom until every byte is there, since one call may return
 * fewer than asked or be interrupted by a signal before giving any.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/random_bytes.h"

namespace tolvane::resolver {

void FillRandomBytes(unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace tolvane::resolver
