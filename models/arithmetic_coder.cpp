// The binary arithmetic coder that turns every bit and its probability into the coded stream.
#include "models/arithmetic_coder.h"

namespace korvex {

ArithmeticCoder::ArithmeticCoder(CodingState& state, CoderMode mode, FILE* archive)
    : predictor(state), state_(state), mode_(mode), archive_(archive) {
  if (state_.level > 0 && mode_ == CoderMode::Decompress) {
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | static_cast<uint32_t>(readArchiveByte() & 0xFF);
  }
}

// The decoder loads four bytes ahead while flush writes one, so three reads past the end are
// normal at level above 0.
bool ArithmeticCoder::exhausted() const { return pastEnd_ > (state_.level > 0 ? 3 : 0); }

int ArithmeticCoder::codeBit(int bit) {
  int pr = predictor.probability;
  uint32_t p = static_cast<uint32_t>(pr < 2048 ? pr + 1 : pr);
  uint32_t range = high_ - low_;
  // Splits the range at p / 4096 in two parts, since range * p could overflow 32 bits. A full
  // range with p = 2048 gives 0x7FFFFFFF.
  uint32_t mid = low_ + (range >> 12) * p + (((range & 0xFFF) * p) >> 12);
  int y = mode_ == CoderMode::Decompress ? (code_ <= mid) : bit;
  if (y)
    high_ = mid;
  else
    low_ = mid + 1;
  // Set before the update, which has to learn from this bit.
  state_.lastBit = y;
  predictor.update();
  while (((low_ ^ high_) & 0xFF000000) == 0) {
    if (mode_ == CoderMode::Compress) putc_unlocked(static_cast<int>(high_ >> 24), archive_);
    low_ <<= 8;
    high_ = (high_ << 8) | 0xFF;
    // End of file reads as 0xFF (the -1 keeps its low 8 bits set).
    if (mode_ == CoderMode::Decompress) code_ = (code_ << 8) | static_cast<uint32_t>(readArchiveByte() & 0xFF);
  }
  return y;
}

void ArithmeticCoder::encodeBits(int value) {
  for (int i = 7; i >= 0; --i) codeBit((value >> i) & 1);
}

int ArithmeticCoder::decodeBits() {
  int c = 0;
  // When decompressing, codeBit ignores its argument.
  for (int i = 0; i < 8; ++i) c = (c << 1) | codeBit(0);
  return c;
}

// One byte is enough: the 0xFF fill at end of file lifts the code to at least low_, and high_ has
// a larger top byte.
void ArithmeticCoder::flush() {
  if (mode_ == CoderMode::Compress && state_.level > 0) putc_unlocked(static_cast<int>(low_ >> 24), archive_);
}

}  // namespace korvex
