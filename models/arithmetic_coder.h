// The binary arithmetic coder that turns every bit and its probability into the coded stream.
#pragma once
#include <cstdint>
#include <cstdio>

#include "common/stream_format.h"
#include "engine/coding_state.h"
#include "models/bit_predictor.h"

namespace korvex {

enum class CoderMode { Compress = 0, Decompress = 1 };

// 32-bit binary arithmetic coder over the archive stream. At level 0 bytes
// are copied unchanged and no model runs.
class ArithmeticCoder {
 public:
  ArithmeticCoder(CodingState& state, CoderMode mode, FILE* archive);

  int codeBit(int bit);
  // Level 0 stores bytes unchanged; that path is inline so that the byte
  // loops of the pipeline cost no call per byte.
  void encodeByte(int value) {
    if (state_.level == 0)
      putc_unlocked(value & 0xFF, archive_);
    else
      encodeBits(value);
  }
  int decodeByte() {
    if (mode_ == CoderMode::Compress) return sideFile ? getc_unlocked(sideFile) : -1;
    if (state_.level == 0) return readArchiveByte();
    return decodeBits();
  }
  void flush();

  CoderMode mode() const { return mode_; }
  FILE* archive() const { return archive_; }
  // A sound stream is decoded with at most 3 reads past the archive's end
  // (the 4-byte window minus the flush byte); more means it was cut short.
  bool exhausted() const;
  // After the last bit of a sound stream the decoder has read the flush byte
  // (the top byte of low) and exactly 3 bytes more, which the encoder never
  // wrote and which are 0xFF: end of file reads as 0xFF, and an integrity
  // trailer starts with three 0xFF bytes. True when the window holds them.
  bool windowIsFlushed() const { return code_ == ((low_ & 0xFF000000) | 0x00FFFFFF); }
  // How many reads found the end of the archive.
  int bytesPastEnd() const { return pastEnd_; }

  FILE* sideFile = nullptr;
  BitPredictor predictor;

 private:
  void encodeBits(int value);
  int decodeBits();
  int readArchiveByte() {
    int c = getc_unlocked(archive_);
    if (c == EOF) ++pastEnd_;
    return c;
  }

  CodingState& state_;
  CoderMode mode_;
  FILE* archive_;
  uint32_t low_ = 0;
  uint32_t high_ = 0xFFFFFFFF;
  uint32_t code_ = 0;
  int pastEnd_ = 0;
};

// A word of the stream (block lengths, info words, the file list's length)
// through the coder, as common/stream_format.h lays it out.
inline void encodeWord(ArithmeticCoder& coder, uint32_t value) {
  format::putWord(value, [&coder](int byte) { coder.encodeByte(byte); });
}
[[nodiscard]] inline uint32_t decodeWord(ArithmeticCoder& coder) {
  return format::getWord([&coder] { return coder.decodeByte(); });
}

}  // namespace korvex
