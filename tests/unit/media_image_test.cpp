// The image models' contexts: the 24-bit, 8-bit and 1-bit neighbours and formulas, the bilevel
// row registers, and the colour and grey models' inputs, selectors and tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "byte_push.h"
#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "engine/numeric.h"
#include "media/bilevel_image_model.h"
#include "media/gray_image_model.h"
#include "media/rgb_image_model.h"
#include "models/core_model.h"

namespace {

// Linear congruential step modulo 2^32 that advances the caller's seed in place, so a fixed seed
// gives the same pixels on every run. Both constants are odd, so the lowest bit of the state just
// alternates; dropping the low eight bits keeps such short cycles out of the result.
uint32_t nextRandom(uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

// Rounds toward minus infinity whatever the sign, as the image contexts do.
int floorShift(int v, int k) {
  const int d = 1 << k;
  // Division truncates toward zero, so a negative value is made positive, rounded up and negated
  // again: for v = -255 and k = 1 this is -((255 + 1) / 2) = -128, where -255 / 2 would give -127.
  return v >= 0 ? v / d : -((-v + d - 1) / d);
}

// Conversion wraps modulo 2^32, so a negative difference reaches combineHash as its two's
// complement: -1 becomes 0xFFFFFFFF.
uint32_t u(int v) { return static_cast<uint32_t>(v); }

// A raster of rows of rowBytes bytes, pushed into the history up to (not
// including) the byte at index target.
struct Raster {
  int rowBytes;
  std::vector<uint8_t> bytes;
  int at(int row, int column) const { return bytes[row * rowBytes + column]; }
  // Stops short of target so that the contexts are computed while that byte is still the next one
  // to be coded. The history must have been reset first, or byte k would not sit at position k.
  void pushUpTo(int target) const {
    for (int k = 0; k < target; ++k) pushByte(bytes[k]);
  }
};

Raster randomRaster(int rowBytes, int rows, uint32_t seed) {
  Raster r{rowBytes, std::vector<uint8_t>(rowBytes * rows)};
  for (auto& b : r.bytes) b = static_cast<uint8_t>(nextRandom(seed));
  return r;
}

}  // namespace

// ---- 24-bit contexts ----

TEST(RgbImageContexts, UniformImage) {
  for (int value : {0, 1, 128, 255}) {
    resetCodingState(0);
    // 300 bytes are five rows of 60, so the neighbours one and two rows up all hold the value.
    // Each prediction of the form a + b - c then collapses to the value itself.
    for (int k = 0; k < 300; ++k) pushByte(value);
    RgbImageContexts cx;
    rgbImageContexts(testState(), 60, cx);
    SCOPED_TRACE(value);
    for (int j = 0; j < 8; ++j) EXPECT_EQ(cx.direct[j], value) << "direct map " << j + 1;
    EXPECT_EQ(cx.direct[8], (4 * value) >> 3);  // no spread
    // The channel, taken from the byte position, sits above the low four bits, which number the
    // context within the channel. Here 300 % 3 is 0, so the context numbers are plainly 1 to 13.
    const uint32_t k = (300 % 3) << 4;
    EXPECT_EQ(cx.hashed[0], combineHash(k + 1, u(value)));
    EXPECT_EQ(cx.hashed[12], combineHash(k + 13, u(value), 0));
  }
}

// Every byte is 40, so the left neighbour is the same for all three channels and only the channel
// part can tell the hashes apart. Positions 99, 100 and 101 give channels 0, 1 and 2, hence
// context numbers 1, 17 and 33.
TEST(RgbImageContexts, ChannelOffsetSeparatesTheChannels) {
  resetCodingState(0);
  for (int k = 0; k < 99; ++k) pushByte(40);
  uint32_t first[3];
  for (int c = 0; c < 3; ++c) {
    RgbImageContexts cx;
    rgbImageContexts(testState(), 30, cx);
    first[c] = cx.hashed[0];
    EXPECT_EQ(cx.hashed[0], combineHash(u(((99 + c) % 3) << 4) + 1, 40));
    pushByte(40);
  }
  EXPECT_NE(first[0], first[1]);
  EXPECT_NE(first[1], first[2]);
}

// The offsets, read as pixel positions: same channel, one row is rowBytes.
TEST(RgbImageContexts, NeighboursByPosition) {
  const int width = 8, w = 3 * width + 2;  // rows padded to a multiple of 4
  const Raster img = randomRaster(w, 6, 17);
  // Pixel 4 of row 3 leaves two whole pixels on either side and more than two rows above, so no
  // neighbour used below wraps around a row edge or falls before the start of the image.
  const int y = 3, x = 4, c = 2;
  // Positive dx counts pixels to the left and positive dy rows up, so P(-1, 1, c) is above and to
  // the right. On the current pixel only channels below c are already in the history.
  auto P = [&](int dx, int dy, int channel) { return img.at(y - dy, 3 * (x - dx) + channel); };
  resetCodingState(0);
  const int target = y * w + 3 * x + c;
  img.pushUpTo(target);
  RgbImageContexts cx;
  rgbImageContexts(testState(), w, cx);

  const int L = P(1, 0, c), N = P(0, 1, c), NE = P(-1, 1, c), NW = P(1, 1, c);
  const int b1 = P(0, 0, 1);
  // The expected values are raw sums, neither clamped nor wrapped to a byte: 2 * L - P(2, 0, c)
  // can run from -255 to 510.
  EXPECT_EQ(cx.direct[0], N + L - NW);
  EXPECT_EQ(cx.direct[1], NE + L - N);
  EXPECT_EQ(cx.direct[2], 2 * L - P(2, 0, c));
  EXPECT_EQ(cx.direct[3], 2 * N - P(0, 2, c));
  EXPECT_EQ(cx.direct[4], 2 * NW - P(2, 2, c));
  EXPECT_EQ(cx.direct[5], 2 * NE - P(-2, 2, c));
  // Carries the step between two channels over from another pixel: the channel before this one is
  // known here, and its difference from the same channel above-right is added to NE.
  EXPECT_EQ(cx.direct[6], NE + b1 - P(-1, 1, 1));
  EXPECT_EQ(cx.direct[7], NE + N - P(-1, 2, c));
  // The channel comes from the position in the block, not from the column. The two agree here
  // because three rows of 26 bytes make 78, a multiple of 3: target is 92, 92 % 3 = 2 = c, and k
  // is 32.
  const uint32_t k = (target % 3) << 4;
  const int b2 = P(0, 0, 0), b4 = P(1, 0, 1), aboveNext = P(0, 1, 1);
  const uint32_t expected[12] = {
      combineHash(k + 1, u(L)),
      combineHash(k + 2, u(L), u(b1)),
      combineHash(k + 3, u(L), u(b1), u(b2)),
      combineHash(k + 4, u(N)),
      combineHash(k + 5, u(N), u(b1)),
      combineHash(k + 6, u(N), u(b1), u(b2)),
      combineHash(k + 7, u((N + L) >> 3), u(b1 >> 4), u(b2 >> 4)),
      combineHash(k + 8, u(b1), u(b2)),
      combineHash(k + 9, u(L), u(b1 - b4)),
      combineHash(k + 10, u(b1 + L - b4)),
      combineHash(k + 11, u(N), u(b1 - aboveNext)),
      combineHash(k + 12, u(N + b1 - aboveNext)),
  };
  for (int n = 0; n < 12; ++n) EXPECT_EQ(cx.hashed[n], expected[n]) << "context " << n + 1;
}

TEST(RgbImageContexts, SpreadOfTwoDarkAndTwoBrightNeighbours) {
  const int w = 12;
  resetCodingState(0);
  for (int k = 0; k < 60; ++k) pushByte(0);
  // Predicting byte 60: above-right (w - 3) and above-left (w + 3) bright.
  testState().history.store(60 - (w - 3), 255);
  testState().history.store(60 - (w + 3), 255);
  RgbImageContexts cx;
  rgbImageContexts(testState(), w, cx);
  // Variance argument (2 * 255^2 - 510^2 / 4) / 4 = 16256.
  const int v = logScale(16256);
  EXPECT_EQ(cx.direct[8], ((2 * v) & 0x180) | (510 >> 3));
  // The literal also pins logScale: 510 >> 3 is 0x3F, so the remaining 0x180 demands that bits 6
  // and 7 of v are both set. Without it, the line above would follow a changed logScale unnoticed.
  EXPECT_EQ(cx.direct[8], 0x1BF);
  EXPECT_EQ(cx.hashed[12], combineHash(0 + 13, 510 >> 2, u(v >> 4)));
}

// ---- 8-bit contexts ----

TEST(GrayImageContexts, UniformImage) {
  for (int value : {0, 3, 200, 255}) {
    resetCodingState(0);
    for (int k = 0; k < 100; ++k) pushByte(value);
    GrayImageContexts cx;
    grayImageContexts(testState(), 20, cx);
    SCOPED_TRACE(value);
    EXPECT_EQ(cx.direct[0], value);
    // These four are halved, so an odd value loses its lowest bit: 3 gives 1 and 255 gives 127.
    // The first map keeps the value because it halves the sum of two neighbours.
    for (int j = 1; j < 5; ++j) EXPECT_EQ(cx.direct[j], value >> 1) << "direct map " << j + 1;
    EXPECT_EQ(cx.direct[5], (4 * value) >> 3);
    EXPECT_EQ(cx.hashed[8], combineHash(9, u(value)));
  }
}

TEST(GrayImageContexts, NegativeValuesHashAsTwosComplement) {
  const int w = 16;
  resetCodingState(0);
  for (int k = 0; k < 64; ++k) pushByte(0);
  testState().history.store(64 - w, 255);  // above; left and above-right stay 0
  GrayImageContexts cx;
  grayImageContexts(testState(), w, cx);
  // (0 + (-255 >> 1)) >> 2 = -128 >> 2 = -32
  EXPECT_EQ(cx.hashed[30], combineHash(31, 0xFFFFFFE0u));
  // Here the inner difference is left minus above-right, both 0, so the result stays positive: 255
  // >> 2 = 63.
  EXPECT_EQ(cx.hashed[29], combineHash(30, u(255 >> 2)));  // (255 + (0 >> 1)) >> 2
  EXPECT_EQ(cx.hashed[31], combineHash(32, u(255 >> 2)));
  EXPECT_EQ(cx.direct[1], 127);  // (0 + 255 - 0) >> 1
  EXPECT_EQ(cx.direct[3], 255);  // (510 - 0) >> 1
  EXPECT_EQ(cx.direct[4], 127);
}

TEST(GrayImageContexts, NeighboursByPosition) {
  const int w = 11;
  const Raster img = randomRaster(w, 6, 5);
  // Column 5 of 11 keeps the farthest neighbours, three to the left and two to the right, inside
  // their rows. The byte to predict is number 3 * 11 + 5 = 38.
  const int y = 3, x = 5;
  auto P = [&](int dx, int dy) { return img.at(y - dy, x - dx); };
  resetCodingState(0);
  img.pushUpTo(y * w + x);
  GrayImageContexts cx;
  grayImageContexts(testState(), w, cx);

  const int L = P(1, 0), N = P(0, 1), NE = P(-1, 1), NW = P(1, 1), NN = P(0, 2);
  EXPECT_EQ(cx.direct[0], floorShift(L + N, 1));
  EXPECT_EQ(cx.direct[1], floorShift(L + N - NW, 1));
  // Differences can go below zero, where halving must round down: L = 0 with 255 to its left gives
  // -255, and so -128.
  EXPECT_EQ(cx.direct[2], floorShift(2 * L - P(2, 0), 1));
  EXPECT_EQ(cx.direct[3], floorShift(2 * N - NN, 1));
  EXPECT_EQ(cx.direct[4], floorShift(L + N - NE, 1));
  const int LL = P(2, 0), LLL = P(3, 0), NWW = P(2, 1), NNWW = P(2, 2), NNEE = P(-2, 2), NNE = P(-1, 2);
  auto f = floorShift;
  const uint32_t expected[32] = {
      combineHash(1, u(L >> 2), u(N >> 2)),
      combineHash(2, u(L >> 2), u(LL >> 2)),
      combineHash(3, u(N >> 2), u(NN >> 2)),
      combineHash(4, u(L >> 2), u(NE >> 2)),
      combineHash(5, u(N >> 2), u(NW >> 2)),
      combineHash(6, u(NW >> 2), u(NWW >> 2)),
      combineHash(7, u(NW >> 2), u(NNWW >> 2)),
      combineHash(8, u(NE >> 2), u(NNEE >> 2)),
      combineHash(9, u((L + N) >> 1)),
      combineHash(10, u((L + LL) >> 1)),
      combineHash(11, u((N + NN) >> 1)),
      combineHash(12, u((L + NE) >> 1)),
      combineHash(13, u((N + NW) >> 1)),
      combineHash(14, u((NWW + NW) >> 1)),
      combineHash(15, u((NW + NNWW) >> 1)),
      combineHash(16, u((NE + NNEE) >> 1)),
      combineHash(17, u(N >> 2), u(L >> 2), u(NE >> 2)),
      combineHash(18, u(NE >> 2), u(N >> 2), u(NW >> 2)),
      combineHash(19, u(L >> 2), u(NE >> 2), u(NNE >> 2)),
      combineHash(20, u((N + LLL) >> 1), u(L >> 2), u(LL >> 2)),
      combineHash(21, u((L + LL) >> 1), u((NN + N) >> 1), u(NE >> 2)),
      combineHash(22, u((LL + L) >> 2), u((NE + N) >> 2)),
      combineHash(23, u((LL + L) >> 1), u((NN + N) >> 1)),
      combineHash(24, u((LL + L) >> 1), u((NNEE + NE) >> 1)),
      combineHash(25, u((LL + L) >> 1), u((NNWW + NW) >> 1)),
      combineHash(26, u((N + NN) >> 1), u((NNWW + NE) >> 1)),
      combineHash(27, u((N + NE) >> 1), u((N + NW) >> 1)),
      combineHash(28, u((L + NE) >> 1), u((NN + N) >> 1)),
      combineHash(29, u((L + NE) >> 2), u((NW + N) >> 2)),
      combineHash(30, u(f(N + f(L - NE, 1), 2))),
      combineHash(31, u(f(L + f(NE - N, 1), 2))),
      combineHash(32, u(f(N + NE - L, 2))),
  };
  for (int n = 0; n < 32; ++n) EXPECT_EQ(cx.hashed[n], expected[n]) << "context " << n + 1;
}

// One pixel per row: above-right is the ring slot the coming byte takes.
TEST(GrayImageContexts, OnePixelRowsReadTheSlotBeingReplaced) {
  // With rows of one byte, left and above are the same byte, 100, while above-right lies zero
  // bytes back. That yields (100 + 100 - 20) >> 1 = 90 below, and 25 and 5 as the hashed pair.
  resetCodingState(0);
  for (int k = 0; k < 10; ++k) pushByte(100);
  testState().history.store(testState().bytePosition, 20);  // coded a ring length ago
  GrayImageContexts cx;
  grayImageContexts(testState(), 1, cx);
  EXPECT_EQ(cx.direct[4], (100 + 100 - 20) >> 1);
  EXPECT_EQ(cx.hashed[3], combineHash(4, 100 >> 2, 20 >> 2));
}

// ---- 1-bit contexts ----

struct BilevelCase {
  const char* name;
  BilevelRows rows;
  // Expected values for the nine contexts, tags included. The Empty case shows those tags alone,
  // since no pixel adds a bit there.
  int cxt[9];
};

// Setting one register at a time shows which bits each row feeds. In cxt1, above its tag 0x100,
// the current row gives 0x01, the row above 0x3E, two up 0x40 and three up 0x80; together they
// fill the 0xFF of AllSet, so no two rows share a bit.
const BilevelCase bilevelCases[] = {
    {"Empty", {0, 0, 0, 0}, {0, 0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4001, 0}},
    {"AllSet", {~0u, ~0u, ~0u, ~0u}, {0xFF, 0x1FF, 0xBAC1, 0xC832, 0x143F, 0x1FFF, 0x20FD, 0x43ED, 0}},
    {"CurrentRow", {~0u, 0, 0, 0}, {0x07, 0x101, 0x23F, 0x43E, 0x803, 0x1000, 0x2001, 0x42AD, 0}},
    {"RowAbove", {0, ~0u, 0, 0}, {0x38, 0x13E, 0x41FE, 0x100C, 0x830, 0x1C0C, 0x201D, 0x40A5, 0}},
    {"TwoRowsUp", {0, 0, ~0u, 0}, {0xC0, 0x140, 0x8100, 0xCC00, 0x800, 0x1AE3, 0x2060, 0x4349, 0}},
    {"ThreeRowsUp", {0, 0, 0, ~0u}, {0, 0x180, 0xFA00, 0x400, 0x140C, 0x151C, 0x20C0, 0x4000, 0}},
    {"AboveRight", {0, 0x80, 0, 0}, {0x08, 0x108, 0x280, 0x400, 0x800, 0x1000, 0x2008, 0x4081, 0}},
    {"TwoUpTwoRight", {0, 0, 0x400, 0}, {0x80, 0x100, 0x1200, 0x400, 0x800, 0x1000, 0x2000, 0x4001, 0}},
    // The constant bit of cxt7 comes from r3 = 0 or from bit 0 of r2.
    {"TwoUpNewest", {0, 0, 1, 4}, {0, 0x100, 0x200, 0x400, 0x804, 0x1005, 0x2000, 0x4001, 0}},
};

TEST(BilevelContexts, Formulas) {
  for (const BilevelCase& c : bilevelCases) {
    SCOPED_TRACE(c.name);
    int cxt[9];
    bilevelContexts(c.rows, cxt);
    for (int j = 0; j < 9; ++j) EXPECT_EQ(cxt[j], c.cxt[j]) << "cxt" << j;
  }
}

// Each call shifts in the pixel eight places to the right in each row above,
// so bit 8 is the pixel straight above the one to be predicted.
TEST(BilevelImageModel, RowRegistersFollowTheImage) {
  const int rowBytes = 3, width = 8 * rowBytes, rows = 7;
  uint32_t seed = 11;
  std::vector<int> pixel(width * rows);
  for (auto& p : pixel) p = (nextRandom(seed) >> 5) & 1;
  auto at = [&](int x, int y) { return pixel[y * width + x]; };

  resetCodingState(0);
  BilevelImageModel model(testState());
  NeuralMixer mixer(testState(), 16, 1, 1, 0);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < width; ++x) {
      // The order matters: update() for the bit coded last, then the inputs, the weight set,
      // mix(), and only then the new bit. The registers are therefore read before pixel x is
      // coded, and bit 0 of the current row is pixel x - 1.
      mixer.update();
      model.addPredictions(mixer, rowBytes);
      EXPECT_EQ(mixer.inputCount(), 9);
      // The model adds inputs but picks no weight set, so the test has to choose one itself with
      // setContext before mixing.
      EXPECT_EQ(mixer.selectedCount(), 0);
      const BilevelRows& r = model.rows();
      // The registers run on across row ends, so positions are compared only where the pixels two
      // to the left and one to the right belong to the same row, and where three rows above exist.
      if (y >= 3 && x >= 2 && x + 1 < width) {
        SCOPED_TRACE(testing::Message() << "x " << x << " y " << y);
        EXPECT_EQ(r.current & 3, u(at(x - 1, y) | at(x - 2, y) << 1));
        // Bits 7, 8 and 9 are the pixels above-right, straight above and above-left: a newer pixel
        // has a lower bit number.
        EXPECT_EQ((r.up1 >> 7) & 7, u(at(x + 1, y - 1) | at(x, y - 1) << 1 | at(x - 1, y - 1) << 2));
        EXPECT_EQ((r.up2 >> 8) & 1, u(at(x, y - 2)));
        EXPECT_EQ((r.up3 >> 8) & 1, u(at(x, y - 3)));
      }
      mixer.setContext(0, 1);
      mixer.mix();
      codeBit(at(x, y));
    }
}

