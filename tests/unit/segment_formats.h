// Minimal files of the recognised audio and image formats (WAV, AIFF, MOD, S3M, BMP, SGI, TIFF,
// TGA), built in code for the detection tests.
#pragma once
#include "segment_test_util.h"

// fmtSize should be 16 or 18, the sizes for which every announced format byte is written.
// extraChunk is inserted as it stands, so it must bring its own tag and length.
inline Bytes wavFile(int channels, int bits, int dataSize, const Bytes& extraChunk = {}, int fmtSize = 16) {
  Bytes b;
  putText(b, "RIFF");
  // Counts what follows this field: with 100 data bytes and no extra chunk, 4 + 8 + 16 + 0 + 8 +
  // 100 = 136, in a file of 144 bytes.
  putLe32(b, 4 + 8 + fmtSize + extraChunk.size() + 8 + dataSize);
  putText(b, "WAVEfmt ");
  putLe32(b, fmtSize);
  putLe16(b, 1);
  putLe16(b, channels);
  putLe32(b, 8000);
  putLe32(b, 8000 * channels * bits / 8);
  putLe16(b, channels * bits / 8);
  putLe16(b, bits);
  if (fmtSize == 18) putLe16(b, 0);
  append(b, extraChunk);
  putText(b, "data");
  putLe32(b, dataSize);
  putFill(b, dataSize, 0x11);
  return b;
}

inline Bytes aiffFile(int channels, int bits, int dataSize, const Bytes& extraChunk = {}) {
  Bytes b;
  putText(b, "FORM");
  // 26 is the COMM chunk with its 8-byte header, and 16 is the SSND header plus the two zero words
  // before the samples.
  putBe32(b, 4 + 26 + extraChunk.size() + 16 + dataSize);
  putText(b, "AIFFCOMM");
  putBe32(b, 18);
  putBe16(b, channels);
  // Sample frames, not bytes: 400 bytes of 16-bit stereo give 400 / 2 / 2 = 100. With bits below 8
  // this would divide by zero.
  putBe32(b, dataSize / channels / (bits / 8));
  putBe16(b, bits);
  putFill(b, 10, 0x40);
  append(b, extraChunk);
  putText(b, "SSND");
  putBe32(b, dataSize + 8);
  putBe32(b, 0);
  putBe32(b, 0);
  putFill(b, dataSize, 0x22);
  return b;
}

// A module with the given signature, sample word counts and highest pattern.
inline Bytes modFile(const char* signature, std::vector<int> sampleWords, int highestPattern, int channels) {
  // The 20-byte title, 31 sample headers of 30 bytes, two single bytes and 128 orders put the
  // signature at offset 1080.
  Bytes b = textBytes(20, 3);
  for (int j = 0; j < 31; ++j) {
    putFill(b, 22, 0);
    putBe16(b, j < static_cast<int>(sampleWords.size()) ? sampleWords[j] : 0);
    putFill(b, 6, 0);
  }
  b.push_back(4);
  b.push_back(0x7F);
  // A highestPattern of 5 gives the orders 5, 4, 5, 0, 0 and so on. The largest order must equal
  // highestPattern, since that many patterns plus one are stored after the signature.
  for (int i = 0; i < 128; ++i) b.push_back(i < 3 && highestPattern > i % 2 ? highestPattern - i % 2 : 0);
  putText(b, signature);
  putFill(b, (highestPattern + 1) * channels * 256, 0x05);
  long samples = 0;
  for (int w : sampleWords) samples += 2 * w;
  putFill(b, samples, 0x33);
  return b;
}

// S3M with two sample instruments (paragraphs 12 and 20, 100 and 50 bytes).
inline Bytes s3mFile(int secondFlags = 0, int secondPointer = 9) {
  Bytes b = textBytes(28, 5);
  b.push_back(0x1A);
  b.push_back(0x10);
  putLe16(b, 0);
  putLe16(b, 2);  // orders
  putLe16(b, 2);  // instruments
  putLe16(b, 0);  // patterns
  putLe16(b, 0);
  putLe16(b, 0x1320);
  putLe16(b, 2);
  putText(b, "SCRM");
  b.resize(96, 0);
  b.push_back(0);
  b.push_back(0xFF);
  putLe16(b, 7);
  // Pointers count 16-byte paragraphs: 7 is offset 112 and the default 9 is offset 144, where the
  // two 32-byte headers land. Another value moves only the pointer, not the header.
  putLe16(b, secondPointer);
  b.resize(112, 0);
  auto instrument = [&](int memseg, int length, int flags) {
    Bytes in(32, 0);
    in[0] = 1;
    in[14] = memseg & 0xFF;
    in[15] = memseg >> 8;
    in[16] = length & 0xFF;
    in[17] = length >> 8;
    in[31] = flags;
    return in;
  };
  append(b, instrument(12, 100, 0));
  append(b, instrument(20, 50, secondFlags));
  // The second sample starts at 20 * 16 = 320 and has 50 bytes, so the file ends exactly with it.
  b.resize(370, 0x44);
  return b;
}

