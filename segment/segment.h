// The segment layer's interface: block detection, the transforms and the coding of segments.
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/block_types.h"
#include "common/content_hash.h"
#include "common/observer.h"

namespace korvex {

class ArithmeticCoder;
struct Session;

// The name of a type in the block segmentation report.
[[nodiscard]] const char* blockTypeName(BlockType type);
extern const char* const audioFormatNames[4];

// In Compare mode, the position of the first byte that differed; none
// while every byte agrees.
using FirstDifference = std::optional<int>;

// ---- pipeline (segment/pipeline.cpp) ----
// Codes the listed size of the file at path through the session's coder and
// returns the XXH3-64 of the bytes it coded (the listed size of the file,
// bytes missing at its end counted as 0xFF). A file that changed while it
// was read is reported as a problem of the run.
[[nodiscard]] uint64_t compressFile(Session& session, const char* path, int size);
// The same for an open input, named name in messages; the change check
// applies when it has a descriptor.
[[nodiscard]] uint64_t compressStream(Session& session, FILE* input, int size, const char* name);

// One block of a file's top-level segmentation.
struct SegmentSpan {
  long begin;
  int length;
  BlockType type;
};
// The blocks the pipeline would code the n bytes of input from its position
// as, found by the detector alone, from a fresh detection state; input is
// left anywhere. The boundaries between them are where a file can be cut
// into pieces that code alike on their own.
std::vector<SegmentSpan> topLevelSegments(FILE* input, int n);
// before and after (bytes of the file ahead of and behind the range) serve
// the progress display only; they are wide because a CD layer can be longer
// than its block and a file can be 2 GiB less a byte.
void segmentAndEncode(Session& session, FILE* input, int n, const char* label, int depth, long long before,
                      long long after);
// hash, when given, receives every byte read from input.
// info: the block header's info word, present exactly for the types that
// carry one (format::blockHasInfo).
void encodeBlock(Session& session, BlockType type, FILE* input, int length, long long before, long long after,
                 std::optional<int> info, ContentHash* hash = nullptr);
// Decodes n bytes of segments into output by mode; returns the first
// difference (Compare mode).
[[nodiscard]] FirstDifference decodeBlocks(Session& session, FILE* output, int n, OutputMode mode, int depth,
                                           long long before, long long after);

// Emits one reconstructed byte by mode; in Compare mode records the first
// difference in diff. Shared by every inverse transform.
// The streams belong to one session, so they are used without locks.
inline void emitByte(FILE* output, OutputMode mode, int c, FirstDifference& diff, int position) {
  if (mode == OutputMode::Write) {
    putc_unlocked(c, output);
  } else if (mode == OutputMode::Compare) {
    if (getc_unlocked(output) != c && !diff) diff = position;
  }
}

// ---- block detection (segment/detect.cpp) ----
// A recognised header's layout, carried from the call that found it to the
// two calls that report its blocks; survives ranges and files.
struct DetectionState {
  int pendingHeaderLength = 0;
  int pendingDataLength = 0;
  BlockType pendingDataType = BlockType::Default;
};

// Returns the type of the block that starts where the stream is left; none
// when the stream ends before n bytes were read.
[[nodiscard]] std::optional<BlockType> detectBlock(DetectionState& state, FILE* input, int n, BlockType currentType,
                                                   int& info);
// One step of the walk over a range [begin, end): where the block that starts
// at begin ends, with type, info and next (the kind after it) set
// as the coder takes them. input is left anywhere.
long nextBlockEnd(DetectionState& state, FILE* input, int n, long begin, long end, BlockType& type, int& info,
                  BlockType& next);

// ---- transforms ----
void encodeColourDeltas(FILE* input, FILE* tmp, int length, int rowBytes);
int decodeColourDeltas(ArithmeticCoder& coder, int length, int rowBytes, FILE* output, OutputMode mode,
                       FirstDifference& diff);

void encodeExe(FILE* input, FILE* output, int length, int begin);
// progress (may be null) receives the position of each restored 4 KiB
// boundary, counted from progressStart, of progressTotal.
int decodeExe(ArithmeticCoder& coder, int transformedLength, FILE* output, OutputMode mode, FirstDifference& diff,
              const Observer* progress, long long progressStart, long long progressTotal);

int rebuildSector(uint8_t* sector, int previousAddress, int check);
uint32_t cdEdc(const uint8_t* bytes, int length);
void cdEccParity(const uint8_t* source, int majorCount, int minorCount, int majorStep, int minorStep,
                 uint8_t* destination);
void encodeCd(FILE* input, FILE* output, int length, int kind);
int decodeCd(FILE* input, int transformedLength, FILE* output, OutputMode mode, FirstDifference& diff);

}  // namespace korvex
