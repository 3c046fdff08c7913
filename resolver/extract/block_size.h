// The size the C library's heap gave a block, for the parser's memory count: one backend per
// system (block_size_posix.cpp: malloc_usable_size; block_size_win32.cpp: _msize).
#pragma once

#include <cstddef>

namespace tolvane::resolver::detail {

/// The usable size of `block`, which std::malloc returned and which is not freed yet.
std::size_t BlockSize(void* block) noexcept;

}  // namespace tolvane::resolver::detail
