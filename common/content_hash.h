// XXH3-64 of file contents and of the file list, for the integrity trailer.
#pragma once
#include <cstddef>
#include <cstdint>

namespace korvex {

// XXH3-64 of a byte stream fed in pieces: the archive's per-entry checksum.
class ContentHash {
 public:
  ContentHash();
  ~ContentHash();
  ContentHash(const ContentHash&) = delete;
  ContentHash& operator=(const ContentHash&) = delete;

  void reset();
  void update(const void* bytes, size_t count);
  uint64_t digest() const;

 private:
  void* state_;
};

// XXH3-64 of one block of bytes.
uint64_t hashBytes(const void* bytes, size_t count);

}  // namespace korvex
