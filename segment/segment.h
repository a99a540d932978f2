// The segment layer's interface: block detection, the transforms and the coding of segments.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/block_types.h"
#include "common/content_hash.h"
#include "common/observer.h"

namespace korvex {

class ArithmeticCoder;
struct Session;

// Names printed in the block segmentation report.
extern const char* const blockTypeNames[9];
extern const char* const audioFormatNames[4];

// ---- pipeline (segment/pipeline.cpp) ----
// Codes the listed size of the file at path through the session's coder and
// returns the XXH3-64 of the bytes it coded (the listed size of the file,
// bytes missing at its end counted as 0xFF). A file that changed while it
// was read is reported as a problem of the run.
uint64_t compressFile(Session& session, const char* path, int size);
// The same for an open input, named name in messages; the change check
// applies when it has a descriptor.
uint64_t compressStream(Session& session, FILE* input, int size, const char* name);

// One block of a file's top-level segmentation.
struct SegmentSpan {
  long begin;
  int length;
  int type;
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
void encodeBlock(Session& session, int type, FILE* input, int length, long long before, long long after, int info,
                 ContentHash* hash = nullptr);
int decodeBlocks(Session& session, FILE* output, int n, OutputMode mode, int depth, long long before,
                 long long after);

// Emits one reconstructed byte by mode; in Compare mode records position + 1
// of the first difference in diff. Shared by every inverse transform.
// The streams belong to one session, so they are used without locks.
inline void emitByte(FILE* output, OutputMode mode, int c, int& diff, int position) {
  if (mode == Write) {
    putc_unlocked(c, output);
  } else if (mode == Compare) {
    if (getc_unlocked(output) != c && diff == 0) diff = position + 1;
  }
}

// ---- block detection (segment/detect.cpp) ----
// A recognised header's layout, carried from the call that found it to the
// two calls that report its blocks; survives ranges and files.
struct DetectionState {
  int pendingHeaderLength = 0;
  int pendingDataLength = 0;
  int pendingDataType = Default;
};

// Returns the type of the block that starts where the stream is left, or -1
// when the stream ends before n bytes were read.
int detect_block(DetectionState& state, FILE* input, int n, int currentType, int& info);

// ---- transforms ----
void encode_colour_deltas(FILE* input, FILE* tmp, int length, int rowBytes);
int decode_colour_deltas(ArithmeticCoder& coder, int length, int rowBytes, FILE* output,
                         OutputMode mode, int& diff);

void encode_exe(FILE* input, FILE* output, int length, int begin);
// progress (may be null) receives the position of each restored 4 KiB
// boundary, counted from progressStart, of progressTotal.
int decode_exe(ArithmeticCoder& coder, int transformedLength, FILE* output, OutputMode mode,
               int& diff, const Observer* progress, long long progressStart, long long progressTotal);

int rebuild_sector(uint8_t* sector, int previousAddress, int check);
uint32_t cd_edc(const uint8_t* bytes, int length);
void cd_ecc_parity(const uint8_t* source, int majorCount, int minorCount, int majorStep,
                   int minorStep, uint8_t* destination);
void encode_cd(FILE* input, FILE* output, int length, int kind);
int decode_cd(FILE* input, int transformedLength, FILE* output, OutputMode mode, int& diff);

}  // namespace korvex
