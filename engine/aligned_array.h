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

// Zero-filled table, optionally aligned to Align bytes (0, 16 or 64), counted
// in memoryInUse. Allocation is calloc, so pages of large tables are not
// touched until a model uses them.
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
    raw_ = static_cast<char*>(std::calloc(1, static_cast<size_t>(bytes)));
    if (!raw_) fatalError("Out of memory");
    data_ = align(raw_);
  }

  void resize(int m) {
    if (m <= reserved_) {
      count_ = m;
      return;
    }
    long long bytes = blockBytes(m);
    accountMemory(bytes);
    char* raw = static_cast<char*>(std::calloc(1, static_cast<size_t>(bytes)));
    if (!raw) fatalError("Out of memory");
    T* data = align(raw);
    int keep = count_ < m ? count_ : m;
    if (keep > 0) std::memcpy(data, data_, static_cast<size_t>(keep) * sizeof(T));
    if (raw_) {
      accountMemory(-blockBytes(reserved_));
      std::free(raw_);
    }
    raw_ = raw;
    data_ = data;
    count_ = reserved_ = m;
  }

  void release() {
    if (raw_) {
      accountMemory(-blockBytes(reserved_));
      std::free(raw_);
    }
    raw_ = nullptr;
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
  static T* align(char* raw) {
    if (Align == 0) return reinterpret_cast<T*>(raw);
    uintptr_t p = reinterpret_cast<uintptr_t>(raw);
    p = (p & ~static_cast<uintptr_t>(Align - 1)) + Align;
    return reinterpret_cast<T*>(p);
  }

  int count_ = 0;
  int reserved_ = 0;
  char* raw_ = nullptr;
  T* data_ = nullptr;
};
