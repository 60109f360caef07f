// The memory of one SSH session: every block the library allocates for it
// comes from here, is zeroed when it is freed (the library keeps keys, the
// password and decrypted data in them and frees them as they are), and what
// the library never frees is freed with the session. libssh2 1.11.1 loses
// the two MAC key buffers of a session that agreed on AES-GCM (48 bytes
// each): without this a poll of such a controller would leak them every time.
#pragma once

#include <libssh2.h>

#include <cstddef>

namespace ssh {

class CSessionHeap {
 public:
  CSessionHeap() = default;
  ~CSessionHeap() { Release(); }
  CSessionHeap(const CSessionHeap&) = delete;
  CSessionHeap& operator=(const CSessionHeap&) = delete;

  void* Allocate(std::size_t size);
  // As realloc: null keeps the old block.
  void* Reallocate(void* block, std::size_t size);
  void Free(void* block);
  // Frees (zeroed) every block still held: for when the session is gone.
  void Release();
  std::size_t Blocks() const { return blocks_; }

 private:
  struct alignas(std::max_align_t) Header {
    Header* prev;
    Header* next;
    std::size_t size;
  };
  Header* head_ = nullptr;
  std::size_t blocks_ = 0;
};

// The session's allocation functions; the session's abstract is a CReadGuard
// whose heap is set (ssh/read_guard.h).
LIBSSH2_ALLOC_FUNC(SessionAllocate);
LIBSSH2_REALLOC_FUNC(SessionReallocate);
LIBSSH2_FREE_FUNC(SessionFree);

}  // namespace ssh
