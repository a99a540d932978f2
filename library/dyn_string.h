// DynString, the growable NUL-terminated text of the file and path lists, counted in the
// session's memory; and a case-folding compare.
#pragma once
#include "common/memory_account.h"

namespace korvex {

// Growable NUL-terminated text. The large ones (file and path lists) count
// in their session's memory, like every table of the engine.
class DynString {
 public:
  explicit DynString(MemoryAccount* account = nullptr) : account_(account) {}
  explicit DynString(const char* text, MemoryAccount* account = nullptr);
  ~DynString() { release(); }
  DynString(const DynString&) = delete;
  DynString& operator=(const DynString&) = delete;

  void create(int n);
  void resize(int n);
  void pushBack(char c);
  void append(const char* text);
  void assign(const char* text);
  void release();

  // Characters in use, the terminating NUL included.
  int size() const { return size_; }
  int capacity() const { return capacity_; }
  int length() const { return size_ > 0 ? size_ - 1 : 0; }
  char* data() { return storage_; }
  const char* c_str() const { return storage_ ? storage_ : ""; }
  char& operator[](int i) { return storage_[i]; }
  char operator[](int i) const { return storage_[i]; }

 private:
  void account(long long delta) {
    if (account_) account_->add(delta);
  }

  MemoryAccount* account_ = nullptr;
  int size_ = 0;
  int capacity_ = 0;
  char* storage_ = nullptr;
};

// Same length and equal after folding 'A'..'Z' to lower case.
bool equalsIgnoreCase(const char* a, const char* b);

}  // namespace korvex
