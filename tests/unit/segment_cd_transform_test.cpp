// CD sector codes and the sector transform.
#include <gtest/gtest.h>

#include "segment_test_util.h"

namespace {

// ---- independent references ----

// The EDC polynomial x^32+x^31+x^16+x^15+x^4+x^3+x+1, bit by bit, least
// significant bit first.
uint32_t referenceEdc(const uint8_t* p, int n) {
  // Bit 31 - e holds the term x^e because the register shifts right, giving 0xD8018001. The x^32
  // term is skipped: it is the bit shifted out, and 31 - 32 would be a negative shift.
  uint32_t reflected = 0;
  for (int e : {32, 31, 16, 15, 4, 3, 1, 0})
    if (e < 32) reflected |= 1u << (31 - e);
  // The register starts at zero and is not inverted at the end, so an empty range gives 0 and an
  // appended EDC cancels to zero.
  uint32_t crc = 0;
  for (int i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ ((crc & 1) ? reflected : 0);
  }
  return crc;
}

// Shift-and-xor multiplication in GF(256). Reducing by 0x11D whenever bit 8 appears keeps a within
// a byte: gfMultiply(0x80, 2) shifts to 0x100 and reduces to 0x1D.
int gfMultiply(int a, int b) {
  int r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a <<= 1;
    if (a & 0x100) a ^= 0x11D;
    b >>= 1;
  }
  return r;
}
int gfPower(int e) {
  int r = 1;
  while (e-- > 0) r = gfMultiply(r, 2);
  return r;
}

// Both syndromes of every P and Q codeword of a form 1 sector are zero:
// sum c_i = 0 and sum c_i * alpha^(len-1-i) = 0 over data then parity.
void expectParityChecks(const Bytes& sector, bool mode2) {
  Bytes s = sector;
  // Mode 2 parity is computed as if the four header bytes were zero, so they are cleared in the
  // copy; the caller's sector keeps its address.
  if (mode2) std::fill(s.begin() + 12, s.begin() + 16, 0);
  auto check = [&](std::vector<int> codeword, const char* what, int j) {
    int s0 = 0, s1 = 0;
    const int len = static_cast<int>(codeword.size());
    for (int i = 0; i < len; ++i) {
      s0 ^= codeword[i];
      // The weight depends on position, so this sum notices two swapped bytes, which the plain xor
      // in s0 would miss. The last parity byte has weight 1.
      s1 ^= gfMultiply(codeword[i], gfPower(len - 1 - i));
    }
    EXPECT_EQ(s0, 0) << what << " " << j;
    EXPECT_EQ(s1, 0) << what << " " << j;
  };
  for (int j = 0; j < 86; ++j) {  // P: columns of 24 bytes
    std::vector<int> w;
    // The columns span bytes 12 to 2075 (12 + 85 + 86 * 23), so P also protects the header and the
    // EDC.
    for (int i = 0; i < 24; ++i) w.push_back(s[12 + j + 86 * i]);
    w.push_back(s[2076 + j]);
    w.push_back(s[2076 + 86 + j]);
    check(w, "P", j);
  }
  for (int j = 0; j < 52; ++j) {  // Q: diagonals of 43 bytes over data and P
    std::vector<int> w;
    // A step of 88 is one 86-byte row plus one 2-byte column; j & 1 picks the byte within the
    // pair. The wrap at 2236 covers 26 rows, the last two being P. For j = 3 the start is 87, and
    // i = 42 gives 3783 % 2236 = 1547, which is s[1559].
    for (int i = 0; i < 43; ++i) w.push_back(s[12 + ((j >> 1) * 86 + (j & 1) + 88 * i) % 2236]);
    w.push_back(s[2248 + j]);
    w.push_back(s[2248 + 52 + j]);
    check(w, "Q", j);
  }
}

