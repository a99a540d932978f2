// Byte-boundary state and context computations of the general models, kept
// apart from the model classes so that their exact values can be checked
// without a mixer or a context map. Each runs at bitPosition 0 and reads the
// coding state it is given.
#pragma once
#include <cstdint>

#include "common/aligned_array.h"
#include "engine/coding_state.h"

namespace korvex {

// ---- Skip, separator, column, follower and x86 contexts ----
// Skip model: 40 contexts from the match-length log m and the core context order o.
void skipContexts(const CodingState& cs, int matchLengthLog, int contextOrder, uint32_t out[40]);

// Positions just after the last NUL, space and line break (0x0A, 0x0D, 0xFF).
struct SeparatorPositions {
  int lastNulPosition = 0;
  int lastSpacePosition = 0;
  int lastLinePosition = 0;
};
// Updates the positions with the byte just completed, then fills 3 contexts.
void separatorContexts(const CodingState& cs, SeparatorPositions& p, uint32_t out[3]);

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
void columnContexts(const CodingState& cs, ColumnState& s, ColumnTables& t, uint32_t out[12]);

// What followed the last byte, pair and three-byte digest.
struct FollowerTables {
  uint32_t followersOf1[256] = {};
  uint16_t followersOf2[65536] = {};
  uint16_t followersOf3[32768] = {};
};
inline int followerDigest(int x, int y, int z) { return (x & 0x1F) << 10 | (y & 0x1F) << 5 | (z & 0x1F); }
// Records the byte just completed as a follower, then fills 9 contexts.
void followerContexts(const CodingState& cs, FollowerTables& t, uint32_t out[9]);

inline int prefixCode(int b) { return b == 0x0F ? 1 : b == 0x66 ? 2 : b == 0x67 ? 3 : 0; }
uint32_t codeWindow(const CodingState& cs, int i, int x);
void x86Contexts(const CodingState& cs, uint32_t out[14]);

// ---- Lexical model ----

constexpr int lexicalContextCount = 38;

struct LexicalState {
  uint32_t spaceMask = 0;
  int spaceCount = 0;
  uint32_t letterMask = 0;
  int letterCount = 0;
  uint32_t wordHash[6] = {};
  int wordLength = 0;
  int previousWordLength = 0;
  uint32_t numberHash[2] = {};
  uint32_t textHash = 0;
  int sincePunctuation = 0;
  int lineStart = 0;
  int lastLineFeed = -2;
  int previousLineFeed = -3;
};

// Folds the byte just completed (bitPosition 0) into the
// trackers and writes the contexts in the order they are set.
void updateLexicalContexts(const CodingState& cs, LexicalState& s, uint32_t* contexts);

// ---- Text structure model ----

constexpr int textStructureContextCount = 14;

// Signed on purpose: the histories lose old classes through the sign bit and
// the scores may wrap, and the contexts use their two's-complement bits.
struct TextStructureState {
  int32_t classHistory = 0;
  int32_t lastClass = 0;
  int32_t classChangeHistory = 0;
  int32_t markupScore = 0;
  int32_t symbolScore = 0;
  int32_t nestingScore = 0;
  int32_t plainRun = 0;
  int32_t ctypeHistory = 0;
};

int textByteClass(int c);   // vowel, consonant, separator, digit, ... (0..7)
int textCtypeClass(int c);  // "C" locale class (0..7)
void updateTextStructureContexts(const CodingState& cs, TextStructureState& s, uint32_t* contexts);

// ---- Markov graph ----

// state in bits 0..7, count0 in bits 8..19, count1 in bits 20..31.
struct MarkovNode {
  uint32_t next0;
  uint32_t next1;
  uint32_t packed;
};
static_assert(sizeof(MarkovNode) == 12, "nodes are accounted as 12 bytes");

inline int nodeState(const MarkovNode& n) { return n.packed & 0xFF; }
inline int nodeCount0(const MarkovNode& n) { return (n.packed >> 8) & 0xFFF; }
inline int nodeCount1(const MarkovNode& n) { return n.packed >> 20; }

class MarkovGraph {
 public:
  static constexpr int cloneThreshold = 256;
  static constexpr int startNodes = 65536;

  void create(MemoryAccount& account, int nodeCount) { nodes.create(account, nodeCount); }
  // One coded bit y at the coming bitPosition: clone, rebuild when full,
  // build when empty, learn y and move to the node of the coming bit.
  void step(int y, int bitPosition);
  int capacity() const { return nodes.size(); }

  AlignedArray<MarkovNode> nodes;
  int nodesInUse = 0;
  int current = 0;

 private:
  void build();
};

}  // namespace korvex
