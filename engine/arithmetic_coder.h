#pragma once
#include <cstdint>
#include <cstdio>

#include "engine/bit_predictor.h"

enum CoderMode { Compress = 0, Decompress = 1 };

// 32-bit binary arithmetic coder over the archive stream. At level 0 bytes
// are copied unchanged and no model runs.
class ArithmeticCoder {
 public:
  ArithmeticCoder(CoderMode mode, FILE* archive);

  int codeBit(int bit);
  void encodeByte(int value);
  int decodeByte();
  void flush();

  CoderMode mode() const { return mode_; }
  FILE* archive() const { return archive_; }
  // Bytes asked for past the archive's end. A sound stream is decoded with
  // at most 3 such reads (the 4-byte window minus the flush byte); more
  // means the archive was cut short.
  int bytesPastEnd() const { return pastEnd_; }
  bool exhausted() const;
  // After the last bit of a sound stream the decoder has read the flush byte
  // (the top byte of low) and exactly 3 bytes past the end. The stream has no
  // checksum: a stream cut by its last byte or two can decode to a
  // consistent end with wrong last bits, which no check here can tell.
  bool endsCleanly() const;

  FILE* sideFile = nullptr;
  BitPredictor predictor;

 private:
  int readArchiveByte();

  CoderMode mode_;
  FILE* archive_;
  uint32_t low_ = 0;
  uint32_t high_ = 0xFFFFFFFF;
  uint32_t code_ = 0;
  int pastEnd_ = 0;
};