TEST(SegmentCdCodes, EdcMatchesTheBitwisePolynomial) {
  const Bytes data = noiseBytes(2336, 5);
  for (int n : {0, 1, 7, 2056, 2336}) EXPECT_EQ(cdEdc(data.data(), n), referenceEdc(data.data(), n)) << n;
  // A CRC appended least significant byte first leaves a zero remainder.
  Bytes withEdc(data.begin(), data.begin() + 100);
  putLe32(withEdc, cdEdc(withEdc.data(), 100));
  EXPECT_EQ(cdEdc(withEdc.data(), 104), 0u);
}

TEST(SegmentCdCodes, RebuiltSectorsPassTheParityChecks) {
  for (int kind : {1, 2}) {
    SCOPED_TRACE(kind);
    const Bytes s = makeSector(kind, msfAddress(1234), 0x11223344, 9);
    expectParityChecks(s, kind == 2);
    const int edcAt = kind == 1 ? 2064 : 2072;
    // Mode 1 covers the sector from its first byte, header included. Kind 2 starts after the
    // header, so its EDC covers 2056 bytes and does not depend on the address.
    const int from = kind == 1 ? 0 : 16;
    EXPECT_EQ(cdEdc(s.data() + from, edcAt - from),
              static_cast<uint32_t>(s[edcAt] | s[edcAt + 1] << 8 | s[edcAt + 2] << 16 | s[edcAt + 3] << 24));
  }
}

// The corpus image holds genuine ECMA-130 mode 1 sectors from 00:02:00.
TEST(CorpusCd, SectorsAreRebuiltExactly) {
  const std::string path = korvex_test::corpusFile("cdrom-mode1.bin");
  KORVEX_SKIP_WITHOUT(path);
  const Bytes image = readFile(path);
  ASSERT_EQ(image.size(), 245u * 2352);
  // With -1 no predecessor is imposed, so the first sector may carry any address; each later one
  // must follow the sector before it.
  int previous = -1;
  for (int i = 0; i < 245; ++i) {
    Bytes s(image.begin() + i * 2352, image.begin() + (i + 1) * 2352);
    // 172 bytes of P (86 * 2) followed by 104 bytes of Q (52 * 2), the order they have in the
    // sector from byte 2076.
    uint8_t parity[276];
    cdEccParity(s.data() + 12, 86, 24, 2, 86, parity);
    cdEccParity(s.data() + 12, 52, 43, 86, 88, parity + 172);
    ASSERT_TRUE(std::equal(parity, parity + 276, s.begin() + 2076)) << "sector " << i;
    ASSERT_EQ(rebuildSector(s.data(), previous, 1), 1) << "sector " << i;
    ASSERT_TRUE(std::equal(s.begin(), s.end(), image.begin() + i * 2352));  // left as it was
    previous = (s[12] << 16) | (s[13] << 8) | s[14];
  }
  // 150 frames are the two seconds before the image starts, and 244 is the index of its last
  // sector.
  EXPECT_EQ(previous, msfAddress(150 + 244));
}

TEST(SegmentCdCodes, NextAddress) {
  // Addresses pack minute, second and frame as decimal digits, with 75 frames to a second:
  // 0x005974 carries through both fields to 0x010000. Past minute 99 the tens digit runs on into
  // A, so 0xA0 stands for minute 100.
  const std::vector<std::pair<int, int>> cases = {
      {0x000010, 0x000011}, {0x000074, 0x000100}, {0x005974, 0x010000}, {0x995974, 0xA00000}, {0xA05974, 0xA10000}};
  for (auto [previous, next] : cases) {
    Bytes s = makeSector(1, 0, 0, 1);
    rebuildSector(s.data(), previous, 0);
    EXPECT_EQ((s[12] << 16) | (s[13] << 8) | s[14], next) << std::hex << previous;
    // The sector just rebuilt must also pass check mode against the same predecessor, so both
    // modes agree on the next address.
    EXPECT_EQ(rebuildSector(s.data(), previous, 1), 1);
  }
}

