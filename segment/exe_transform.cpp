// x86 call/jump operands rewritten as absolute targets, so that calls of one
// function carry the same bytes wherever they are.
#include <vector>

#include "common/errors.h"
#include "models/arithmetic_coder.h"
#include "segment/segment.h"

namespace korvex {

namespace {
constexpr int kChunk = 65536;
}

void encodeExe(FILE* input, FILE* output, int length, int begin) {
  const uint32_t base = static_cast<uint32_t>(begin);
  format::putWord(base, [output](int byte) { putc_unlocked(byte, output); });
  std::vector<uint8_t> chunk(kChunk);
  uint8_t* buf = chunk.data();
  for (int c = 0; c < length; c += kChunk) {
    const int count = length - c < kChunk ? length - c : kChunk;
    if (static_cast<int>(fread(buf, 1, static_cast<size_t>(count), input)) != count)
      fatalError(FatalError::Kind::Failed, "encode_exe read error");
    // Backwards: a lower candidate sees the bytes a higher conversion wrote,
    // which is the state the inverse meets when it reaches it.
    for (int p = count - 5; p >= 1; --p) {
      const bool candidate = (buf[p] & 0xFE) == 0xE8 || (buf[p - 1] == 0x0F && (buf[p] & 0xF0) == 0x80);
      if (!candidate || (buf[p + 4] != 0x00 && buf[p + 4] != 0xFF)) continue;
      const uint32_t x = static_cast<uint32_t>(buf[p + 1]) | (static_cast<uint32_t>(buf[p + 2]) << 8) |
                         (static_cast<uint32_t>(buf[p + 3]) << 16) | (static_cast<uint32_t>(buf[p + 4]) << 24);
      const uint32_t y = x + base + static_cast<uint32_t>(c + p + 5);
      buf[p + 1] = ((y >> 16) & 0xFF) ^ 0xB0;
      buf[p + 2] = ((y >> 8) & 0xFF) ^ 0xB0;
      buf[p + 3] = (y & 0xFF) ^ 0xB0;
      buf[p + 4] = (y & 0x1000000) ? 0xFF : 0x00;
    }
    fwrite(buf, 1, static_cast<size_t>(count), output);
  }
}

int decodeExe(ArithmeticCoder& coder, int transformedLength, FILE* output, OutputMode mode, FirstDifference& diff,
              const Observer* progress, long long progressStart, long long progressTotal) {
  const uint32_t base = decodeWord(coder);
  const int size = transformedLength - 4;
  // A block shorter than the window (detection makes one when a JPEG, CD
  // or header start lies within a few bytes of the code's start) primes
  // only its own bytes: obtaining more would eat into the next segment.
  int primed[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < 5 && i < size; ++i) primed[i] = coder.decodeByte() & 0xFF;
  int w5 = 0, w4 = primed[0], w3 = primed[1], w2 = primed[2], w1 = primed[3], w0 = primed[4];
  for (long long m = 6; m <= static_cast<long long>(size) + 5; ++m) {
    w5 = w4;
    w4 = w3;
    w3 = w2;
    w2 = w1;
    w1 = w0;
    if (m <= size) w0 = coder.decodeByte() & 0xFF;
    if ((w0 == 0x00 || w0 == 0xFF) && ((w4 & 0xFE) == 0xE8 || (w5 == 0x0F && (w4 & 0xF0) == 0x80)) &&
        ((m - 6) >> 16) == ((m - 1) >> 16) && m <= size) {
      const uint32_t y = (static_cast<uint32_t>(w0) << 24) | (static_cast<uint32_t>(w3 ^ 0xB0) << 16) |
                         (static_cast<uint32_t>(w2 ^ 0xB0) << 8) | static_cast<uint32_t>(w1 ^ 0xB0);
      const uint32_t x = y - static_cast<uint32_t>(m) - base;
      w3 = x & 0xFF;
      w2 = (x >> 8) & 0xFF;
      w1 = (x >> 16) & 0xFF;
      w0 = (x & 0x1000000) ? 0xFF : 0x00;
    }
    emitByte(output, mode, w5, diff, static_cast<int>(m - 6));
    if (progress && (m & 4095) == 0) sayProgress(*progress, progressStart + m - 6, progressTotal);
  }
  return size;
}

}  // namespace korvex
