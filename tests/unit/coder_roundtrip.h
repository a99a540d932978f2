#pragma once
// Runs coding work in forked children: every model is process-wide and
// learns from every bit, so each compression or decompression needs a
// process of its own that starts fresh and leaves the test process clean.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "engine/arithmetic_coder.h"
#include "engine/coding_state.h"
#include "engine/numeric.h"

using Bytes = std::vector<uint8_t>;

// Runs body in a forked child and expects it to end without a failure. The
// child's own gtest messages report what went wrong.
inline void inFreshProcess(const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0) << "fork failed";
  if (pid == 0) {
    int status = 0;
    try {
      body();
    } catch (...) {
      ADD_FAILURE() << "exception in child";
    }
    if (::testing::Test::HasFailure()) status = 1;
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child ended with status " << status;
}

// What the driver does before the coder exists.
inline void startCoding(int level) {
  startEngine();
  codingState.level = level;
  codingState.history.resize(0x80000 << level);
}

inline Bytes readWholeFile(FILE* f) {
  Bytes out;
  std::fseek(f, 0, SEEK_SET);
  int c;
  while ((c = std::getc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// The archive bytes a fresh process writes for data at level.
inline Bytes compressFresh(const Bytes& data, int level) {
  FILE* archive = std::tmpfile();
  EXPECT_NE(archive, nullptr);
  if (!archive) return {};
  inFreshProcess([&] {
    startCoding(level);
    ArithmeticCoder coder(Compress, archive);
    for (uint8_t b : data) coder.encodeByte(b);
    coder.flush();
    std::fflush(archive);
  });
  Bytes out = readWholeFile(archive);
  std::fclose(archive);
  return out;
}

// The count bytes a fresh process decodes from archive at level.
inline Bytes decompressFresh(const Bytes& archiveBytes, size_t count, int level) {
  FILE* archive = std::tmpfile();
  FILE* decoded = std::tmpfile();
  EXPECT_TRUE(archive && decoded);
  if (!archive || !decoded) return {};
  std::fwrite(archiveBytes.data(), 1, archiveBytes.size(), archive);
  std::fflush(archive);
  std::rewind(archive);
  inFreshProcess([&] {
    startCoding(level);
    ArithmeticCoder coder(Decompress, archive);
    for (size_t i = 0; i < count; ++i) std::putc(coder.decodeByte(), decoded);
    std::fflush(decoded);
  });
  Bytes out = readWholeFile(decoded);
  std::fclose(archive);
  std::fclose(decoded);
  return out;
}
