#pragma once
// Per-byte context computations of the skip, separator, column, follower and
// x86 models, kept apart from the maps so that the exact values can be checked
// without a mixer. Each runs at bitPosition 0 and reads codingState.
#include <cstdint>

// Skip model: 40 contexts from the match-length log m and the core context order o.
void skipContexts(int matchLengthLog, int contextOrder, uint32_t out[40]);

// Positions just after the last NUL, space and line break (0x0A, 0x0D, 0xFF).
struct SeparatorPositions {
  int lastNulPosition = 0;
  int lastSpacePosition = 0;
  int lastLinePosition = 0;
};
// Updates the positions with the byte just completed, then fills 3 contexts.
void separatorContexts(SeparatorPositions& p, uint32_t out[3]);

struct PeriodCandidate {
  int period;
  int count;
};

// Record-length detection state.
struct ColumnState {
  int recordLength = 2;
  PeriodCandidate candidateA = {4, 0};
  PeriodCandidate candidateB = {3, 0};
};
// Where each byte value and byte pair was last seen; all zero at start, kept
// apart from ColumnState so that it lives in zero-filled storage.
struct ColumnTables {
  int lastSeen1[256] = {};
  int lastSeen2[256] = {};
  int lastSeen3[256] = {};
  int lastSeen4[256] = {};
  int lastPairSeen[65536] = {};
};
// logScale of a 32-bit distance, folded to stay in the table's range.
int wideLog(uint32_t u);
// Period detection, adoption, the 12 contexts (M1..M4, three each) and bookkeeping.
void columnContexts(ColumnState& s, ColumnTables& t, uint32_t out[12]);

// What followed the last byte, pair and three-byte digest.
struct FollowerTables {
  uint32_t followersOf1[256] = {};
  uint16_t followersOf2[65536] = {};
  uint16_t followersOf3[32768] = {};
};
inline int followerDigest(int x, int y, int z) { return (x & 0x1F) << 10 | (y & 0x1F) << 5 | (z & 0x1F); }
// Records the byte just completed as a follower, then fills 9 contexts.
void followerContexts(FollowerTables& t, uint32_t out[9]);

inline int prefixCode(int b) { return b == 0x0F ? 1 : b == 0x66 ? 2 : b == 0x67 ? 3 : 0; }
uint32_t codeWindow(int i, int x);
void x86Contexts(uint32_t out[14]);
