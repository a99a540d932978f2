// Memory accounting of a run, and the zero-filled blocks (mapped or allocated) behind its tables.
#include "common/memory_account.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "common/errors.h"

namespace korvex {

namespace {
constexpr size_t hugePage = size_t(1) << 21;
}  // namespace

char* allocateZeroedBlock(size_t bytes, bool hugePages, size_t& mapped) {
  mapped = 0;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (hugePages && bytes >= hugePage) {
    // Over-map by one huge page and trim both ends to land on a boundary.
    const size_t length = (bytes + hugePage - 1) & ~(hugePage - 1);
    void* p = mmap(nullptr, length + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      char* start = static_cast<char*>(p);
      char* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + hugePage - 1) & ~(hugePage - 1));
      if (aligned > start) munmap(start, static_cast<size_t>(aligned - start));
      char* end = aligned + length;
      char* mapEnd = start + length + hugePage;
      if (mapEnd > end) munmap(end, static_cast<size_t>(mapEnd - end));
      madvise(aligned, length, MADV_HUGEPAGE);
      mapped = length;
      return aligned;
    }
  }
#else
  (void)hugePages;
#endif
  char* p = static_cast<char*>(std::calloc(1, bytes));
  if (!p) outOfMemory();
  return p;
}

void releaseBlock(char* block, size_t mapped) {
#if defined(__linux__)
  if (mapped != 0) {
    munmap(block, mapped);
    return;
  }
#endif
  std::free(block);
}

}  // namespace korvex
