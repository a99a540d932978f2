// The core model: how it follows block headers byte by byte (type, length, info word), its first
// prediction, and no general model below level 4.
#include <gtest/gtest.h>

#include "coding_state_driver.h"

#include "coder_roundtrip.h"
#include "models/core_model.h"

namespace {

// Codes one byte through the core model alone, as the bit predictor would.
void codeThroughCore(CoreModel& coreModel, int byte) {
  for (int i = 7; i >= 0; --i) {
    testState().lastBit = (byte >> i) & 1;
    recordBit(testState());
    coreModel.predict();
  }
}

struct TrackingCase {
  const char* name;
  Bytes bytes;
  // After each byte: blockRemaining and blockType (as its type byte).
  std::vector<int> remaining;
  std::vector<int> type;
};

const TrackingCase trackingCases[] = {
    {"DefaultHeaderOfLengthFive",
     {0x00, 0x00, 0x00, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0x07},
     {-1, -2, -3, -4, 5, 4, 3, 2, 1, 0, -1},
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"Image8bHeaderCarriesInfo",
     {0x04, 0, 0, 0, 0x10, 0, 0, 0, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
     {-1, -2, -3, -4, -5, -6, -7, -8, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
     {0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 0}},
    // The Cd length is not tracked: the next byte starts a nested header.
    {"CdHeaderFollowedByHeader",
     {0x08, 0, 0, 0, 0x20, 0x04, 0, 0, 0, 2, 0, 0, 0, 7, 0xAA, 0xBB},
     {-1, -2, -3, -4, 0, -1, -2, -3, -4, -5, -6, -7, -8, 2, 1, 0},
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 0}},
    {"EmptyBlockKeepsDefault",
     {0x07, 0, 0, 0, 0, 0x07, 0, 0, 0, 2, 0x90, 0x90},
     {-1, -2, -3, -4, 0, -1, -2, -3, -4, 2, 1, 0},
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 7, 0}},
    // A byte that names no type: a plain block, with no info word and no
    // nested header.
    {"UnknownTypeIsAPlainBlock",
     {0x09, 0, 0, 0, 2, 'a', 'b', 0xFF, 0, 0, 0, 1, 'c'},
     {-1, -2, -3, -4, 2, 1, 0, -1, -2, -3, -4, 1, 0},
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
};

void PrintTo(const TrackingCase& c, std::ostream* os) { *os << c.name; }

class BlockTracking : public ::testing::TestWithParam<TrackingCase> {};

}  // namespace

TEST_P(BlockTracking, FollowsHeadersByteByByte) {
  const TrackingCase& c = GetParam();
  {
    resetCodingState(1);
    CoreModel coreModel(testState());
    for (size_t k = 0; k < c.bytes.size(); ++k) {
      SCOPED_TRACE(k);
      codeThroughCore(coreModel, c.bytes[k]);
      EXPECT_EQ(testState().blockRemaining, c.remaining[k]);
      EXPECT_EQ(static_cast<int>(testState().blockType), c.type[k]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Headers, BlockTracking, ::testing::ValuesIn(trackingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlockTrackingDetail, InfoPositionAndPendingType) {
  {
    resetCodingState(1);
    CoreModel coreModel(testState());
    for (int b : {0x04, 0, 0, 0, 0x10, 0, 0, 0x01, 0x40}) codeThroughCore(coreModel, b);
    EXPECT_EQ(testState().blockInfo, 0x140);
    EXPECT_EQ(testState().blockPosition, 0);
    for (int k = 0; k < 16; ++k) codeThroughCore(coreModel, k);
    EXPECT_EQ(testState().blockPosition, 16);
    EXPECT_EQ(testState().blockType, BlockType::Default);
    codeThroughCore(coreModel, 0x03);  // the next header's type byte
    EXPECT_EQ(testState().pendingType, BlockType::Image1b);
    EXPECT_EQ(testState().blockInfo, 0x140);  // kept until the next info word
  }
}

TEST(CoreModel, FirstPredictionCreatesTablesAndIsNeutral) {
  {
    const int level = 1;
    resetCodingState(level);
    CoreModel coreModel(testState());
    const long long before = testState().memory.inUse;
    testState().lastBit = 1;
    recordBit(testState());
    EXPECT_EQ(coreModel.predict(), 2047);
    // The large tables: main map, run maps, mixer weights, match positions
    // and the match finder's byte map.
    const long long tables = (0x200000LL << level) + 3 * (0x10000LL << level) +
                             2LL * CoreModel::kMixerWidth * CoreModel::kWeightSets + 4 * (0x10000LL << level) + 0x20000;
    EXPECT_GE(testState().memory.inUse - before, tables);
    EXPECT_LT(testState().memory.inUse - before, tables + 0x10000);
  }
}

// Levels 1 to 3 leave the general models out: they would create their tables
// on their first call, so nothing is allocated after the core's first bit.
TEST(CoreModel, LevelThreeRunsNoGeneralModelEvenInExeBlocks) {
  {
    resetCodingState(3);
    CoreModel coreModel(testState());
    codeThroughCore(coreModel, 0x00);
    const long long afterFirstByte = testState().memory.inUse;
    for (int b : Bytes{0, 0, 0, 4, 't', 'e', 'x', 't', 0x07, 0, 0, 0, 6, 0xE8, 0x10, 0, 0, 0, 0xC3})
      codeThroughCore(coreModel, b);
    EXPECT_EQ(testState().blockType, BlockType::Default);
    EXPECT_EQ(testState().memory.inUse, afterFirstByte);
  }
}
