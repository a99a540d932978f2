// The parallel archive's layout: its header, the index of parts, pieces and file list, and the
// file list of each part (parallel_format.cpp).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "library/trailer.h"

namespace korvex {

// The layout of a parallel archive (doc/FORMAT.md, "Parallel archive"):
//   "korvexP" and the level as one ASCII digit (8 bytes),
//   the parts, each the coded stream of a plain archive of its entries,
//   the index ("KVXI"), with its own checksum,
//   a trailer as a plain archive's, for the whole file list.

// One part: where its bytes are, how they were coded, their XXH3-64.
struct PartRecord {
  long long offset = 0;
  long long length = 0;
  int level = 0;
  uint64_t hash = 0;
};

// One piece of an entry: the part it is in, its length and, when the entry
// is cut, the XXH3-64 of the piece's content.
struct Piece {
  int part = 0;
  long long length = 0;
  uint64_t hash = 0;
};

struct ListedEntry {
  long long size = 0;
  std::string name;
};

struct ParallelIndex {
  int level = 0;        // from the header
  long long start = 0;  // offset of "KVXI"
  std::vector<PartRecord> parts;
  std::string fileList;                    // the whole list, with its final NUL
  std::vector<ListedEntry> entries;        // the list, parsed
  std::vector<std::vector<Piece>> pieces;  // per entry, in order
  Trailer trailer;
};

std::string parallelHeader(int level);
// True when the 8 bytes are a parallel archive's header; level is then its
// digit, or -1 when the digit is not a level.
bool isParallelHeader(const unsigned char* header, int& level);
// True when the file name starts with a parallel archive's header.
bool isParallelArchive(const char* name);

// The name a piece has in its part's file list: the entry's name, '#' and
// the piece's number from 1.
std::string pieceName(const std::string& name, size_t piece);

// The index and trailer that end the archive; metadata, when given, is
// recorded in the trailer.
std::string indexBytes(const ParallelIndex& index, const Metadata* metadata);

// Reads the index and trailer of the archive (length bytes) and checks them
// against each other. False when either is missing or damaged.
bool readIndex(FILE* archive, long length, ParallelIndex& index);

// The file list part holds, as the index says it is: its pieces in the
// order of the archive's list, each named as pieceName says when its
// entry is cut. entryOf and pieceOf receive, for each line, the entry and
// the piece it is.
std::string partFileList(const ParallelIndex& index, int part, std::vector<int>* entryOf = nullptr,
                         std::vector<int>* pieceOf = nullptr);

}  // namespace korvex
