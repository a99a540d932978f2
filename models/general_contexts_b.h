#pragma once
// Byte-boundary state of the lexical and text structure models and the graph
// of the Markov model, kept apart from the model classes so that their exact
// values can be checked without a mixer or a context map.
#include <cstdint>

#include "engine/aligned_array.h"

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

// Folds the byte just completed (codingState, bitPosition 0) into the
// trackers and writes the contexts in the order they are set.
void updateLexicalContexts(LexicalState& s, uint32_t* contexts);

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
void updateTextStructureContexts(TextStructureState& s, uint32_t* contexts);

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

  void create(int nodeCount) { nodes.create(nodeCount); }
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
