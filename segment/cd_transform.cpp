// Raw CD-ROM sectors: everything but the user data (and the first address
// and subheaders) is recomputed from ECMA-130's EDC and Reed-Solomon parity.
#include <cstring>

#include "segment/segment.h"

namespace korvex {

namespace {

// Shrinks raw CD sectors to their user data and restores them by recomputing sync, address,
// checksum and parity. The encoder writes the tail length, the first sector's header, the data of
// each whole sector and then the leftover bytes. The decoder reads the same layout and passes each
// sector through rebuildSector, feeding its address into the next. In check mode rebuildSector
// instead tells whether a sector can be reproduced exactly. The lookup tables are built on first
// use.
constexpr int kSector = 2352;

uint32_t edcTable[256];
uint8_t gfTimes2[256];   // f: multiplication by 2 in GF(2^8), x^8+x^4+x^3+x^2+1
uint8_t gfDivide3[256];  // b: b[i ^ f[i]] = i, i.e. division by 3
bool tablesBuilt = false;

void buildTables() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t e = i;
    for (int bit = 0; bit < 8; ++bit) e = (e >> 1) ^ ((e & 1) ? 0xD8018001u : 0);
    edcTable[i] = e;
    // XOR with 0x11D clears the ninth bit and reduces the product: 0x80 becomes 0x1D. Since i ^ f
    // is three times i, a one-to-one mapping, every entry of the division table gets filled.
    const uint32_t f = (i << 1) ^ ((i & 0x80) ? 0x11Du : 0);
    gfTimes2[i] = static_cast<uint8_t>(f);
    gfDivide3[i ^ f] = static_cast<uint8_t>(i);
  }
  tablesBuilt = true;
}

void storeEdc(uint8_t* at, uint32_t edc) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(edc >> (8 * i));
}

// Decimal digits sit in the two nibbles: 0x59 becomes 59, and toBcd reverses it.
int fromBcd(int v) { return (v >> 4) * 10 + (v & 15); }
int toBcd(int v) { return ((v / 10) * 16 + v % 10) & 0xFF; }

// Reads n bytes; what lies past the end of the stream reads as 0xFF.
void readBytes(FILE* input, uint8_t* to, int n) {
  const size_t got = fread(to, 1, static_cast<size_t>(n), input);
  if (got < static_cast<size_t>(n)) std::memset(to + got, 0xFF, static_cast<size_t>(n) - got);
}

// Writes exactly n bytes even if the input ends early, because EOF masked to a byte is 0xFF.
void copyBytes(FILE* input, FILE* output, long long n) {
  for (long long i = 0; i < n; ++i) putc_unlocked(getc_unlocked(input) & 0xFF, output);
}

}  // namespace

// Table-driven CRC, low bit first, starting at zero with no final inversion.
uint32_t cdEdc(const uint8_t* bytes, int length) {
  if (!tablesBuilt) buildTables();
  uint32_t edc = 0;
  for (int i = 0; i < length; ++i) edc = (edc >> 8) ^ edcTable[(edc ^ bytes[i]) & 0xFF];
  return edc;
}

void cdEccParity(const uint8_t* source, int majorCount, int minorCount, int majorStep, int minorStep,
                 uint8_t* destination) {
  if (!tablesBuilt) buildTables();
  const int size = majorCount * minorCount;
  for (int j = 0; j < majorCount; ++j) {
    // Starts alternate between the even and odd bytes of 16-bit words. With a step of 2 codeword j
    // starts at byte j; with a step of 86, j = 3 starts at 87.
    int i = (j >> 1) * majorStep + (j & 1);
    int a = 0, e = 0;
    for (int m = 0; m < minorCount; ++m) {
      const int v = source[i];
      i += minorStep;
      if (i >= size) i -= size;
      a = gfTimes2[a ^ v];
      e ^= v;
    }
    // Solves for the two parity bytes that make both the plain XOR and the weighted sum of the
    // codeword zero. If the last data byte is 1 and the rest are 0, a is 2 and e is 1, giving 5 /
    // 3 = 3 and then 3 ^ 1 = 2.
    a = gfDivide3[gfTimes2[a] ^ e];
    destination[j] = static_cast<uint8_t>(a);
    destination[j + majorCount] = static_cast<uint8_t>(a ^ e);
  }
}

