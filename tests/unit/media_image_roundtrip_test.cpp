// Image blocks through the coder: grey, colour and bilevel ones, and row lengths a damaged
// archive could carry, decode to their input; the image models beat the order contexts.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "coder_roundtrip.h"

namespace {

uint32_t nextRandom(uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

void appendBigEndian(Bytes& out, int v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> shift));
}

Bytes withHeader(int type, const Bytes& body, int info) {
  Bytes out{static_cast<uint8_t>(type)};
  appendBigEndian(out, static_cast<int>(body.size()));
  appendBigEndian(out, info);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A smooth bowl of shading with noise that no byte-order context repeats;
// the channels of a pixel share most of it, as in photographs.
Bytes shaded(int rowBytes, int rows, int stride, uint32_t seed) {
  Bytes b(rowBytes * rows);
  const int columns = rowBytes / stride;
  int noise = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < rowBytes; ++x) {
      const int channel = x % stride, dx = x / stride - columns / 3, dy = y - rows / 2;
      if (channel == 0) noise = static_cast<int>(nextRandom(seed) % 9);
      const int v = 30 + (dx * dx + dy * dy) / 8 + channel * 25 + noise + static_cast<int>(nextRandom(seed) % 2);
      b[y * rowBytes + x] = static_cast<uint8_t>(v);
    }
  return b;
}

// 24-bit blocks reach the model as the pipeline stores them: green,
// green - red, green - blue.
Bytes colourDeltas(Bytes b) {
  for (size_t k = 0; k + 2 < b.size(); k += 3) {
    const uint8_t r = b[k], g = b[k + 1], bl = b[k + 2];
    b[k] = g;
    b[k + 1] = static_cast<uint8_t>(g - r);
    b[k + 2] = static_cast<uint8_t>(g - bl);
  }
  return b;
}

// A filled disc and a few lines, eight pixels per byte.
Bytes drawing(int rowBytes, int rows) {
  Bytes b(rowBytes * rows);
  const int width = 8 * rowBytes;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < width; ++x) {
      const int dx = x - width / 2, dy = y - rows / 2;
      const bool ink = dx * dx + dy * dy < rows * rows / 8 || y % 9 == 0 || (x + y) % 23 == 0;
      if (ink) b[y * rowBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
  return b;
}

Bytes randomBody(int n, uint32_t seed) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(nextRandom(seed));
  return b;
}

struct ImageCase {
  const char* name;
  int type;
  Bytes body;
  int info;
};

// Image blocks as the pipeline writes them, and blocks whose row length a
// damaged archive could carry: it must decode without reading out of bounds.
const std::vector<ImageCase>& imageCases() {
  static const std::vector<ImageCase> all = {
      {"gray", 4, shaded(64, 48, 1, 1), 64},
      {"rgb", 5, colourDeltas(shaded(150, 32, 3, 2)), 150},
      {"bilevel", 3, drawing(12, 64), 12},
      {"grayZeroRow", 4, randomBody(300, 3), 0},
      {"grayNegativeRow", 4, randomBody(300, 4), -1},
      {"rgbHugeRow", 5, randomBody(300, 5), INT_MAX},
      {"rgbMostNegativeRow", 5, randomBody(300, 6), INT_MIN},
      {"rgbOnePixelRow", 5, randomBody(300, 7), 3},
      {"bilevelMostNegativeRow", 3, randomBody(300, 8), INT_MIN},
      {"bilevelHugeRow", 3, randomBody(300, 9), 0x40000001},
  };
  return all;
}

class ImageRoundTrip : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(ImageRoundTrip, DecodesEveryImageBlock) {
  const int level = GetParam();
  for (const ImageCase& c : imageCases()) {
    SCOPED_TRACE(c.name);
    const Bytes input = withHeader(c.type, c.body, c.info);
    const Bytes archive = compressFresh(input, level);
    ASSERT_FALSE(archive.empty());
    EXPECT_EQ(decompressFresh(archive, input.size(), level), input);
  }
}

// On the images they are made for, the image models must beat the core's
// order-n contexts (level 1: no general models) on the same bytes coded as a
// default block.
TEST(ImageModels, BeatTheOrderContexts) {
  for (const ImageCase& c : imageCases()) {
    if (std::string(c.name).find("Row") != std::string::npos) continue;
    SCOPED_TRACE(c.name);
    const size_t modelled = compressFresh(withHeader(c.type, c.body, c.info), 1).size();
    Bytes plain{0};
    appendBigEndian(plain, static_cast<int>(c.body.size()));
    plain.insert(plain.end(), c.body.begin(), c.body.end());
    const size_t general = compressFresh(plain, 1).size();
    EXPECT_LT(modelled * 10, general * 9) << modelled << " bytes as image, " << general << " as default data";
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, ImageRoundTrip, ::testing::Values(1, 5));
