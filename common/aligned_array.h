// Zero-filled, aligned tables counted in a memory account: the storage of every model table.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/assert.h"
#include "common/memory_account.h"

namespace korvex {

// Zero-filled table, optionally aligned to Align bytes (0, 16 or 64), counted
// in the account it was created with. Pages of large tables are not touched
// until a model uses them.
template <typename T, int Align = 0>
class AlignedArray {
 public:
  AlignedArray() = default;
  AlignedArray(MemoryAccount& account, int n) { create(account, n); }
  ~AlignedArray() { release(); }
  AlignedArray(const AlignedArray&) = delete;
  AlignedArray& operator=(const AlignedArray&) = delete;

  void create(MemoryAccount& account, int n) {
    release();
    account_ = &account;
    count_ = reserved_ = n;
    if (n <= 0) return;
    long long bytes = blockBytes(n);
    account.add(bytes);
    raw_ = allocateZeroedBlock(static_cast<size_t>(bytes), account.useHugePages, mapped_);
    data_ = align(raw_, mapped_);
  }

  // Grows (keeping the contents) or shrinks the visible size; only a created
  // array can grow.
  void resize(int m) {
    if (m <= reserved_) {
      count_ = m;
      return;
    }
    long long bytes = blockBytes(m);
    account_->add(bytes);
    size_t mapped = 0;
    char* raw = allocateZeroedBlock(static_cast<size_t>(bytes), account_->useHugePages, mapped);
    T* data = align(raw, mapped);
    int keep = count_ < m ? count_ : m;
    if (keep > 0) std::memcpy(data, data_, static_cast<size_t>(keep) * sizeof(T));
    if (raw_) {
      account_->add(-blockBytes(reserved_));
      releaseBlock(raw_, mapped_);
    }
    raw_ = raw;
    mapped_ = mapped;
    data_ = data;
    count_ = reserved_ = m;
  }

  void release() {
    if (raw_) {
      account_->add(-blockBytes(reserved_));
      releaseBlock(raw_, mapped_);
    }
    raw_ = nullptr;
    mapped_ = 0;
    data_ = nullptr;
    count_ = reserved_ = 0;
  }

  T& operator[](size_t i) {
    KORVEX_ASSERT(i < static_cast<size_t>(count_));
    return data_[i];
  }
  const T& operator[](size_t i) const {
    KORVEX_ASSERT(i < static_cast<size_t>(count_));
    return data_[i];
  }
  int size() const { return count_; }
  T* data() { return data_; }
  const T* data() const { return data_; }

 private:
  static long long blockBytes(int n) { return static_cast<long long>(n) * sizeof(T) + Align; }
  // A mapped block starts on a 64-byte boundary, aligned enough already.
  static T* align(char* raw, size_t mapped) {
    if (Align == 0 || mapped != 0) return reinterpret_cast<T*>(raw);
    uintptr_t p = reinterpret_cast<uintptr_t>(raw);
    p = (p & ~static_cast<uintptr_t>(Align - 1)) + Align;
    return reinterpret_cast<T*>(p);
  }

  MemoryAccount* account_ = nullptr;
  int count_ = 0;
  int reserved_ = 0;
  char* raw_ = nullptr;
  size_t mapped_ = 0;
  T* data_ = nullptr;
};

// Which rows of a table still wait for their starting values. A table that
// does not start all zero sets each row up when it is first used, so that a
// short input pays for the rows it reads, not for the whole table (and the
// pages of the rest are never touched). The marks, a bit per row, are not
// counted: the session's figures are those of the tables.
class FirstUseMarks {
 public:
  explicit FirstUseMarks(int rows) : words_(new uint64_t[(static_cast<size_t>(rows) + 63) / 64]()) {}

  // True the first time row is asked about, false ever after.
  bool first(int row) {
    uint64_t& word = words_[static_cast<uint32_t>(row) >> 6];
    const uint64_t bit = uint64_t(1) << (row & 63);
    if (__builtin_expect((word & bit) != 0, 1)) return false;
    word |= bit;
    return true;
  }

 private:
  std::unique_ptr<uint64_t[]> words_;
};

}  // namespace korvex
