// The general models' byte-boundary contexts: skip contexts, separator distances, follower
// histories and x86 code windows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "byte_push.h"
#include "models/byte_contexts.h"

class ByteContexts : public ::testing::Test {
 protected:
  void SetUp() override { resetCodingState(); }
};

// ---- skip contexts ----

TEST_F(ByteContexts, SkipContextsFollowTheTableOrder) {
  // back(k) = 0xFF - 0x11 * k for k = 1..10, so every byte is distinct.
  for (int k = 10; k >= 1; --k) pushByte(0xFF - 0x11 * k);
  uint32_t cx[40];
  skipContexts(testState(), 37, 5, cx);
  EXPECT_EQ(cx[0], 37u);
  EXPECT_EQ(cx[1], 5u);
  EXPECT_EQ(cx[2], 0xAAEEu);  // b5, b1
  EXPECT_EQ(cx[4], 0x99CCu);  // b6, b3
  EXPECT_EQ(cx[5], 0x77BBu);  // b8, b4
  // lastFourBytes = 0xBBCCDDEE, masked
  EXPECT_EQ(cx[6], 0x00C0D0EEu);
  EXPECT_EQ(cx[8], 0xBB0000EEu);
  EXPECT_EQ(cx[10], 0xB8C8D8E8u);
  EXPECT_EQ(cx[15], 0x810000C0u);
  EXPECT_EQ(cx[16], 0x83CCC18Cu);
  EXPECT_EQ(cx[18], 0x00C00080u);
  // i-loop: all three rows of one i before the next i
  EXPECT_EQ(cx[19], 0xEE00u | 37u);  // i = 1: b1, m
  EXPECT_EQ(cx[20], 0xCCDDu);        // b3, b2
  EXPECT_EQ(cx[21], 0xBBDDu);        // b4, b2
  EXPECT_EQ(cx[22], 0xDD00u | 37u);  // i = 2: b2, m
  EXPECT_EQ(cx[23], 0xBBCCu);        // b4, b3
  EXPECT_EQ(cx[37], 0x8800u | 37u);  // i = 7: b7, m
  EXPECT_EQ(cx[38], 0x6677u);        // b9, b8
  EXPECT_EQ(cx[39], 0x5577u);        // b10, b8
}

TEST_F(ByteContexts, SkipContextsReadZerosBeforeTheStream) {
  pushByte(0x41);
  uint32_t cx[40];
  skipContexts(testState(), 0, 0, cx);
  EXPECT_EQ(cx[2], 0x41u);
  EXPECT_EQ(cx[4], 0u);
  EXPECT_EQ(cx[19], 0x4100u);
  EXPECT_EQ(cx[39], 0u);
}

// ---- separator distances ----

struct SeparatorCase {
  const char* name;
  std::string bytes;
  uint32_t nul, space, line;
};

TEST_F(ByteContexts, SeparatorDistances) {
  const std::string x300(300, 'x');
  const std::vector<SeparatorCase> cases = {
      // (0x4100 + 234567) | 7: the distance bits already set in the sum are absorbed
      {"line distance 7", "\nabcdefA", 0x4108, 0x4108, 0x3D547},
      {"capped at 255", x300, 0x78FF, 0x78FF, (0x7800u + 234567u) | 255u},
      {"NUL just seen", std::string("ab\0", 3), 0, 0x0003, 0x39447 | 3},
      {"space just seen", "ab ", 0x2003, 0x2000, (0x2000u + 234567u) | 3u},
      {"0xFF is a line break", "ab\xff", 0xFF03, 0xFF03, 0xFF00u + 234567u},
      {"CR is a line break", std::string("\0a\rbc", 5), 0x6304, 0x6305, (0x6300u + 234567u) | 2u},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    resetCodingState();
    SeparatorPositions positions;
    uint32_t cx[3];
    for (unsigned char b : tc.bytes) {
      pushByte(b);
      separatorContexts(testState(), positions, cx);
    }
    EXPECT_EQ(cx[0], tc.nul);
    EXPECT_EQ(cx[1], tc.space);
    EXPECT_EQ(cx[2], tc.line);
  }
}

// ---- followers ----

