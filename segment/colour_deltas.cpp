// 24-bit pixels as green and the two differences to it, which the image
// model predicts better than raw blue/green/red.
#include "models/arithmetic_coder.h"
#include "segment/segment.h"

namespace korvex {

void encodeColourDeltas(FILE* input, FILE* tmp, int length, int rowBytes) {
  if (rowBytes <= 0) return;
  const int rows = length / rowBytes;
  const int pixels = rowBytes / 3;
  const int rest = rowBytes % 3;
  for (int row = 0; row < rows; ++row) {
    for (int i = 0; i < pixels; ++i) {
      const int b0 = getc_unlocked(input);
      const int b1 = getc_unlocked(input);
      const int b2 = getc_unlocked(input);
      putc_unlocked(b1 & 0xFF, tmp);
      putc_unlocked((b1 - b2) & 0xFF, tmp);
      putc_unlocked((b1 - b0) & 0xFF, tmp);
    }
    for (int i = 0; i < rest; ++i) putc_unlocked(getc_unlocked(input) & 0xFF, tmp);
  }
}

int decodeColourDeltas(ArithmeticCoder& coder, int length, int rowBytes, FILE* output, OutputMode mode,
                       FirstDifference& diff) {
  // A damaged archive can carry any row length; zero rows then.
  const int rows = rowBytes > 0 ? length / rowBytes : 0;
  const int pixels = rowBytes / 3;
  const int rest = rowBytes % 3;
  int position = 0;
  for (int row = 0; row < rows; ++row) {
    for (int i = 0; i < pixels; ++i) {
      const int g = coder.decodeByte();
      const int dr = coder.decodeByte();
      const int db = coder.decodeByte();
      emitByte(output, mode, (g - db) & 0xFF, diff, position++);
      emitByte(output, mode, g & 0xFF, diff, position++);
      emitByte(output, mode, (g - dr) & 0xFF, diff, position++);
    }
    for (int i = 0; i < rest; ++i) emitByte(output, mode, coder.decodeByte() & 0xFF, diff, position++);
  }
  return length;
}

}  // namespace korvex
