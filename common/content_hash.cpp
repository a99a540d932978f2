// XXH3-64 of file contents and of the file list, for the integrity trailer.
#include "common/content_hash.h"

#include <new>

// Header-only use: the hash is compiled in, nothing to link.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace korvex {

namespace {
XXH3_state_t* stateOf(void* state) { return static_cast<XXH3_state_t*>(state); }
}  // namespace

ContentHash::ContentHash() : state_(XXH3_createState()) {
  if (!state_) throw std::bad_alloc();
  reset();
}

ContentHash::~ContentHash() { XXH3_freeState(stateOf(state_)); }

void ContentHash::reset() { XXH3_64bits_reset(stateOf(state_)); }

void ContentHash::update(const void* bytes, size_t count) {
  if (count > 0) XXH3_64bits_update(stateOf(state_), bytes, count);
}

uint64_t ContentHash::digest() const { return XXH3_64bits_digest(stateOf(state_)); }

uint64_t hashBytes(const void* bytes, size_t count) { return XXH3_64bits(bytes, count); }

}  // namespace korvex