TEST(SegmentCdCodes, CheckModeRejects) {
  Bytes mode1 = makeSector(1, msfAddress(200), 0, 3);
  Bytes flipped = mode1;
  flipped[1000] ^= 0x20;
  Bytes form2 = makeSector(3, msfAddress(200), 0x00200000, 3);
  Bytes form2ZeroEdc = form2;
  std::fill(form2ZeroEdc.begin() + 2348, form2ZeroEdc.end(), 0);
  Bytes form1 = makeSector(2, msfAddress(200), 0x00000800, 3);
  Bytes form1Copy = form1;
  form1Copy[21] ^= 1;  // subheader copy differs
  EXPECT_EQ(rebuildSector(mode1.data(), -1, 1), 1);
  EXPECT_EQ(rebuildSector(form1.data(), -1, 1), 2);
  EXPECT_EQ(rebuildSector(form2.data(), -1, 1), 3);
  // A predecessor of 200 calls for address 201, but the sector carries 200, so even an otherwise
  // valid sector is refused.
  EXPECT_EQ(rebuildSector(mode1.data(), msfAddress(200), 1), 0);  // address must follow
  EXPECT_EQ(rebuildSector(mode1.data(), msfAddress(199), 1), 1);
  for (Bytes* bad : {&flipped, &form2ZeroEdc, &form1Copy}) {
    const Bytes before = *bad;
    EXPECT_EQ(rebuildSector(bad->data(), -1, 1), 0);
    // Check mode must leave the buffer untouched when it refuses a sector, not only when it
    // accepts one.
    EXPECT_EQ(*bad, before);
  }
}

// ---- the transform ----

Bytes transformCd(const Bytes& block, int kind) {
  TempFile in(block), out;
  encodeCd(in.get(), out.get(), static_cast<int>(block.size()), kind);
  return out.contents();
}

// The restored length; in Compare mode the first difference goes to
// difference.
int restoreCd(const Bytes& transformed, const Bytes& against, OutputMode mode, Bytes* written, long* unread = nullptr,
              FirstDifference* difference = nullptr) {
  // For Compare the output file is filled beforehand with the expected bytes; in the other modes
  // it starts empty, so whatever it holds afterwards came from the decoder.
  TempFile in(transformed), out(mode == OutputMode::Compare ? against : Bytes());
  FirstDifference diff;
  const int length = decodeCd(in.get(), static_cast<int>(transformed.size()), out.get(), mode, diff);
  if (unread) {
    // The position has to be taken before seeking to the end; the distance between the two is what
    // the decoder left unread.
    const long at = ftell(in.get());
    fseek(in.get(), 0, SEEK_END);
    *unread = ftell(in.get()) - at;
  }
  // Buffered output must reach the file before its contents are read back.
  fflush(out.get());
  if (written) *written = out.contents();
  if (difference) *difference = diff;
  return length;
}

FirstDifference compareCd(const Bytes& transformed, const Bytes& against, long* unread = nullptr) {
  FirstDifference diff;
  restoreCd(transformed, against, OutputMode::Compare, nullptr, unread, &diff);
  return diff;
}

// The transform's layout, then Compare, Write and Discard through the inverse.
void expectCdRoundTrip(const Bytes& block, int kind, size_t transformedSize) {
  const Bytes transformed = transformCd(block, kind);
  ASSERT_EQ(transformed.size(), transformedSize);
  // The first two bytes hold, high byte first, the length of the tail after the last whole sector:
  // 100 for four sectors plus 100 bytes, 1000 for a 1000-byte block.
  EXPECT_EQ((transformed[0] << 8) | transformed[1], static_cast<int>(block.size() % 2352));
  long unread = -1;
  EXPECT_EQ(compareCd(transformed, block, &unread), std::nullopt);
  EXPECT_EQ(unread, 0);
  Bytes written;
  EXPECT_EQ(restoreCd(transformed, {}, OutputMode::Write, &written), static_cast<int>(block.size()));
  EXPECT_EQ(written, block);
  EXPECT_EQ(restoreCd(transformed, {}, OutputMode::Discard, &written), static_cast<int>(block.size()));
  EXPECT_TRUE(written.empty());
}

