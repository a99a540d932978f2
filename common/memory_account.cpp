// Memory accounting of a run, and the zero-filled blocks (mapped or allocated) behind its tables.
#include "common/memory_account.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "common/errors.h"

namespace korvex {

namespace {

#if defined(__linux__)
constexpr size_t hugePage = size_t(1) << 21;
// Blocks from this size up are mapped afresh: the system zero-fills each
// page when it is first touched, however much the process has freed before
// (calloc clears reused memory with a pass over all of it).
constexpr size_t mappedFrom = size_t(1) << 18;

size_t pageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

uintptr_t roundUp(uintptr_t x, size_t to) { return (x + to - 1) & ~static_cast<uintptr_t>(to - 1); }

// A mapping of length bytes on a boundary of grain with an inaccessible
// page after it, so that a model reading past its table stops there; null
// when the system refuses.
char* mapBlock(size_t length, size_t grain) {
  const size_t page = pageSize();
  // Over-map by one grain and trim both ends to land on a boundary.
  const size_t slack = grain > page ? grain : 0;
  void* p = mmap(nullptr, length + slack + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  char* start = static_cast<char*>(p);
  char* aligned = reinterpret_cast<char*>(roundUp(reinterpret_cast<uintptr_t>(start), grain));
  if (aligned > start) munmap(start, static_cast<size_t>(aligned - start));
  char* end = aligned + length + page;
  char* mapEnd = start + length + slack + page;
  if (mapEnd > end) munmap(end, static_cast<size_t>(mapEnd - end));
  mprotect(aligned + length, page, PROT_NONE);
  return aligned;
}
#endif

}  // namespace

char* allocateZeroedBlock(size_t bytes, bool hugePages, size_t& mapped) {
  mapped = 0;
#if defined(__linux__)
  if (bytes >= mappedFrom) {
    const size_t page = pageSize();
#if defined(MADV_HUGEPAGE)
    if (hugePages && bytes >= hugePage) {
      const size_t length = roundUp(bytes, hugePage);
      if (char* block = mapBlock(length, hugePage)) {
        madvise(block, length, MADV_HUGEPAGE);
        mapped = length + page;
        return block;
      }
    }
#endif
    const size_t length = roundUp(bytes, page);
    if (char* block = mapBlock(length, page)) {
      mapped = length + page;
      // The block ends (to the 64 bytes the tables align to) at the guard.
      return block + ((length - bytes) & ~static_cast<size_t>(63));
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
    // A block starts within the first page of its mapping.
    munmap(reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(block) & ~static_cast<uintptr_t>(pageSize() - 1)),
           mapped);
    return;
  }
#endif
  std::free(block);
}

}  // namespace korvex