// ---- inputs and selectors of the exclusive models ----

namespace {
using ModelCall = std::function<void(NeuralMixer&)>;
using ExpectSelectors = std::function<void(const NeuralMixer&, int call)>;

// Runs a model over bytes, checking its input count and selectors on every bit.
void checkEveryBit(const ModelCall& model, int inputs, const ExpectSelectors& selectors, int bytes) {
  // Sized with the core model's constants, so that the inputs and the back-to-back selector ranges
  // of either image model are measured against that mixer's layout.
  NeuralMixer mixer(testState(), CoreModel::kInputs, CoreModel::kWeightSets, CoreModel::kSelectors, 0);
  uint32_t seed = 3;
  int call = 0;
  for (int k = 0; k < bytes; ++k) {
    const int byte = static_cast<int>(nextRandom(seed) & 0xFF);
    for (int i = 7; i >= 0; --i) {
      mixer.update();
      model(mixer);
      // Counted before the check, so the first bit is call 1 and the selector formulas that use
      // call start from 1, not 0.
      ++call;
      // A failed ASSERT leaves only this helper; the calling test goes on after it.
      ASSERT_EQ(mixer.inputCount(), inputs) << "byte " << k;
      ASSERT_EQ(mixer.selectedCount(), 4);
      // Checked before codeBit, while the history and the partial byte are still those the model
      // saw when it chose its weight sets.
      selectors(mixer, call);
      mixer.mix();
      codeBit((byte >> i) & 1);
    }
  }
}
}  // namespace

