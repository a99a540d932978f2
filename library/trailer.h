#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace korvex {

// The integrity trailer that follows the coded stream.
//
// At levels above 0 it starts with three 0xFF bytes: the decoder reads
// exactly three bytes past the stream's flush byte and takes the end of
// file as 0xFF, so the stream decodes the same with or without a trailer.
// At level 0 the trailer follows the last segment directly. Then:
//   "KVXT", version 1,
//   records of type (1 byte), payload length (4 bytes, big-endian), payload:
//     1  the number of entries (8 bytes)
//     2  XXH3-64 of the 8-byte header and the file list as stored (8 bytes)
//     3  XXH3-64 of each entry's content, in list order (8 bytes each)
//     4  each listed entry's attributes, in list order
//     5  the directories: each one's attributes and stored name
//     6  the symbolic links: each one's attributes, stored name, and the
//        length and text of its target
//     0  the end, always last: the trailer's length from "KVXT" to the end
//        of the file (4 bytes), then XXH3-64 of every trailer byte before
//        this hash (8 bytes).
// Attributes are the permission bits, the modification time in seconds
// since 1970 as the difference from the item before in the record, and its
// nanoseconds; a name is the length it shares with the name before and the
// rest. Those numbers are LEB128 (zigzag for the time's difference); every
// other number is big-endian. Readers skip records of other types, so
// records can be added; the end record lets a reader find the trailer from
// the end of the file before decoding.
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
std::string trailer_bytes(int level, uint64_t listHash, const std::vector<uint64_t>& entryHashes,
                          const Metadata* metadata = nullptr);

enum class TrailerSearch {
  Absent,   // the file does not end in a trailer
  Found,    // a whole trailer whose own hash is right
  Damaged,  // the file ends in a trailer that is not sound
};

// Looks for the trailer at the end of the archive (length bytes); leaves
// the file's position undefined.
TrailerSearch find_trailer(FILE* archive, long length, Trailer& trailer);

// The hash the trailer keeps of the header and the file list.
uint64_t list_hash(int level, const char* list, int length);

}  // namespace korvex
