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
//     0  the end, always last: the trailer's length from "KVXT" to the end
//        of the file (4 bytes), then XXH3-64 of every trailer byte before
//        this hash (8 bytes).
// Every hash is stored big-endian. Readers skip records of other types, so
// records can be added; the end record lets a reader find the trailer from
// the end of the file before decoding.
struct Trailer {
  long start = -1;  // offset of "KVXT"
  uint64_t entryCount = 0;
  uint64_t listHash = 0;
  std::vector<uint64_t> entryHashes;
};

// The bytes that follow the stream's flush byte.
std::string trailer_bytes(int level, uint64_t listHash, const std::vector<uint64_t>& entryHashes);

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
