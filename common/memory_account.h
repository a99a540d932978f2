// Memory accounting of a run, and the zero-filled blocks (mapped or allocated) behind its tables.
#pragma once
#include <cstddef>

namespace korvex {

// What one session's tables take; the peak is what a run reports.
struct MemoryAccount {
  long long inUse = 0;
  long long peak = 0;
  // Large blocks are mapped on huge-page boundaries and marked for
  // transparent huge pages: the big hash tables are read at random, and with
  // small pages nearly every read also misses the TLB. A huge page is zeroed
  // whole on first touch, so the driver sets it only for inputs large enough
  // to touch most pages.
  bool useHugePages = false;

  void add(long long delta) {
    inUse += delta;
    if (inUse > peak) peak = inUse;
  }
};

// Zeroed block of at least bytes; mapped is set to the length to unmap, or 0
// when the block came from calloc. A large block is a fresh mapping, whose
// pages cost nothing until touched, with an inaccessible page after it.
// Raises "Out of memory" on failure.
char* allocateZeroedBlock(size_t bytes, bool hugePages, size_t& mapped);
void releaseBlock(char* block, size_t mapped);

}  // namespace korvex
