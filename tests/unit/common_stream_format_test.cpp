// The stream format's constants and helpers (common/stream_format.h).
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/stream_format.h"

using namespace korvex;

// Format pins: these bytes are in every stored archive.
TEST(StreamFormat, HeaderBytesAndLevels) {
  for (int level = 0; level <= 8; ++level) {
    const auto h = format::header(level);
    EXPECT_EQ(std::string(h.data(), h.size()), std::string("korvex\0", 7) + static_cast<char>('0' + level));
    const format::HeaderLevel read = format::readHeader(reinterpret_cast<const unsigned char*>(h.data()));
    EXPECT_TRUE(read.magic);
    EXPECT_EQ(read.level, level);
  }
  const unsigned char nine[] = {'k', 'o', 'r', 'v', 'e', 'x', 0, '9'};
  EXPECT_TRUE(format::readHeader(nine).magic);
  EXPECT_FALSE(format::readHeader(nine).level.has_value()) << "a level this version does not know";
  const unsigned char other[] = {'k', 'o', 'r', 'v', 'e', 'y', 0, '1'};
  EXPECT_FALSE(format::readHeader(other).magic);
}

TEST(StreamFormat, WordsAreBigEndianAndRoundTrip) {
  std::vector<int> bytes;
  format::putWord(0x01020304u, [&](int b) { bytes.push_back(b); });
  EXPECT_EQ(bytes, (std::vector<int>{1, 2, 3, 4}));
  for (uint32_t v : {0u, 1u, 255u, 0x80000000u, 0xFFFFFFFFu, 0x12345678u}) {
    bytes.clear();
    format::putWord(v, [&](int b) { bytes.push_back(b); });
    size_t at = 0;
    // getWord keeps only the low byte of what it is given (a decoder may
    // hand out -1 past the end).
    EXPECT_EQ(format::getWord([&] { return bytes[at++] | 0x100; }), v);
  }
}

// Format pins: the type byte of each block type, as stored archives hold it.
const std::pair<BlockType, int> typeBytes[] = {
    {BlockType::Default, 0}, {BlockType::Jpeg, 1},    {BlockType::Hdr, 2},
    {BlockType::Image1b, 3}, {BlockType::Image8b, 4}, {BlockType::Image24b, 5},
    {BlockType::Audio, 6},   {BlockType::Exe, 7},     {BlockType::Cd, 8},
};

// Every other byte, and the decoder's -1 past the end, names no type.
TEST(StreamFormat, TypeBytesConvertBothWaysAndNoOtherByteNamesAType) {
  for (const auto& [type, byte] : typeBytes) {
    EXPECT_EQ(format::typeByte(type), byte);
    EXPECT_EQ(format::blockTypeFromByte(byte), type) << byte;
  }
  int known = 0;
  for (int byte = -1; byte < 256; ++byte) known += format::blockTypeFromByte(byte).has_value();
  EXPECT_EQ(known, kBlockTypes);
  EXPECT_EQ(kBlockTypes, static_cast<int>(std::size(typeBytes)));
}

// The core model follows headers by these counts; they must agree with the
// sizes the writer uses.
TEST(StreamFormat, BlockHeaderSizesAndTheModelsCounts) {
  int withInfo = 0;
  for (const auto& [type, byte] : typeBytes) {
    const bool info = format::blockHasInfo(type);
    withInfo += info;
    EXPECT_EQ(info, byte >= 3 && byte <= 6) << byte;  // the image and audio types
    EXPECT_EQ(-format::blockHeaderSize(type), info ? format::kInfoRead : format::kLengthRead) << byte;
  }
  EXPECT_EQ(withInfo, 4);
  EXPECT_EQ(format::kTypeRead, -1);  // format pins
  EXPECT_EQ(format::kLengthRead, -5);
  EXPECT_EQ(format::kInfoRead, -9);
}