TEST(RgbImageModel, InputsSelectorsAndTables) {
  resetCodingState(2);
  const int w = 15;
  RgbImageModel model(testState());
  CodingState& state = testState();
  // Taken after the model under test is constructed, so nothing its constructor may use enters the
  // difference.
  const long long before = state.memory.inUse;
  {
    // Another model of the same kind shows what the first call creates: the
    // one under test then codes whole bytes from its first call on.
    RgbImageModel creating(state);
    // The tables are built by hand to measure them: one hashed map for the 13 hashed contexts, and
    // ten direct maps, one more than the nine direct contexts.
    HashedContextMap map(state, 0x40000 << 2, 13);
    DirectContextMap d1(state, 0x20000), d2(state, 0x20000), d3(state, 0x20000), d4(state, 0x20000), d5(state, 0x20000),
        d6(state, 0x20000), d7(state, 0x20000), d8(state, 0x20000), d9(state, 0x40000), d10(state, 0x200);
    // This also includes anything the constructor of creating took, so the equality below expects
    // the tables to be made in the first call and not at construction.
    const long long tables = state.memory.inUse - before;
    NeuralMixer probe(state, 256, 400, 4, 0);
    // Read after the mixer exists, which keeps the mixer's own memory out of the comparison.
    const long long afterProbe = state.memory.inUse;
    creating.addPredictions(probe, w);  // the first call creates the maps
    EXPECT_EQ(state.memory.inUse - afterProbe, tables);
    probe.update();
  }
  const CodingState& s = testState();
  checkEveryBit([&](NeuralMixer& m) { model.addPredictions(m, w); }, RgbImageModel::kInputs,
                [&](const NeuralMixer& m, int call) {
                  // Each selector stays in its range of weight sets (8, 24,
                  // 48, 256 of them, back to back).
                  const int bases[] = {0, 8, 32, 80, 336};
                  for (int j = 0; j < 4; ++j) {
                    EXPECT_GE(m.selected(j), bases[j]);
                    EXPECT_LT(m.selected(j), bases[j + 1]);
                  }
                  // Format pins: the selector formulas, retyped.
                  EXPECT_EQ(m.selected(0), 2);
                  // Cycles through the 24 bits of a pixel. As call starts at 1, the first bit
                  // selects set 9 and the 24th wraps to set 8.
                  EXPECT_EQ(m.selected(1), 8 + call % 24);
                  // Channel plus three times the upper half of the previous byte: at most 2 + 3 *
                  // 15 = 47, which just fits the 48 sets.
                  EXPECT_EQ(m.selected(2), 32 + s.bytePosition % 3 + 3 * (s.back(1) >> 4));
                  EXPECT_EQ(m.selected(3), 80 + s.partialByte);
                },
                40);
}

