#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/fatal.h"

// Process-wide memory accounting; the peak is what a run reports.
extern int memoryInUse;
extern int memoryPeak;
void accountMemory(long long delta);

// Zeroed block for an AlignedArray. While useHugePages is set, large blocks
// are mapped on huge-page boundaries and marked for transparent huge pages:
// the big hash tables are read at random, and with small pages nearly every
// read also misses the TLB. A huge page is zeroed whole on first touch, so
// the driver sets it only for inputs large enough to touch most pages.
// mapped is set to the length to unmap, or 0 when the block came from calloc.
extern bool useHugePages;
char* allocateZeroedBlock(size_t bytes, size_t& mapped);
void releaseBlock(char* block, size_t mapped);

// Zero-filled table, optionally aligned to Align bytes (0, 16 or 64), counted
// in memoryInUse. Pages of large tables are not touched until a model uses
// them.
template <typename T, int Align = 0>
class AlignedArray {
 public:
  AlignedArray() = default;
  explicit AlignedArray(int n) { create(n); }
  ~AlignedArray() { release(); }
  AlignedArray(const AlignedArray&) = delete;
  AlignedArray& operator=(const AlignedArray&) = delete;

  void create(int n) {
    release();
    count_ = reserved_ = n;
    if (n <= 0) return;
    long long bytes = blockBytes(n);
    accountMemory(bytes);
    raw_ = allocateZeroedBlock(static_cast<size_t>(bytes), mapped_);
    data_ = align(raw_, mapped_);
  }

  void resize(int m) {
    if (m <= reserved_) {
      count_ = m;
      return;
    }
    long long bytes = blockBytes(m);
    accountMemory(bytes);
    size_t mapped = 0;
    char* raw = allocateZeroedBlock(static_cast<size_t>(bytes), mapped);
    T* data = align(raw, mapped);
    int keep = count_ < m ? count_ : m;
    if (keep > 0) std::memcpy(data, data_, static_cast<size_t>(keep) * sizeof(T));
    if (raw_) {
      accountMemory(-blockBytes(reserved_));
      releaseBlock(raw_, mapped_);
    }
    raw_ = raw;
    mapped_ = mapped;
    data_ = data;
    count_ = reserved_ = m;
  }

  void release() {
    if (raw_) {
      accountMemory(-blockBytes(reserved_));
      releaseBlock(raw_, mapped_);
    }
    raw_ = nullptr;
    mapped_ = 0;
    data_ = nullptr;
    count_ = reserved_ = 0;
  }

  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  int size() const { return count_; }
  T* data() { return data_; }
  const T* data() const { return data_; }

 private:
  static long long blockBytes(int n) { return static_cast<long long>(n) * sizeof(T) + Align; }
  // A mapped block starts on a page boundary, aligned enough already.
  static T* align(char* raw, size_t mapped) {
    if (Align == 0 || mapped != 0) return reinterpret_cast<T*>(raw);
    uintptr_t p = reinterpret_cast<uintptr_t>(raw);
    p = (p & ~static_cast<uintptr_t>(Align - 1)) + Align;
    return reinterpret_cast<T*>(p);
  }

  int count_ = 0;
  int reserved_ = 0;
  char* raw_ = nullptr;
  size_t mapped_ = 0;
  T* data_ = nullptr;
};
