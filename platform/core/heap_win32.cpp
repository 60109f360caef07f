// Freed memory is zeroed on Windows before it goes back to the heap.
//
// The settings parser keeps its own copies of what it reads (read-ahead,
// tokens) and frees them unzeroed; server.yml holds the password. Elsewhere
// such blocks are overwritten by parsing a neutralised copy of the text into
// the same sizes, which glibc hands back in place; the Windows heap need not,
// so there every block is cleared as it is released.
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "platform/core/types.h"

namespace {

void Release(void* block) noexcept {
  if (block == nullptr) return;
  SecureZeroMemory(block, _msize(block));
  std::free(block);
}

}  // namespace

void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }
