// The JPEG model stepped through real baseline files bit by bit, as the coder
// drives it, and checked against the coefficients libjpeg decodes from them.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "coder_roundtrip.h"
#include "coding_state_driver.h"
#include "engine/mixer.h"
#include "media/jpeg_model.h"
#include "models/core_model.h"

namespace {

Bytes fixture(const std::string& name) {
  Bytes out;
  FILE* f = std::fopen((std::string(KORVEX_SOURCE_DIR) + "/tests/fixtures/" + name).c_str(), "rb");
  if (!f) return out;
  int c;
  while ((c = std::getc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return out;
}

// What one call of addPredictions did.
struct Call {
  size_t byte;      // index of the byte whose bit comes next
  int bitPosition;  // of the coming bit
  int result;
  int inputs;
  const JpegModel& model;
};

// Codes data bit by bit into a fresh state; after every bit the model is
// asked about the coming one, with a stand-in for the core mixer.
void drive(const Bytes& data, const std::function<void(const Call&)>& observe) {
  CodingState& state = resetCodingState(0);
  JpegModel model(state);
  NeuralMixer mixer(state, JpegModel::kInputs, CoreModel::kWeightSets, CoreModel::kSelectors, 0);
  for (size_t i = 0; i < data.size(); ++i) {
    for (int k = 7; k >= 0; --k) {
      codeBit((data[i] >> k) & 1);
      mixer.update();
      const int result = model.addPredictions(mixer);
      const int inputs = mixer.inputCount();
      mixer.mix();
      const size_t next = k == 0 ? i + 1 : i;
      observe(Call{next, state.bitPosition, result, inputs, model});
    }
  }
}

uint64_t fnv1a(const JpegModel& model, uint32_t count) {
  uint64_t h = 1469598103934665603ull;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t v = static_cast<uint32_t>(model.coefficient(k));
    for (int b = 0; b < 4; ++b) h = (h ^ ((v >> (8 * b)) & 0xFF)) * 1099511628211ull;
  }
  return h;
}

struct Marker {
  int code;
  size_t at;      // the FF
  size_t length;  // the segment's length field
};

// The marker segments up to and including SOS.
std::vector<Marker> markers(const Bytes& d) {
  std::vector<Marker> out;
  size_t i = 2;
  while (i + 3 < d.size() && d[i] == 0xFF) {
    const Marker m{d[i + 1], i, static_cast<size_t>(d[i + 2] * 256 + d[i + 3])};
    out.push_back(m);
    if (m.code == 0xDA) break;
    i += 2 + m.length;
  }
  return out;
}

size_t scanStart(const Bytes& d) {
  const Marker sos = markers(d).back();
  return sos.at + 2 + sos.length;
}

size_t endMarker(const Bytes& d) {
  for (size_t i = scanStart(d); i + 1 < d.size(); ++i)
    if (d[i] == 0xFF && d[i + 1] == 0xD9) return i;
  return 0;
}

struct Decoded {
  const char* file;
  int blocksPerMcu;
  int mcuColumns, mcuRows;
  uint32_t coefficients;
  uint64_t hash;  // FNV-1a of the int32 coefficients in coding order (libjpeg)
};

const Decoded decodedFixtures[] = {
    {"jpeg-420-exif.jpg", 6, 8, 6, 18432, 0x6fb60d71f73b9ea4ull},
    {"jpeg-420-restart.jpg", 6, 8, 6, 18432, 0x6fb60d71f73b9ea4ull},
    // 100 x 75: the last MCU column and row are partly outside the image.
    {"jpeg-420-odd-size.jpg", 6, 7, 5, 13440, 0x075bbc564dc2cc07ull},
    {"jpeg-444.jpg", 3, 16, 12, 36864, 0x109fe4a38a584d5aull},
    {"jpeg-grey.jpg", 1, 16, 12, 12288, 0x973db2731dfd77aaull},
    {"exif-thumbnail.jpg", 6, 2, 2, 1536, 0x8bc658fd65e52867ull},
};

struct ScanRecord {
  std::optional<JpegModel::Mode> modeBeforeEnd, modeAfterEnd;
  uint32_t written = 0;
  uint64_t hash = 0;
  int column = -1, row = -1, blocks = 0, widest = -1;
  int headerTaken = 0, scanDeclined = 0, edgeFaults = 0;
};

ScanRecord decodeAll(const Bytes& d) {
  ScanRecord r;
  const size_t start = scanStart(d), end = endMarker(d);
  // From the SOS's component count on, the model takes the bits.
  const size_t taken = markers(d).back().at + 5;
  drive(d, [&](const Call& c) {
    const JpegModel& m = c.model;
    if (m.column() > r.widest) r.widest = m.column();
    if (c.byte < taken && c.result != 0) ++r.headerTaken;
    if (c.byte >= taken && c.byte < end && c.result != 1) ++r.scanDeclined;
    if (c.byte >= start && c.byte <= end && m.coefficientsWritten() > 0 &&
        ((m.row() == 0 && m.edgePrediction(2) != 1) || (m.column() == 0 && m.edgePrediction(0) != 1)))
      ++r.edgeFaults;
    if (c.byte == end && c.bitPosition == 0) {
      r.modeBeforeEnd = m.mode();
      r.written = m.coefficientsWritten();
      r.hash = fnv1a(m, r.written);
      r.column = m.column();
      r.row = m.row();
      r.blocks = m.mcuBlockCount();
    }
    if (c.byte == end + 2 && c.bitPosition == 0) r.modeAfterEnd = m.mode();
  });
  return r;
}

}  // namespace

TEST(JpegModel, DecodesEveryCoefficientOfRealFiles) {
  for (const Decoded& f : decodedFixtures) {
    SCOPED_TRACE(f.file);
    const Bytes d = fixture(f.file);
    ASSERT_FALSE(d.empty());
    const ScanRecord r = decodeAll(d);
    EXPECT_EQ(r.modeBeforeEnd, JpegModel::Mode::ScanData);
    EXPECT_EQ(r.blocks, f.blocksPerMcu);
    EXPECT_EQ(r.written, f.coefficients);
    EXPECT_EQ(r.hash, f.hash);
    // The last MCU completed the last row.
    EXPECT_EQ(r.column, 0);
    EXPECT_EQ(r.row, f.mcuRows);
    EXPECT_EQ(r.widest, f.mcuColumns - 1);
    // The end marker hands the following bytes back to the general path.
    EXPECT_EQ(r.modeAfterEnd, JpegModel::Mode::Idle);
    EXPECT_EQ(r.headerTaken, 0);
    EXPECT_EQ(r.scanDeclined, 0);
    EXPECT_EQ(r.edgeFaults, 0);
  }
}

TEST(JpegModel, QuantisersComeFromEveryTableOfTheDqtSegments) {
  for (const char* name : {"jpeg-420-exif.jpg", "jpeg-grey.jpg", "exif-thumbnail.jpg"}) {
    SCOPED_TRACE(name);
    const Bytes d = fixture(name);
    ASSERT_FALSE(d.empty());
    // Table id -> its 64 values in zigzag order, as the file has them.
    std::vector<std::vector<int>> expected(4);
    for (const Marker& m : markers(d)) {
      if (m.code != 0xDB) continue;
      for (size_t p = m.at + 4; p + 65 <= m.at + 2 + m.length; p += 65)
        expected[d[p] & 3].assign(d.begin() + p + 1, d.begin() + p + 65);
    }
    std::vector<std::vector<int>> seen(4);
    const size_t start = scanStart(d);
    drive(d, [&](const Call& c) {
      if (c.byte != start || c.bitPosition != 1) return;
      for (int t = 0; t < 4; ++t)
        if (!expected[t].empty())
          for (int z = 0; z < 64; ++z) seen[t].push_back(c.model.quantiser(t, z));
    });
    EXPECT_EQ(seen, expected);
  }
}

TEST(JpegModel, SubsampledLayoutLinksEachBlockToItsComponentsPrevious) {
  const Bytes d = fixture("jpeg-420-exif.jpg");
  ASSERT_FALSE(d.empty());
  const size_t start = scanStart(d);
  std::vector<int> distances;
  drive(d, [&](const Call& c) {
    if (c.byte == start && c.bitPosition == 1)
      for (int b = 0; b < c.model.mcuBlockCount(); ++b) distances.push_back(c.model.blockDistance(b));
  });
  EXPECT_EQ(distances, (std::vector<int>{192, 64, 64, 64, 384, 384}));
}

TEST(JpegModel, StuffedBytesGetOnlyTheFixedInput) {
  const Bytes d = fixture("jpeg-444.jpg");
  ASSERT_FALSE(d.empty());
  const size_t start = scanStart(d), end = endMarker(d);
  size_t stuffed = 0;
  for (size_t i = start; i + 1 < end && !stuffed; ++i)
    if (d[i] == 0xFF && d[i + 1] == 0x00) stuffed = i + 1;
  ASSERT_NE(stuffed, 0u);
  int fixed = 0, modelled = 0, wrong = 0;
  drive(d, [&](const Call& c) {
    if (c.byte < start || c.byte >= end) return;
    // Bits 6..0 of the 00 and bit 7 of the byte after it.
    const bool skipped = (c.byte == stuffed && c.bitPosition >= 1) || (c.byte == stuffed + 1 && c.bitPosition == 0);
    if (c.result != 1) ++wrong;
    if (skipped) {
      fixed += c.inputs == 1;
    } else if (c.inputs == 2) {
      ++modelled;
    } else if (d[c.byte - 1] != 0xFF && !(c.bitPosition == 0 && d[c.byte - 2] == 0xFF)) {
      ++wrong;
    }
  });
  EXPECT_EQ(fixed, 8);
  EXPECT_GT(modelled, 1000);
  EXPECT_EQ(wrong, 0);
  // The decoder skipped the 00 byte: every coefficient still comes out right.
  EXPECT_EQ(decodeAll(d).hash, 0x109fe4a38a584d5aull);
}

namespace {

Bytes withSixteenBitQuantTable(Bytes d) {
  for (const Marker& m : markers(d))
    if (m.code == 0xDB) {
      d[m.at + 4] |= 0x10;
      break;
    }
  return d;
}

// One DHT segment in place of the file's four, with `extra` single-code
// tables in front of the real ones (the real tables overwrite them).
Bytes withMergedHuffmanTables(const Bytes& d, int extra) {
  Bytes head, payload, tail;
  size_t cut = 0, resume = 0;
  for (const Marker& m : markers(d)) {
    if (m.code != 0xC4) continue;
    if (cut == 0) cut = m.at;
    payload.insert(payload.end(), d.begin() + m.at + 4, d.begin() + m.at + 2 + m.length);
    resume = m.at + 2 + m.length;
  }
  Bytes dummies;
  for (int k = 0; k < extra; ++k) {
    dummies.push_back(0x00);
    dummies.push_back(1);
    for (int j = 1; j < 16; ++j) dummies.push_back(0);
    dummies.push_back(0);
  }
  payload.insert(payload.begin(), dummies.begin(), dummies.end());
  Bytes out(d.begin(), d.begin() + cut);
  const size_t length = payload.size() + 2;
  out.insert(out.end(), {0xFF, 0xC4, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), d.begin() + resume, d.end());
  return out;
}

// Every symbol of the Huffman table with the given class/id byte replaced.
Bytes withSymbols(Bytes d, int tableByte, uint8_t symbol) {
  for (const Marker& m : markers(d)) {
    if (m.code != 0xC4 || d[m.at + 4] != tableByte) continue;
    int count = 0;
    for (int j = 0; j < 16; ++j) count += d[m.at + 5 + j];
    for (int k = 0; k < count; ++k) d[m.at + 21 + k] = symbol;
  }
  return d;
}

// Cb sampled 2x3: 4 + 6 + 1 = 11 blocks.
Bytes withElevenBlockMcu(Bytes d) {
  for (const Marker& m : markers(d))
    if (m.code == 0xC0) d[m.at + 11 + 3] = 0x23;
  return d;
}

}  // namespace

TEST(JpegModel, InconsistentTablesAndCodesStopTheModel) {
  const Bytes base = fixture("jpeg-420-restart.jpg");
  ASSERT_FALSE(base.empty());
  struct Case {
    const char* name;
    Bytes data;
    bool decodes;
    int scanBitsTaken;  // upper bound when it stops
  };
  const Case cases[] = {
      {"16-bit quantiser", withSixteenBitQuantTable(base), false, 0},
      {"ten tables in one DHT", withMergedHuffmanTables(base, 6), false, 0},
      {"nine tables in one DHT", withMergedHuffmanTables(base, 5), true, 0},
      {"eleven blocks per MCU", withElevenBlockMcu(base), false, 0},
      // These stop at the first coefficient that uses the table.
      {"DC size 12", withSymbols(base, 0x00, 12), false, 40},
      {"AC size 11", withSymbols(base, 0x10, 0x0B), false, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t start = scanStart(c.data), end = endMarker(c.data);
    int taken = 0, everScan = 0;
    ScanRecord r;
    drive(c.data, [&](const Call& call) {
      if (call.byte > start && call.byte < end) taken += call.result;
      everScan |= call.model.mode() == JpegModel::Mode::ScanData && call.byte > start + c.scanBitsTaken / 8;
      if (call.byte == end && call.bitPosition == 0) {
        r.written = call.model.coefficientsWritten();
        r.hash = fnv1a(call.model, r.written);
      }
    });
    if (c.decodes) {
      EXPECT_EQ(r.hash, 0x6fb60d71f73b9ea4ull);
      EXPECT_EQ(taken, static_cast<int>(8 * (end - start - 1)));
    } else {
      // Back to the general path for the rest of the scan.
      EXPECT_LE(r.written, 64u);
      EXPECT_LE(taken, c.scanBitsTaken);
      EXPECT_EQ(everScan, 0);
    }
  }
}

TEST(JpegModel, DamagedFilesNeverReadOutOfRange) {
  // Under the sanitizers this shows any index taken from damaged bytes.
  const Bytes base = fixture("jpeg-420-exif.jpg");
  ASSERT_FALSE(base.empty());
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 24; ++round) {
    Bytes d = base;
    const int flips = 1 + static_cast<int>(next() % 4);
    for (int k = 0; k < flips; ++k) {
      // Mostly headers, where the tables and sizes come from.
      const size_t at = next() % 2 ? next() % 760 : next() % d.size();
      d[at] = static_cast<uint8_t>(next());
    }
    // A second copy runs the state left over from the damaged first one.
    d.insert(d.end(), base.begin(), base.end());
    int calls = 0;
    drive(d, [&](const Call&) { ++calls; });
    EXPECT_EQ(calls, static_cast<int>(8 * d.size()));
  }
}

namespace {

Bytes jpegBlock(const Bytes& body) {
  Bytes out{1};
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(body.size() >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

class JpegRoundTrip : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(JpegRoundTrip, CoderReproducesFixturesAndModelsThem) {
  const int level = GetParam();
  for (const char* name : {"jpeg-420-exif.jpg", "jpeg-420-restart.jpg", "jpeg-444.jpg", "jpeg-grey.jpg"}) {
    SCOPED_TRACE(name);
    const Bytes data = jpegBlock(fixture(name));
    const Bytes archive = compressFresh(data, level);
    ASSERT_FALSE(archive.empty());
    EXPECT_EQ(decompressFresh(archive, data.size(), level), data);
    // Without the coefficient model such files shrink by a few percent only.
    EXPECT_LT(archive.size(), data.size() * 88 / 100);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, JpegRoundTrip, ::testing::Values(1, 5));
