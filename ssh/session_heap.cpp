/*
 * Puts a Header in front of every block and links the headers into a list, so that Free can step
 * back from the caller's pointer to unlink a block and Release can free from the head until none
 * is left. Nothing locks the list, so calls on one heap must not overlap.
 */
#include "ssh/session_heap.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/keys/crypto.h"
#include "ssh/read_guard.h"

namespace ssh {

void* CSessionHeap::Allocate(std::size_t size) {
  // Without this check the sum below could wrap round and malloc return a block shorter than the
  // caller expects.
  if (size > static_cast<std::size_t>(-1) - sizeof(Header)) return nullptr;
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (h == nullptr) return nullptr;
  h->prev = nullptr;
  h->next = head_;
  h->size = size;
  if (head_ != nullptr) head_->prev = h;
  head_ = h;
  ++blocks_;
  return h + 1;
}

void* CSessionHeap::Reallocate(void* block, std::size_t size) {
  if (block == nullptr) return Allocate(size);
  // A new block and a copy, so that the old one is zeroed, not left behind
  // by a realloc that moves it.
  void* bigger = Allocate(size);
  if (bigger == nullptr) return nullptr;
  const Header* old = static_cast<Header*>(block) - 1;
  // The smaller size bounds the copy: growing 16 bytes to 64 copies 16, shrinking 64 to 16 also
  // copies 16.
  std::memcpy(bigger, block, old->size < size ? old->size : size);
  Free(block);
  return bigger;
}

void CSessionHeap::Free(void* block) {
  if (block == nullptr) return;
  Header* h = static_cast<Header*>(block) - 1;
  if (h->prev != nullptr) h->prev->next = h->next;
  if (h->next != nullptr) h->next->prev = h->prev;
  // Release's loop relies on this step to move on to the next block.
  if (head_ == h) head_ = h->next;
  --blocks_;
  // Must come before free; a plain memset here could be optimized away as a dead store.
  SecureZeroMemory(block, h->size);
  std::free(h);
}

void CSessionHeap::Release() {
  while (head_ != nullptr) Free(head_ + 1);
}

namespace {
// libssh2 passes the address of the session's abstract pointer, hence the extra dereference.
CSessionHeap& HeapOf(void** abstract) { return *static_cast<CReadGuard*>(*abstract)->heap; }
}  // namespace

LIBSSH2_ALLOC_FUNC(SessionAllocate) { return HeapOf(abstract).Allocate(count); }
LIBSSH2_REALLOC_FUNC(SessionReallocate) { return HeapOf(abstract).Reallocate(ptr, count); }
LIBSSH2_FREE_FUNC(SessionFree) { HeapOf(abstract).Free(ptr); }

}  // namespace ssh
