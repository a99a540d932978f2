// The executable transform: exact rewritten bytes and exact inversion.
#include <gtest/gtest.h>

#include "segment_test_util.h"

namespace {

Bytes transformExe(const Bytes& block, int begin) {
  TempFile in(block), out;
  encodeExe(in.get(), out.get(), static_cast<int>(block.size()), begin);
  return out.contents();
}

// Runs the inverse on transformed bytes against original in Compare mode
// and in Write mode; returns the first difference and checks every byte
// was consumed.
FirstDifference checkExe(const Bytes& transformed, const Bytes& original, Bytes* written = nullptr) {
  FirstDifference diff;
  {
    SideFileCoder side(transformed);
    TempFile against(original);
    EXPECT_EQ(decodeExe(side.coder(), static_cast<int>(transformed.size()), against.get(), OutputMode::Compare, diff,
                        nullptr, 0, 0),
              static_cast<int>(transformed.size()) - 4);
    EXPECT_EQ(side.unread(), 0);
  }
  if (written) {
    SideFileCoder side(transformed);
    TempFile out;
    FirstDifference unused;
    decodeExe(side.coder(), static_cast<int>(transformed.size()), out.get(), OutputMode::Write, unused, nullptr, 0, 0);
    fflush(out.get());
    *written = out.contents();
  }
  return diff;
}

TEST(SegmentExe, ExactTransformedBytes) {
  struct Case {
    const char* name;
    Bytes block;
    int begin;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"call", {0x90, 0xE8, 0x10, 0, 0, 0}, 0, {0, 0, 0, 0, 0x90, 0xE8, 0xB0, 0xB0, 0xA6, 0x00}},
      {"backward call", {0x90, 0xE8, 0xF0, 0xFF, 0xFF, 0xFF}, 0, {0, 0, 0, 0, 0x90, 0xE8, 0x4F, 0x4F, 0x46, 0xFF}},
      {"begin above 2^31",
       {0x90, 0xE8, 0x10, 0, 0, 0},
       static_cast<int>(0x80000010u),
       {0x80, 0, 0, 0x10, 0x90, 0xE8, 0xB0, 0xB0, 0x96, 0x00}},
      {"conditional jump",
       {0x90, 0x0F, 0x85, 0x10, 0, 0, 0, 0x90},
       0,
       {0, 0, 0, 0, 0x90, 0x0F, 0x85, 0xB0, 0xB0, 0xA7, 0x00, 0x90}},
      {"far target untouched", {0x90, 0xE8, 0x10, 0, 0, 0x7F}, 0, {0, 0, 0, 0, 0x90, 0xE8, 0x10, 0, 0, 0x7F}},
      {"opcode at chunk position 0", {0xE8, 0x10, 0, 0, 0, 0x90}, 0, {0, 0, 0, 0, 0xE8, 0x10, 0, 0, 0, 0x90}},
      {"five bytes", {0x90, 0xE8, 0x10, 0, 0}, 0, {0, 0, 0, 0, 0x90, 0xE8, 0x10, 0, 0}},
      {"operand past the block end", {0x90, 0x90, 0xE8, 0x10, 0, 0}, 0, {0, 0, 0, 0, 0x90, 0x90, 0xE8, 0x10, 0, 0}},
      // The higher call is rewritten first; its new operand makes the lower
      // one convertible.
      {"overlapping calls",
       {0x90, 0xE8, 0xE8, 0xA9, 0, 0, 0, 0},
       0,
       {0, 0, 0, 0, 0x90, 0xE8, 0x00, 0x00, 0x5E, 0x00, 0x00, 0x00}},
      {"overlap that blocks the lower call",
       {0x90, 0xE8, 0xE8, 0, 0, 0, 0, 0},
       0,
       {0, 0, 0, 0, 0x90, 0xE8, 0xE8, 0xB0, 0xB0, 0xB7, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes transformed = transformExe(c.block, c.begin);
    EXPECT_EQ(transformed, c.expected);
    Bytes written;
    EXPECT_EQ(checkExe(transformed, c.block, &written), std::nullopt);
    EXPECT_EQ(written, c.block);
  }
}

TEST(SegmentExe, ChunkLimits) {
  Bytes block = textBytes(3 * 65536 + 123);
  auto call = [&](size_t at) {
    block[at] = 0xE8;
    block[at + 1] = 0x10;
    block[at + 2] = block[at + 3] = block[at + 4] = 0;
  };
  call(65533);             // operand crosses the end of chunk 0
  call(65538);             // converted, counted from the block start
  call(131072);            // opcode at position 0 of chunk 2
  call(block.size() - 5);  // operand ends at the block end: converted
  const Bytes transformed = transformExe(block, 0);
  ASSERT_EQ(transformed.size(), block.size() + 4);
  auto operandAt = [&](size_t at) { return Bytes(transformed.begin() + 4 + at + 1, transformed.begin() + 4 + at + 5); };
  auto converted = [](uint32_t target) {
    return Bytes({static_cast<uint8_t>(((target >> 16) & 0xFF) ^ 0xB0),
                  static_cast<uint8_t>(((target >> 8) & 0xFF) ^ 0xB0), static_cast<uint8_t>((target & 0xFF) ^ 0xB0),
                  0});
  };
  EXPECT_EQ(operandAt(65533), Bytes({0x10, 0, 0, 0}));
  EXPECT_EQ(operandAt(65538), converted(65538 + 5 + 0x10));
  EXPECT_EQ(operandAt(131072), Bytes({0x10, 0, 0, 0}));
  EXPECT_EQ(operandAt(block.size() - 5), converted(static_cast<uint32_t>(block.size()) + 0x10));
  Bytes written;
  EXPECT_EQ(checkExe(transformed, block, &written), std::nullopt);
  EXPECT_EQ(written, block);
}

// Arbitrary bytes with many candidates of every kind invert exactly,
// whatever begin is.
TEST(SegmentExe, NoiseRoundTrips) {
  Bytes block = noiseBytes(200000, 11);
  for (size_t i = 0; i + 6 < block.size(); i += 97) {
    block[i] = i % 3 ? 0xE8 : 0x0F;
    block[i + 1] = i % 3 ? block[i + 1] : 0x84;
    block[i + 5] = (i & 1) ? 0xFF : 0x00;
  }
  for (int begin : {0, 12345, -7}) {
    Bytes written;
    EXPECT_EQ(checkExe(transformExe(block, begin), block, &written), std::nullopt);
    EXPECT_EQ(written, block);
  }
}

// Blocks shorter than the inverse's window consume exactly their own bytes,
// so whatever the coder holds next is left for the next segment.
TEST(SegmentExe, ShortBlocksLeaveTheFollowingBytes) {
  for (size_t length = 1; length <= 6; ++length) {
    SCOPED_TRACE(length);
    const Bytes block = {0x90, 0xE8, 0x01, 0xFF, 0xD8, 0xFF};
    const Bytes shortBlock(block.begin(), block.begin() + length);
    Bytes stream = transformExe(shortBlock, 1000);
    stream.push_back(0x07);  // the next segment's type byte
    SideFileCoder side(stream);
    TempFile out;
    FirstDifference diff;
    EXPECT_EQ(decodeExe(side.coder(), static_cast<int>(length + 4), out.get(), OutputMode::Write, diff, nullptr, 0, 0),
              static_cast<int>(length));
    fflush(out.get());
    EXPECT_EQ(out.contents(), shortBlock);
    EXPECT_EQ(side.unread(), 1);
  }
}

TEST(SegmentExe, CompareReportsTheFirstDifference) {
  Bytes block = {0x90, 0xE8, 0x10, 0, 0, 0, 0x41, 0x42, 0x43};
  Bytes transformed = transformExe(block, 0);
  Bytes other = block;
  other[3] = 0x01;
  other[7] = 0x00;
  EXPECT_EQ(checkExe(transformed, other), 3);
  other.resize(5);  // the file ends early: a byte reads as EOF
  EXPECT_EQ(checkExe(transformed, other), 3);
}

}  // namespace