// A previousAddress of -1 keeps the sector's own address. With check set, the sector is left
// unchanged and 0 means it cannot be reproduced; otherwise it is overwritten. Success returns 1
// for mode 1, 2 for mode 2 form 1 and 3 for form 2.
int rebuildSector(uint8_t* sector, int previousAddress, int check) {
  if (!tablesBuilt) buildTables();
  uint8_t out[kSector];
  std::memset(out, 0, sizeof out);
  std::memset(out + 1, 0xFF, 10);
  const int mode = sector[15] == 1 ? 1 : 2;
  int form = sector[15] == 3 ? 2 : 1;

  if (previousAddress == -1) {
    std::memcpy(out + 12, sector + 12, 3);
  } else {
    int minute = fromBcd((previousAddress >> 16) & 0xFF);
    int second = fromBcd((previousAddress >> 8) & 0xFF);
    int frame = fromBcd(previousAddress & 0xFF);
    // There are 75 frames to a second, so 00:01:74 is followed by 00:02:00.
    frame = (frame + 1) % 75;
    if (frame == 0) {
      second = (second + 1) % 60;
      if (second == 0) minute += 1;
    }
    out[12] = static_cast<uint8_t>(toBcd(minute));
    out[13] = static_cast<uint8_t>(toBcd(second));
    out[14] = static_cast<uint8_t>(toBcd(frame));
  }
  out[15] = static_cast<uint8_t>(mode);
  if (mode == 2) {
    std::memcpy(out + 16, sector + 16, 4);
    std::memcpy(out + 20, sector + 16, 4);
  }

  if (form == 1) {
    if (mode == 1) {
      std::memcpy(out + 16, sector + 16, 2048);
      storeEdc(out + 2064, cdEdc(out, 2064));
      cdEccParity(out + 12, 86, 24, 2, 86, out + 2076);
      // The second parity covers 52 * 43 = 2236 bytes, which include the 172 just written by the
      // first, so the order matters.
      cdEccParity(out + 12, 52, 43, 86, 88, out + 2248);
    } else {
      std::memcpy(out + 24, sector + 24, 2048);
      storeEdc(out + 2072, cdEdc(out + 16, 2056));
      uint8_t address[3];
      std::memcpy(address, out + 12, 3);
      // Mode 2 parity is computed with the four header bytes as zero; address and mode are put
      // back afterwards.
      std::memset(out + 12, 0, 4);
      cdEccParity(out + 12, 86, 24, 2, 86, out + 2076);
      cdEccParity(out + 12, 52, 43, 86, 88, out + 2248);
      std::memcpy(out + 12, address, 3);
      out[15] = 2;
    }
    // Byte 15 does not tell the forms apart in a raw sector, so a failed form 1 comparison leads
    // to a form 2 attempt.
    if (check && std::memcmp(out, sector, kSector) != 0) form = 2;
  }
  if (form == 2) {
    std::memcpy(out + 24, sector + 24, 2324);
    storeEdc(out + 2348, cdEdc(out + 16, 2332));
  }
  if (check) {
    if (std::memcmp(out, sector, kSector) != 0) return 0;
  } else {
    std::memcpy(sector, out, kSector);
  }
  return form + mode - 1;
}

void encodeCd(FILE* input, FILE* output, int length, int kind) {
  const int tail = length > 0 ? length % kSector : 0;
  putc_unlocked(tail >> 8, output);
  putc_unlocked(tail & 0xFF, output);
  uint8_t sector[kSector];
  for (long long i = 0; i < length; i += kSector) {
    if (i + kSector - 1 >= length) {
      copyBytes(input, output, length - i);
      break;
    }
    readBytes(input, sector, kSector);
    // Marks form 2 in the stored header, from which the decoder picks 2324 data bytes per sector.
    if (kind == 3) sector[15] = 3;
    const bool mode1 = sector[15] == 1;
    if (i == 0) fwrite(sector + 12, 1, mode1 ? 4 : 8, output);
    fwrite(sector + (mode1 ? 16 : 24), 1, kind == 3 ? 2324 : 2048, output);
    // Subheaders in between are not stored, but the last whole sector's is, as it may differ from
    // the first.
    if (!mode1 && i + 2 * kSector - 1 >= length) fwrite(sector + 16, 1, 4, output);
  }
}

int decodeCd(FILE* input, int transformedLength, FILE* output, OutputMode mode, FirstDifference& diff) {
  uint8_t head[2];
  readBytes(input, head, 2);
  const int tail = (head[0] << 8) | head[1];
  const long long remaining = static_cast<long long>(transformedLength) - 2;
  if (remaining <= 0) return 0;
  long long emitted = 0;
  auto emitTail = [&]() {
    for (int i = 0; i < tail; ++i)
      emitByte(output, mode, getc_unlocked(input) & 0xFF, diff, static_cast<int>(emitted + i));
    emitted += tail;
  };
  if (remaining == tail) {
    emitTail();
    return tail;
  }
  uint8_t sector[kSector];
  std::memset(sector, 0, sizeof sector);
  readBytes(input, sector + 12, 4);
  long long consumed = 4;
  if (sector[15] != 1) {
    readBytes(input, sector + 16, 4);
    consumed = 8;
  }
  const int dataSize = sector[15] == 3 ? 2324 : 2048;
  int previousAddress = -1;
  for (;;) {
    readBytes(input, sector + (sector[15] == 1 ? 16 : 24), dataSize);
    consumed += dataSize;
    if (sector[15] != 1) {
      // rebuildSector leaves 2 in this byte, so the form 2 mark must be restored before each
      // rebuild.
      if (dataSize == 2324) sector[15] = 3;
      // Exactly four bytes before the tail can only be the last sector's subheader. Otherwise the
      // previous one stays in the buffer and is reused.
      if (remaining - tail - consumed == 4) {
        readBytes(input, sector + 16, 4);
        consumed += 4;
      }
    }
    rebuildSector(sector, previousAddress, 0);
    for (int i = 0; i < kSector; ++i) emitByte(output, mode, sector[i], diff, static_cast<int>(emitted + i));
    emitted += kSector;
    previousAddress = (sector[12] << 16) | (sector[13] << 8) | sector[14];
    if (consumed >= remaining) break;
    // For two mode 1 sectors and 100 extra bytes, remaining is 4200 and consumed reaches 4 + 2 *
    // 2048 = 4100, leaving the tail of 100.
    if (remaining - consumed == tail) {
      emitTail();
      break;
    }
  }
  return static_cast<int>(emitted);
}

}  // namespace korvex
