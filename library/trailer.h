// The integrity trailer after the coded stream: the entry count, the checksums of the list and
// of each entry, and the metadata (attributes, directories, links) the file list cannot hold.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace korvex {

// The integrity trailer that follows the coded stream: the entry count, the
// checksums of the file list and of every entry, and what the file list
// cannot hold (attributes, directories, links), in records a reader finds
// from the end of the file. Its layout: doc/FORMAT.md, "Trailer".
struct Attributes {
  uint32_t mode = 0;  // the permission bits of st_mode
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
};

// What the file list cannot hold: times and modes, directories and links.
struct Metadata {
  std::vector<Attributes> entries;  // one per listed entry; empty when not kept
  struct Directory {
    std::string name;  // stored name, as in the file list
    Attributes attributes;
  };
  std::vector<Directory> directories;
  struct Link {
    std::string name;
    std::string target;  // as the link holds it: only text
    Attributes attributes;
  };
  std::vector<Link> links;
};

struct Trailer {
  long start = -1;  // offset of "KVXT"
  uint64_t entryCount = 0;
  uint64_t listHash = 0;
  std::vector<uint64_t> entryHashes;
  Metadata metadata;
};

// The bytes that follow the stream's flush byte; metadata may be null
// (records 4 to 6 are then left out).
std::string trailerBytes(int level, uint64_t listHash, const std::vector<uint64_t>& entryHashes,
                         const Metadata* metadata = nullptr);

enum class TrailerSearch {
  Absent,   // the file does not end in a trailer
  Found,    // a whole trailer whose own hash is right
  Damaged,  // the file ends in a trailer that is not sound
};

// Looks for the trailer at the end of the archive (length bytes); leaves
// the file's position undefined.
TrailerSearch findTrailer(FILE* archive, long length, Trailer& trailer);

// The hash the trailer keeps of the header and the file list.
uint64_t fileListHash(int level, const char* list, int length);

}  // namespace korvex
