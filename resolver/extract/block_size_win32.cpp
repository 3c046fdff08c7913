/*
 * Asks the Microsoft C runtime for the size of a block still allocated on its heap.
 */
#include <malloc.h>

#include "extract/block_size.h"

namespace tolvane::resolver::detail {

std::size_t BlockSize(void* block) noexcept {
  return _msize(block);
}

}  // namespace tolvane::resolver::detail
