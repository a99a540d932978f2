// How a parallel archive's inputs are divided into parts (by the cost of their blocks, cut only
// before a plain block), and the threads and memory that size a run (parallel_plan.cpp).
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "common/block_types.h"

namespace korvex {

// How the inputs of a parallel archive are divided into parts. The plan
// depends only on the inputs, the number of parts asked for and the level:
// never on timing or on how many parts the memory lets run at once.

struct PlanInput {
  long long size;
  std::string path;        // where the file is read
  FILE* stream = nullptr;  // or, when set, from here (from where it stands)
};

// A piece of entry `entry`: its bytes [offset, offset + length). An entry
// that is not cut is one piece from 0 of its whole size.
struct PlannedPiece {
  int entry;
  int piece;  // its number among the entry's pieces, from 0
  long long offset;
  long long length;
};

struct Plan {
  std::vector<std::vector<PlannedPiece>> parts;  // empty: a single-stream archive
  std::vector<int> pieceCounts;                  // per entry, when parts were made
};

// Inputs under this many bytes a part give fewer parts; fewer than two
// give a single-stream archive. Below it a part's set-up (its tables made
// and zeroed) is a large share of its work, at level 8 most.
const long long minimumPartBytes = 1 << 20;

// Time to code a byte of a block of type at level, in tenths of a
// microsecond as measured on the corpus: only the ratios matter.
int blockCost(BlockType type, int level);

// Divides inputs (in list order) into at most parts runs, and at most one
// per minimumPart bytes, so that the part with the most work has the least
// it can, cutting a file only where its top-level segmentation has a
// boundary. Files that cannot be read count as plain bytes.
Plan planParts(const std::vector<PlanInput>& inputs, int level, int parts, long long minimumPart = minimumPartBytes);

// The bytes one part's tables take at level, at most (what a run on a mix
// of every kind of block reaches).
long long levelMemory(int level);

// threads, with 0 for the cores this process may run on.
int resolveThreads(int threads);
// limit, with 0 for half of the physical memory.
long long resolveMemoryLimit(long long limit);

}  // namespace korvex
