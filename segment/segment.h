#pragma once
#include <cstdint>
#include <cstdio>

class ArithmeticCoder;

enum BlockType {
  Default = 0,
  Jpeg = 1,
  Hdr = 2,
  Image1b = 3,
  Image8b = 4,
  Image24b = 5,
  Audio = 6,
  Exe = 7,
  Cd = 8,
};

enum OutputMode { Write = 0, Compare = 1, Discard = 2 };

// Names printed in the block segmentation report.
extern const char* const blockTypeNames[9];
extern const char* const audioFormatNames[4];

// ---- pipeline (segment/pipeline.cpp) ----
void compressFile(const char* path, int size, ArithmeticCoder& coder);
void segmentAndEncode(FILE* input, int n, ArithmeticCoder& coder, const char* label, int depth,
                      int before, int after);
void encodeBlock(int type, FILE* input, int length, ArithmeticCoder& coder, int before, int after,
                 int info);
int decodeBlocks(FILE* output, int n, ArithmeticCoder& coder, OutputMode mode, int depth,
                 int before, int after);
void showProgress(long position, long total);

// Emits one reconstructed byte by mode; in Compare mode records position + 1
// of the first difference in diff. Shared by every inverse transform.
inline void emitByte(FILE* output, OutputMode mode, int c, int& diff, int position) {
  if (mode == Write) {
    putc(c, output);
  } else if (mode == Compare) {
    if (getc(output) != c && diff == 0) diff = position + 1;
  }
}

// ---- block detection (segment/detect.cpp) ----
// Returns the type of the block that starts where the stream is left, or -1
// when the stream ends before n bytes were read.
int detect_block(FILE* input, int n, int currentType, int& info);

// ---- transforms ----
void encode_colour_deltas(FILE* input, FILE* tmp, int length, int rowBytes);
int decode_colour_deltas(ArithmeticCoder& coder, int length, int rowBytes, FILE* output,
                         OutputMode mode, int& diff);

void encode_exe(FILE* input, FILE* output, int length, int begin);
int decode_exe(ArithmeticCoder& coder, int transformedLength, FILE* output, OutputMode mode,
               int& diff, int progressStart, int progressTotal);

int rebuild_sector(uint8_t* sector, int previousAddress, int check);
uint32_t cd_edc(const uint8_t* bytes, int length);
void cd_ecc_parity(const uint8_t* source, int majorCount, int minorCount, int majorStep,
                   int minorStep, uint8_t* destination);
void encode_cd(FILE* input, FILE* output, int length, int kind);
int decode_cd(FILE* input, int transformedLength, FILE* output, OutputMode mode, int& diff);