class FollowerContexts : public ByteContexts {
 protected:
  void feed(const std::string& bytes) {
    for (unsigned char b : bytes) {
      pushByte(b);
      followerContexts(testState(), *tables, cx);
    }
  }
  std::unique_ptr<FollowerTables> tables = std::make_unique<FollowerTables>();
  uint32_t cx[9];
};

TEST_F(FollowerContexts, FreshContextsCarryOnlyThemselves) {
  feed("xyz");
  const uint32_t k = followerDigest('x', 'y', 'z');
  EXPECT_EQ(cx[0], uint32_t('z'));
  EXPECT_EQ(cx[1], 0x797Au);
  EXPECT_EQ(cx[2], k);
  for (int i = 3; i < 6; ++i) EXPECT_EQ(cx[i], 0u) << i;
  EXPECT_EQ(cx[6], uint32_t('z'));
  EXPECT_EQ(cx[7], 0x797Au);
  EXPECT_EQ(cx[8], k);
}

TEST_F(FollowerContexts, DigestIgnoresBitFiveAndAbove) {
  feed("abcqABC");
  const uint32_t k = followerDigest('A', 'B', 'C');
  ASSERT_EQ(k, uint32_t(followerDigest('a', 'b', 'c')));
  EXPECT_EQ(cx[2], uint32_t('q') << 16 | k);
  EXPECT_EQ(cx[5], uint32_t('q') << 16);
  EXPECT_EQ(cx[8], uint32_t('q') << 16 | k);
  // the pair "BC" and the byte 'C' are new
  EXPECT_EQ(cx[1], 0x4243u);
  EXPECT_EQ(cx[0], uint32_t('C'));
}

TEST_F(FollowerContexts, RecordsBeforeLookingUp) {
  feed("zz");
  EXPECT_EQ(cx[0], 0x7A7Au);
  EXPECT_EQ(cx[3], 0x7A00u);
  feed("z");
  EXPECT_EQ(cx[0], 0x7A7A7Au);
  EXPECT_EQ(cx[1], 0x7A7A7Au);  // "zz" has been followed by z once
}

TEST_F(FollowerContexts, KeepsTheNewestFollowers) {
  feed("a1a2a3a4a5a");
  // the 32-bit table entry holds 2345; shifting in c drops the oldest
  EXPECT_EQ(cx[0], 0x33343561u);
  EXPECT_EQ(cx[3], 0x3500u);
  EXPECT_EQ(cx[6], 0x3561u);
  // the pair "5a" was never followed
  EXPECT_EQ(cx[1], 0x3561u);
}

// ---- x86 code windows ----

TEST_F(ByteContexts, CodeWindowOfTheLastByteIsItsPrefixCode) {
  const std::vector<std::pair<int, uint32_t>> cases = {{0x0F, 4}, {0x66, 8}, {0x67, 12}, {0x8B, 0}, {0x00, 0}};
  for (auto [byte, expected] : cases) {
    pushByte(0x0F);  // older bytes do not reach codeWindow(testState(), 1, 0)
    pushByte(byte);
    EXPECT_EQ(codeWindow(testState(), 1, 0), expected) << byte;
  }
}

TEST_F(ByteContexts, CodeWindowsCoverFourBytes) {
  pushBytes("\x66\x0f\x8b");
  EXPECT_EQ(codeWindow(testState(), 3, 0), 0x8B9u);
  EXPECT_EQ(codeWindow(testState(), 2, 0), 0x4u | 0u);  // 0x0F then 0x8B
  pushByte(0xFF);
  // ModRM 0xFF loses its register field: 0xC7
  EXPECT_EQ(codeWindow(testState(), 4, 0), 0xC78B9u);
  EXPECT_EQ(codeWindow(testState(), 4, 0xAB), 0xABC78B9u);

  uint32_t cx[14];
  x86Contexts(testState(), cx);
  EXPECT_EQ(cx[0], 0u);
  EXPECT_EQ(cx[3], 0xC78B9u);
  EXPECT_EQ(cx[6], codeWindow(testState(), 7, 0));
  // from i = 8 on the last byte sits in bits 20..27
  EXPECT_EQ(cx[7], 0xFF00000u);
  EXPECT_EQ(cx[13], 0xFF00000u);
}
