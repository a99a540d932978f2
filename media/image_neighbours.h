// Neighbouring pixels of an image block, read from the history.
#pragma once
#include <cstdint>

#include "engine/coding_state.h"

namespace korvex {

// The byte k places before the one being predicted. Offsets come from the
// row length of the block header, so they may be 0, negative or absurd: the
// arithmetic wraps unsigned and the ring index is masked, which is the same
// byte the exact offset names modulo the ring size.
inline int byteBefore(const CodingState& s, uint32_t k) {
  return s.history.at(static_cast<int>(static_cast<uint32_t>(s.bytePosition) - k));
}

}  // namespace korvex
