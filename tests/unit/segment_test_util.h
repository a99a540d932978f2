// Helpers for the segmentation tests: byte builders, anonymous files, a driver that cuts a range
// into blocks the way the pipeline does, CD sectors, and a coder reading a transform's side file.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "segment/segment.h"
#include "test_corpus.h"

using namespace korvex;
using Bytes = std::vector<uint8_t>;

inline void putLe16(Bytes& b, int v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
inline void putLe32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
inline void putBe16(Bytes& b, int v) {
  b.push_back((v >> 8) & 0xFF);
  b.push_back(v & 0xFF);
}
inline void putBe32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back((v >> (8 * i)) & 0xFF);
}
inline void putText(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
inline void putFill(Bytes& b, size_t n, uint8_t v) { b.insert(b.end(), n, v); }
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// Deterministic filler that contains no format signatures (lower-case text).
inline Bytes textBytes(size_t n, uint32_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>('a' + (seed >> 16) % 26);
  }
  return b;
}
// Deterministic bytes of every value.
inline Bytes noiseBytes(size_t n, uint32_t seed = 7) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    b[i] = static_cast<uint8_t>(seed >> 24);
  }
  return b;
}

// An anonymous temporary file, rewound after writing.
class TempFile {
 public:
  TempFile() : f_(tmpfile()) {}
  explicit TempFile(const Bytes& b) : TempFile() {
    if (!b.empty()) fwrite(b.data(), 1, b.size(), f_);
    rewind(f_);
  }
  ~TempFile() {
    if (f_) fclose(f_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  FILE* get() const { return f_; }
  Bytes contents() const {
    long at = ftell(f_);
    fseek(f_, 0, SEEK_END);
    Bytes b(static_cast<size_t>(ftell(f_)));
    rewind(f_);
    if (!b.empty()) {
      EXPECT_EQ(fread(b.data(), 1, b.size(), f_), b.size());
    }
    fseek(f_, at, SEEK_SET);
    return b;
  }

 private:
  FILE* f_;
};

inline Bytes readFile(const std::string& path) {
  Bytes b;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return b;
  int c;
  while ((c = getc(f)) != EOF) b.push_back(static_cast<uint8_t>(c));
  fclose(f);
  return b;
}

struct Block {
  std::optional<BlockType> type;  // none where the stream ended early
  int length;
  int info;  // -1 for types whose header carries none
  bool operator==(const Block& o) const { return type == o.type && length == o.length && info == o.info; }
};
inline std::ostream& operator<<(std::ostream& os, const Block& b) {
  return os << "{" << (b.type ? blockTypeName(*b.type) : "?") << ", " << b.length << ", " << b.info << "}";
}

// The detector state of the running test (in a run it lives in the session).
inline DetectionState& testDetection() {
  static DetectionState state;
  return state;
}
inline void clearPendingDetection() { testDetection() = DetectionState(); }

// Cuts n bytes from the stream position into blocks as the pipeline does:
// seeks back after each call, codes one byte plainly when a block would
// pass the range end, skips empty blocks. Checks that the stream never goes
// back before the block start.
inline std::vector<Block> segmentStream(FILE* f, int n) {
  std::vector<Block> blocks;
  long begin = ftell(f);
  const long end = begin + n;
  BlockType type = BlockType::Default;
  int info = 0;
  while (n > 0) {
    const std::optional<BlockType> detected = detectBlock(testDetection(), f, n, type, info);
    long stop = ftell(f);
    EXPECT_GE(stop, begin) << "detector moved before the block start";
    if (!detected) {
      blocks.push_back({std::nullopt, static_cast<int>(stop - begin), -1});
      break;
    }
    const BlockType next = *detected;
    if (stop > end) {
      stop = begin + 1;
      type = BlockType::Default;
    }
    const int length = static_cast<int>(stop - begin);
    if (length > 0) {
      const bool hasInfo = type == BlockType::Image1b || type == BlockType::Image8b || type == BlockType::Image24b ||
                           type == BlockType::Audio || type == BlockType::Cd;
      blocks.push_back({type, length, hasInfo ? info : -1});
    }
    fseek(f, stop, SEEK_SET);
    begin = stop;
    n -= length;
    type = next;
  }
  return blocks;
}

inline std::vector<Block> segmentBytes(const Bytes& b) {
  clearPendingDetection();
  TempFile f(b);
  return segmentStream(f.get(), static_cast<int>(b.size()));
}

// ---- CD sectors ----

// BCD minute:second:frame of an absolute frame number.
inline int msfAddress(int frameNumber) {
  auto bcd = [](int v) { return ((v / 10) << 4) | (v % 10); };
  const int minute = frameNumber / (60 * 75);
  const int second = (frameNumber / 75) % 60;
  const int frame = frameNumber % 75;
  return (bcd(minute) << 16) | (bcd(second) << 8) | bcd(frame);
}

// A genuine sector of the given kind (1 mode 1, 2 mode 2 form 1, 3 form 2),
// built by rebuildSector from its address, subheader and user data.
inline Bytes makeSector(int kind, int address, uint32_t subheader, uint32_t seed) {
  Bytes s(2352, 0);
  s[12] = (address >> 16) & 0xFF;
  s[13] = (address >> 8) & 0xFF;
  s[14] = address & 0xFF;
  s[15] = kind == 1 ? 1 : kind == 2 ? 2 : 3;
  if (kind != 1)
    for (int i = 0; i < 4; ++i) s[16 + i] = (subheader >> (24 - 8 * i)) & 0xFF;
  const int dataAt = kind == 1 ? 16 : 24;
  const int dataSize = kind == 3 ? 2324 : 2048;
  Bytes data = noiseBytes(dataSize, seed);
  std::copy(data.begin(), data.end(), s.begin() + dataAt);
  rebuildSector(s.data(), -1, 0);
  return s;
}

// count consecutive sectors starting at frame number firstFrame.
inline Bytes makeSectors(int kind, int firstFrame, int count, uint32_t subheader = 0x00000800) {
  Bytes b;
  for (int i = 0; i < count; ++i) append(b, makeSector(kind, msfAddress(firstFrame + i), subheader, 100 + i));
  return b;
}

// ---- inverse transforms through the coder ----
#include "engine/coding_state.h"
#include "models/arithmetic_coder.h"

// A level-0 coder in Compress mode whose decodeByte reads the side file, as
// during the pipeline's check of a transform.
class SideFileCoder {
 public:
  explicit SideFileCoder(const Bytes& transformed)
      : side_(transformed), coder_(startedState(), CoderMode::Compress, archive_.get()) {
    coder_.sideFile = side_.get();
  }
  ArithmeticCoder& coder() { return coder_; }
  // Bytes of the side file not yet consumed.
  long unread() {
    long at = ftell(side_.get());
    fseek(side_.get(), 0, SEEK_END);
    long end = ftell(side_.get());
    fseek(side_.get(), at, SEEK_SET);
    return end - at;
  }

 private:
  CodingState& startedState() {
    state_.level = 0;
    return state_;
  }
  CodingState state_;
  TempFile archive_;
  TempFile side_;
  ArithmeticCoder coder_;
};
