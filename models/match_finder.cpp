// The match finder: predicts the byte that followed the last occurrence of the recent bytes.
#include "models/match_finder.h"

#include "engine/numeric.h"

namespace korvex {

namespace {
constexpr int longestMatch = 65534;
}

// Byte boundary: roll the hash over the completed byte, continue or look up a
// match, and remember where this context occurred.
void MatchFinder::findMatch() {
  const CodingState& s = state_;
  const HistoryBuffer& h = s.history;
  const int c1 = static_cast<int>(s.lastFourBytes & 0xFF);
  hash_ = (hash_ * 7976u + static_cast<uint32_t>(c1) + 1u) & hashMask_;
  if (matchLength_ > 0) {
    // Assumed to continue; the per-bit check below confirms it.
    ++matchLength_;
    ++matchPointer_;
  } else {
    matchPointer_ = positions_[hash_];
    if (matchPointer_ > 0 && s.bytePosition - matchPointer_ < h.size() && h.at(matchPointer_ - 1) == c1) {
      int length = 1;
      while (length < longestMatch && h.at(matchPointer_ - length - 1) == h.at(s.bytePosition - length - 1)) ++length;
      matchLength_ = length;
    }
  }
  positions_[hash_] = s.bytePosition;
  byteCountMap_->setContext(s.bytePosition);
  reportedLength_ = matchLength_;
}

int MatchFinder::addPredictions(NeuralMixer& mixer) {
  const CodingState& s = state_;
  if (!byteCountMap_) {
    const int n = 0x10000 << s.level;
    positions_.create(state_.memory, n);
    hashMask_ = static_cast<uint32_t>(n - 1);
    byteCountMap_ = std::make_unique<DirectContextMap>(state_, 0x20000);
  }
  const int i = s.bitPosition;
  if (i == 0) {
    findMatch();
    // The byte the match predicted last must be the byte that came; it
    // cannot change within the byte, so it is checked once here.
    if (matchLength_ > 0 && s.history.at(matchPointer_ - 1) != (s.lastFourBytes & 0xFF)) matchLength_ = 0;
  }
  if (matchLength_ > 0) {
    const int predicted = s.history.at(matchPointer_);
    if (((predicted + 256) >> (8 - i)) == s.partialByte) {
      if (matchLength_ > longestMatch) matchLength_ = longestMatch;
      const int strength = 4 * logScale(matchLength_);
      const int length = 64 * (matchLength_ < 32 ? matchLength_ : 32);
      if ((predicted >> (7 - i)) & 1) {
        mixer.addInput(strength);
        mixer.addInput(length);
      } else {
        mixer.addInput(-strength);
        mixer.addInput(-length);
      }
    } else {
      matchLength_ = 0;
      mixer.addInput(0);
      mixer.addInput(0);
    }
  } else {
    mixer.addInput(0);
    mixer.addInput(0);
  }
  byteCountMap_->mix(mixer);
  return reportedLength_;
}

}  // namespace korvex
