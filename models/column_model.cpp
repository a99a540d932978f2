// The column model: record length detection and contexts from the column above.
#include "models/column_model.h"

#include <algorithm>

#include "engine/numeric.h"

namespace korvex {

// logScale gets at most 16 bits: larger distances lose 8 or 16 low bits, and each 8 dropped add
// 128 to the result. For example, 0x20000 becomes logScale(0x200) + 128.
int wideLog(uint32_t u) {
  if (u > 0xFFFFFF) return logScale(static_cast<int>(u >> 16)) + 256;
  if (u > 0xFFFF) return logScale(static_cast<int>(u >> 8)) + 128;
  return logScale(static_cast<int>(u));
}

// Votes for period d. A period matching neither candidate replaces the one with fewer votes, B on
// a tie, so the stronger survives: with A at 5 and B at 2, B becomes {d, 1}.
static void confirmPeriod(ColumnState& s, int d) {
  if (d == s.candidateB.period) {
    s.candidateB.count += 1;
  } else if (d == s.candidateA.period) {
    s.candidateA.count += 1;
  } else if (s.candidateB.count > s.candidateA.count) {
    s.candidateA = {d, 1};
  } else {
    s.candidateB = {d, 1};
  }
}

// A candidate wins with its 16th vote. Clearing both counts makes a rival earn 16 fresh votes
// before the length can change again, and keeps the second test from firing right after the first.
static void adoptPeriod(ColumnState& s) {
  if (s.candidateB.count > 15 && s.candidateB.period != s.recordLength) {
    s.recordLength = s.candidateB.period;
    s.candidateA.count = s.candidateB.count = 0;
  }
  if (s.candidateA.count > 15 && s.candidateA.period != s.recordLength) {
    s.recordLength = s.candidateA.period;
    s.candidateA.count = s.candidateB.count = 0;
  }
}

void columnContexts(const CodingState& h, ColumnState& s, ColumnTables& t, uint32_t out[12]) {
  const int n = h.bytePosition;
  const int c = static_cast<int>(h.lastFourBytes & 0xFF);
  const int w = static_cast<int>(h.lastFourBytes & 0xFFFF);

  // Positions count from just after a byte, and 0 also stands for a value not seen yet. If c was
  // last seen at 80, 60, 40 and 20 and n is 100, all four spacings are 20 and the period gets a
  // vote.
  const int r = n - t.lastSeen1[c];
  const int d = t.lastSeen1[c] - t.lastSeen2[c];
  // Four equal spacings; short ones must also match five and six periods back.
  if (r > 1 && d == r && t.lastSeen2[c] - t.lastSeen3[c] == d && t.lastSeen3[c] - t.lastSeen4[c] == d &&
      (d > 15 || (h.back(5 * d + 1) == c && h.back(6 * d + 1) == c)))
    confirmPeriod(s, d);
  // Adopting before the contexts are built lets a new length serve the coming byte at once. R
  // stays at least 2, as the divisor below needs, because only spacings above 1 are confirmed.
  adoptPeriod(s);

  const uint32_t L = static_cast<uint32_t>(wideLog(static_cast<uint32_t>(n - t.lastPairSeen[w])));
  const int R = s.recordLength;
  const uint32_t q = static_cast<uint32_t>(n % R);
  const uint32_t uR = static_cast<uint32_t>(R);
  const uint32_t uc = static_cast<uint32_t>(c);
  const uint32_t uw = static_cast<uint32_t>(w);
  const uint32_t r255 = static_cast<uint32_t>(std::min(r, 255));
  // The coming byte sits at position n, so bR is the byte directly above it in the record layout
  // and b2R the one two rows up.
  const uint32_t b1 = h.back(1), b2 = h.back(2), bR = h.back(R), b2R = h.back(2 * R);

  out[0] = r255 >> 2 | uc << 8;
  out[1] = L >> 2 | uw << 9;
  out[2] = uR | bR << 10 | b2R << 18;
  out[3] = uR << 8 | uw;
  out[4] = uw >> 8 | uR << 16;
  out[5] = uR << 8 | uc;
  out[6] = r255 | uc << 8;
  out[7] = b2 << 9 | b1 << 17 | L >> 2;
  out[8] = b1 << 8 | bR;
  out[9] = uR | q << 18 | bR << 10;
  out[10] = q << 18 | uR | b1 << 10;
  out[11] = q | uR << 12;

  // Shifted oldest first so that no position is overwritten before it is copied, and only after r
  // and L have been measured against the earlier occurrences.
  t.lastSeen4[c] = t.lastSeen3[c];
  t.lastSeen3[c] = t.lastSeen2[c];
  t.lastSeen2[c] = t.lastSeen1[c];
  t.lastSeen1[c] = n;
  t.lastPairSeen[w] = n;
}

void ColumnModel::addPredictions(NeuralMixer& mixer) {
  if (!maps_[0]) {
    maps_[0] = std::make_unique<HashedContextMap>(state_, 0x8000, kContextsPerMap);
    maps_[1] = std::make_unique<HashedContextMap>(state_, 0x4000, kContextsPerMap);
    maps_[2] = std::make_unique<HashedContextMap>(state_, 0x10000, kContextsPerMap);
    maps_[3] = std::make_unique<HashedContextMap>(state_, 0x10000 << state_.level, kContextsPerMap);
    tables_ = std::make_unique<ColumnTables>();
  }
  // Contexts change once per byte, while the maps mix on every bit. Each group of three
  // consecutive contexts goes to one map.
  if (state_.bitPosition == 0) {
    uint32_t cx[kMaps * kContextsPerMap];
    columnContexts(state_, column_, *tables_, cx);
    for (int m = 0; m < kMaps; ++m)
      for (int j = 0; j < kContextsPerMap; ++j) maps_[m]->setContext(cx[kContextsPerMap * m + j]);
  }
  for (auto& map : maps_) map->mix(mixer);
}

}  // namespace korvex
