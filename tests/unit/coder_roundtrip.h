// Compresses and decompresses through the coder, each in a session of its
// own: a fresh state for every coding, so tests run in one process.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/coding_state.h"
#include "models/arithmetic_coder.h"

using namespace korvex;
using Bytes = std::vector<uint8_t>;

inline Bytes readWholeFile(FILE* f) {
  Bytes out;
  std::fseek(f, 0, SEEK_SET);
  int c;
  while ((c = std::getc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// The archive bytes a fresh session writes for data at level.
inline Bytes compressFresh(const Bytes& data, int level) {
  FILE* archive = std::tmpfile();
  EXPECT_NE(archive, nullptr);
  if (!archive) return {};
  {
    korvex::CodingState state;
    state.start(level);
    korvex::ArithmeticCoder coder(state, korvex::CoderMode::Compress, archive);
    for (uint8_t b : data) coder.encodeByte(b);
    coder.flush();
    std::fflush(archive);
  }
  Bytes out = readWholeFile(archive);
  std::fclose(archive);
  return out;
}

// The count bytes a fresh session decodes from archive at level.
inline Bytes decompressFresh(const Bytes& archiveBytes, size_t count, int level) {
  FILE* archive = std::tmpfile();
  EXPECT_NE(archive, nullptr);
  if (!archive) return {};
  std::fwrite(archiveBytes.data(), 1, archiveBytes.size(), archive);
  std::fflush(archive);
  std::rewind(archive);
  Bytes out;
  {
    korvex::CodingState state;
    state.start(level);
    korvex::ArithmeticCoder coder(state, korvex::CoderMode::Decompress, archive);
    for (size_t i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(coder.decodeByte()));
  }
  std::fclose(archive);
  return out;
}
