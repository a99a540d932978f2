// Round trips through the coder at every level: text, random bytes, repeats, several segments,
// a grey image and x86 code decode to their input.
#include <gtest/gtest.h>

#include <string>

#include "coder_roundtrip.h"

namespace {

// Advances the caller's seed in place, wrapping modulo 2^32, and drops the low eight bits, which
// repeat with short periods in this kind of generator.
uint32_t nextRandom(uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

Bytes text(int n, uint32_t seed) {
  static const char* const words[] = {"the", "archive", "of",       "models", "mixes", "a",    "context",
                                      "bit", "and",     "predicts", "every",  "byte",  "again"};
  std::string s;
  while (static_cast<int>(s.size()) < n) {
    s += words[nextRandom(seed) % 13];
    s += nextRandom(seed) % 9 == 0 ? ".\n" : " ";
  }
  // The loop can overshoot by part of a word or separator; trimming gives exactly n bytes.
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

Bytes randomBytes(int n, uint32_t seed) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(nextRandom(seed));
  return b;
}

Bytes repeated() {
  const std::string phrase = "Repeated record 0042; fields: a=1, b=2\n";
  std::string s;
  for (int k = 0; k < 12; ++k) s += phrase;
  return Bytes(s.begin(), s.end());
}

void appendBigEndian(Bytes& out, int v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The length field counts the body alone, not the type byte or info word. An info of -1 means no
// info word is written, so 200 text bytes become 205.
Bytes withHeader(int type, const Bytes& body, int info = -1) {
  Bytes out{static_cast<uint8_t>(type)};
  appendBigEndian(out, static_cast<int>(body.size()));
  if (info != -1) appendBigEndian(out, info);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes segments() {
  Bytes out = withHeader(0, text(200, 7));
  Bytes more = withHeader(0, randomBytes(50, 9));
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

Bytes grayImage() {
  Bytes pixels(256);
  // The largest value is 15 * 8 + 15 * 4 = 180, so the gradient never wraps in a byte.
  for (int k = 0; k < 256; ++k) pixels[k] = static_cast<uint8_t>((k % 16) * 8 + (k / 16) * 4);
  return withHeader(4, pixels, 16);
}

Bytes x86Code() {
  Bytes code;
  uint32_t seed = 5;
  // Each round adds 11 bytes, so the loop stops after 19 rounds with 209, and the header takes
  // that size.
  while (code.size() < 200) {
    code.push_back(0xE8);  // call rel32
    for (int k = 0; k < 4; ++k) code.push_back(k < 2 ? static_cast<uint8_t>(nextRandom(seed)) : 0);
    for (int v : {0x55, 0x89, 0xE5, 0x83, 0xEC, 0x08}) code.push_back(static_cast<uint8_t>(v));
  }
  return withHeader(7, code);
}

struct Input {
  const char* name;
  Bytes bytes;
};

// The first three inputs carry no header, so the model reads their opening bytes as one; they must
// still decode exactly.
const std::vector<Input>& inputs() {
  static const std::vector<Input> all = {
      {"text", text(600, 1)},   {"random", randomBytes(300, 3)}, {"repeated", repeated()},
      {"segments", segments()}, {"image8b", grayImage()},        {"exe", x86Code()},
  };
  return all;
}

class CoderRoundTrip : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(CoderRoundTrip, DecodingReproducesEveryInput) {
  const int level = GetParam();
  for (const Input& in : inputs()) {
    SCOPED_TRACE(in.name);
    const Bytes archive = compressFresh(in.bytes, level);
    ASSERT_FALSE(archive.empty());
    EXPECT_EQ(decompressFresh(archive, in.bytes.size(), level), in.bytes);
    const std::string name = in.name;
    if (name == "repeated") {
      // The input is 12 * 39 = 468 bytes, so the archive must stay below 117.
      EXPECT_LT(archive.size(), in.bytes.size() / 4);
    }
    if (name == "random") {
      // Random bytes hardly compress; this bounds the expansion to under 16 bytes.
      EXPECT_LT(archive.size(), in.bytes.size() + 16);
    }
  }
}

// Range excludes its end, so levels 1 to 8 run.
INSTANTIATE_TEST_SUITE_P(Levels, CoderRoundTrip, ::testing::Range(1, 9));