inline Bytes bmpFile(int bits, int width, int height) {
  const int palette = bits == 1 ? 8 : bits == 8 ? 1024 : 0;
  // Rows are padded to 4 bytes: a width of 33 takes 8 bytes at 1 bit, a width of 5 takes 8 at 8
  // bits and 16 at 24 bits.
  const int row = bits == 1 ? ((width - 1) / 32) * 4 + 4 : bits == 8 ? (width + 3) & ~3 : (width * 3 + 3) & ~3;
  // A negative height marks a top-down image; the header keeps the sign while the sizes use the
  // absolute value.
  const int rows = height < 0 ? -height : height;
  Bytes b;
  putText(b, "BM");
  putLe32(b, 54 + palette + row * rows);
  putLe32(b, 0);
  putLe32(b, 54 + palette);
  putLe32(b, 40);
  putLe32(b, width);
  putLe32(b, static_cast<uint32_t>(height));
  putLe16(b, 1);
  putLe16(b, bits);
  putFill(b, 24, 0);
  putFill(b, palette, 0);
  putFill(b, row * rows, 0x66);
  return b;
}

inline Bytes sgiFile(int x, int y, int z) {
  Bytes b = {0x01, 0xDA, 0x00, 0x01};
  putBe16(b, 3);
  putBe16(b, x);
  putBe16(b, y);
  putBe16(b, z);
  b.resize(512, 0);
  putFill(b, x * y * z, 0x55);
  return b;
}

// Little-endian TIFF, one strip right after the directory.
inline Bytes tiffFile(int width, int height, int samples, int bits, int compression = 1) {
  struct Entry {
    int tag, type;
    uint32_t count, value;
  };
  std::vector<Entry> entries = {{256, 3, 1, static_cast<uint32_t>(width)},
                                {257, 3, 1, static_cast<uint32_t>(height)},
                                {258, 3, static_cast<uint32_t>(samples), static_cast<uint32_t>(bits)},
                                {259, 3, 1, static_cast<uint32_t>(compression)},
                                {262, 3, 1, samples == 3 ? 2u : 1u},
                                {273, 4, 1, 0},
                                {277, 3, 1, static_cast<uint32_t>(samples)}};
  const uint32_t strip = 8 + 2 + 12 * entries.size() + 4;
  // With seven entries the strip starts at 8 + 2 + 84 + 4 = 98. Index 5 must remain the strip
  // offset entry, tag 273.
  entries[5].value = strip;
  Bytes b = {'I', 'I', 0x2A, 0x00};
  putLe32(b, 8);
  putLe16(b, entries.size());
  for (const Entry& e : entries) {
    putLe16(b, e.tag);
    putLe16(b, e.type);
    putLe32(b, e.count);
    putLe32(b, e.value);
  }
  putLe32(b, 0);
  const int row = bits == 1 ? (width + 7) / 8 : width * samples;
  putFill(b, row * height, 0x77);
  return b;
}

// kind 1 colour-mapped, 2 true colour, 3 grey.
inline Bytes tgaFile(int kind, int width, int height) {
  Bytes b;
  if (kind == 1)
    b = {0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x18};
  else
    b = {0x00, 0x00, static_cast<uint8_t>(kind), 0x00, 0x00, 0x00, 0x00, 0x00};
  putFill(b, 4, 0);
  putLe16(b, width);
  putLe16(b, height);
  b.push_back(kind == 2 ? 24 : 8);
  b.push_back(0x20);
  if (kind == 1) putFill(b, 768, 0x12);
  putFill(b, width * height * (kind == 2 ? 3 : 1), 0x88);
  return b;
}