TEST(SegmentCdTransform, LayoutsAndRoundTrips) {
  struct Case {
    const char* name;
    Bytes block;
    int kind;
    size_t transformedSize;
  };
  Bytes withTail = makeSectors(1, 150, 4);
  append(withTail, textBytes(100));
  Bytes form1LastSubheader = makeSectors(2, 150, 2, 0x01000800);
  append(form1LastSubheader, makeSectors(2, 152, 1, 0x01010800));
  // Sizes add up as 2 bytes of tail length, the first sector's header (4 bytes, or 8 with a
  // subheader), the user data of each sector, 4 more bytes for kinds 2 and 3, and the raw tail.
  // Four mode 1 sectors and 100 bytes give 2 + 4 + 8192 + 100 = 8298. A block without a whole
  // sector stores no header.
  const std::vector<Case> cases = {
      {"mode 1, 10 sectors", makeSectors(1, 150, 10), 1, 2 + 4 + 10 * 2048},
      {"mode 2 form 1, 3 sectors", makeSectors(2, 150, 3), 2, 2 + 8 + 3 * 2048 + 4},
      {"mode 2 form 2, 3 sectors", makeSectors(3, 150, 3), 3, 2 + 8 + 3 * 2324 + 4},
      {"tail of 100 bytes", withTail, 1, 2 + 4 + 4 * 2048 + 100},
      {"shorter than a sector", textBytes(1000), 1, 2 + 1000},
      {"across 00:59:74", makeSectors(1, 59 * 75 + 73, 3), 1, 2 + 4 + 3 * 2048},
      {"minute 99 to 100", makeSectors(2, 99 * 4500 + 59 * 75 + 74, 2), 2, 2 + 8 + 2 * 2048 + 4},
      {"last subheader differs", form1LastSubheader, 2, 2 + 8 + 3 * 2048 + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectCdRoundTrip(c.block, c.kind, c.transformedSize);
  }
}

TEST(CorpusCd, ImageRoundTrips) {
  const std::string path = korvex_test::corpusFile("cdrom-mode1.bin");
  KORVEX_SKIP_WITHOUT(path);
  expectCdRoundTrip(readFile(path), 1, 2 + 4 + 245 * 2048);
}

TEST(SegmentCdTransform, FirstSectorHeaderIsStored) {
  const Bytes t2 = transformCd(makeSectors(3, 150, 3, 0x01020304), 3);
  // After the tail length come the address, the kind and the subheader. The fourth byte is the
  // kind passed to the encoder, 3 here for form 2.
  EXPECT_EQ(Bytes(t2.begin() + 2, t2.begin() + 10), Bytes({0x00, 0x02, 0x00, 3, 1, 2, 3, 4}));
  const Bytes t1 = transformCd(makeSectors(1, 151, 1), 1);
  EXPECT_EQ(Bytes(t1.begin() + 2, t1.begin() + 6), Bytes({0x00, 0x02, 0x01, 1}));
}

// What the transform cannot represent shows up as a difference in Compare.
TEST(SegmentCdTransform, VerificationFailsWhereSectorsCannotBeRebuilt) {
  Bytes middleSubheader = makeSectors(2, 150, 1, 0x01000800);
  // The second sector already has the new subheader, so the change is not confined to the last
  // sector, and the first difference falls on its byte 16.
  append(middleSubheader, makeSectors(2, 151, 2, 0x02000800));
  Bytes badEdc = makeSectors(1, 150, 3);
  badEdc[2352 + 2065] ^= 1;
  Bytes addressJump = makeSectors(1, 150, 2);
  // The sector after 151 is rebuilt as 00:02:02 but the block has 00:02:20. Minute and second
  // agree, so the first difference is the frame byte, 14.
  append(addressJump, makeSectors(1, 170, 1));
  const std::vector<std::tuple<const char*, Bytes, int, int>> cases = {
      {"subheader change in the middle", middleSubheader, 2, 2352 + 16},
      {"wrong EDC", badEdc, 1, 2352 + 2065},
      {"address jump", addressJump, 1, 2 * 2352 + 14},
  };
  for (const auto& [name, block, kind, diff] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(compareCd(transformCd(block, kind), block), diff);
  }
}

}  // namespace
