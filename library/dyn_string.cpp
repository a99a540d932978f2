// DynString's storage: zero-filled, grown by doubling, every change counted in the memory
// account; running out of memory is the run's fatal error.
#include "library/dyn_string.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/errors.h"

namespace korvex {

// The single zero byte from create serves as the terminator that append then drops, so "ab" ends
// with size 3.
DynString::DynString(const char* text, MemoryAccount* account) : account_(account) {
  create(1);
  append(text);
}

void DynString::create(int n) {
  release();
  size_ = capacity_ = n;
  if (n <= 0) return;
  storage_ = static_cast<char*>(std::calloc(static_cast<size_t>(n), 1));
  if (!storage_) outOfMemory();
  account(n);
}

// Within capacity only the size changes: nothing is freed or cleared, so growing back exposes the
// old bytes. Beyond it, the old block is freed only after the copy, and both are briefly counted.
void DynString::resize(int n) {
  if (n <= capacity_) {
    size_ = n;
    return;
  }
  char* fresh = static_cast<char*>(std::calloc(static_cast<size_t>(n), 1));
  if (!fresh) outOfMemory();
  account(n);
  int keep = size_ < n ? size_ : n;
  if (keep > 0) std::memcpy(fresh, storage_, static_cast<size_t>(keep));
  char* old = storage_;
  int oldCapacity = capacity_;
  storage_ = fresh;
  size_ = capacity_ = n;
  if (old) {
    std::free(old);
    account(-oldCapacity);
  }
}

void DynString::pushBack(char c) {
  if (size_ == capacity_) {
    if (size_ > INT_MAX / 2) outOfMemory();
    // resize sets the size to the new capacity, so the real count is put back: a full 4 becomes
    // capacity 8, size 4, then 5.
    int keep = size_;
    resize(size_ > 0 ? 2 * size_ : 1);
    size_ = keep;
  }
  storage_[size_++] = c;
}

void DynString::append(const char* text) {
  // Drops the old NUL so the new text follows directly; an empty string has none to drop.
  if (size_ > 0) --size_;
  for (; *text; ++text) pushBack(*text);
  pushBack('\0');
}

void DynString::assign(const char* text) {
  size_t n = std::strlen(text);
  // Keeps n + 1 within int.
  if (n >= INT_MAX) outOfMemory();
  // text may live in this string's own storage, which resize can move.
  if (storage_ && text >= storage_ && text < storage_ + capacity_) {
    std::memmove(storage_, text, n + 1);
    size_ = static_cast<int>(n) + 1;
    return;
  }
  resize(static_cast<int>(n) + 1);
  std::memcpy(storage_, text, n + 1);
}

void DynString::release() {
  if (storage_) {
    std::free(storage_);
    // Must come before capacity_ is zeroed below.
    account(-capacity_);
  }
  storage_ = nullptr;
  size_ = capacity_ = 0;
}

bool equalsIgnoreCase(const char* a, const char* b) {
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (;; ++a, ++b) {
    // A shorter string's NUL mismatches here, so neither is read past its end.
    if (fold(static_cast<unsigned char>(*a)) != fold(static_cast<unsigned char>(*b))) return false;
    if (*a == '\0') return true;
  }
}

}  // namespace korvex
