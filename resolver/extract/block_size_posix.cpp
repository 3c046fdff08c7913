/*
 * Asks the C library's allocator for a block's usable size, which can exceed what was requested.
 */
#include <malloc.h>

#include "extract/block_size.h"

namespace tolvane::resolver::detail {

std::size_t BlockSize(void* block) noexcept {
  return malloc_usable_size(block);
}

}  // namespace tolvane::resolver::detail