TEST(GrayImageModel, InputsSelectorsAndTables) {
  resetCodingState(2);
  const int w = 9;
  GrayImageModel model(testState());
  CodingState& state = testState();
  const long long before = state.memory.inUse;
  {
    GrayImageModel creating(state);  // as above
    HashedContextMap map(state, 0x40000 << 2, 32);
    // Seven direct maps, again one more than the contexts, of which the grey model has six; the
    // sixth is twice the size of the others.
    DirectContextMap d1(state, 0x20000), d2(state, 0x20000), d3(state, 0x20000), d4(state, 0x20000), d5(state, 0x20000),
        d6(state, 0x40000), d7(state, 0x20000);
    const long long tables = state.memory.inUse - before;
    NeuralMixer probe(state, 256, 400, 4, 0);
    const long long afterProbe = state.memory.inUse;
    creating.addPredictions(probe, w);
    EXPECT_EQ(state.memory.inUse - afterProbe, tables);
    probe.update();
  }
  const CodingState& s = testState();
  checkEveryBit([&](NeuralMixer& m) { model.addPredictions(m, w); }, GrayImageModel::kInputs,
                [&](const NeuralMixer& m, int call) {
                  // Each selector stays in its range (8, 8, 32, 256 sets).
                  const int bases[] = {0, 8, 16, 48, 304};
                  for (int j = 0; j < 4; ++j) {
                    EXPECT_GE(m.selected(j), bases[j]);
                    EXPECT_LT(m.selected(j), bases[j + 1]);
                  }
                  // Format pins: the selector formulas, retyped.
                  EXPECT_EQ(m.selected(0), 2);
                  // A grey pixel is a single byte, so the cycle is 8 bits long: sets 9 to 15, then
                  // 8 on the last bit of each byte.
                  EXPECT_EQ(m.selected(1), 8 + call % 8);
                  // Left and above add up to at most 510, and 510 >> 4 = 31 is the last of the 32
                  // sets.
                  EXPECT_EQ(m.selected(2), 16 + ((s.back(1) + s.back(w)) >> 4));
                  EXPECT_EQ(m.selected(3), 48 + s.partialByte);
                },
                40);
}
