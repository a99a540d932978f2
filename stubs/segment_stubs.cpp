// Stand-ins for block detection and the transforms: no structure is found,
// so every range is one Default block. Removed as the real code lands.
#include "segment/segment.h"

int detect_block(FILE* input, int n, int currentType, int&) {
  if (n <= 0) return currentType;
  long s = ftell(input);
  fseek(input, 0, SEEK_END);
  long end = ftell(input);
  if (end - s < n) return -1;
  fseek(input, s + n, SEEK_SET);
  return currentType;
}
void encode_colour_deltas(FILE*, FILE*, int, int) {}
int decode_colour_deltas(ArithmeticCoder&, int length, int, FILE*, OutputMode, int&) { return length; }
void encode_exe(FILE*, FILE*, int, int) {}
int decode_exe(ArithmeticCoder&, int transformedLength, FILE*, OutputMode, int&, int, int) {
  return transformedLength - 4;
}
int rebuild_sector(uint8_t*, int, int) { return 0; }
uint32_t cd_edc(const uint8_t*, int) { return 0; }
void cd_ecc_parity(const uint8_t*, int, int, int, int, uint8_t*) {}
void encode_cd(FILE*, FILE*, int, int) {}
int decode_cd(FILE*, int, FILE*, OutputMode, int&) { return 0; }
