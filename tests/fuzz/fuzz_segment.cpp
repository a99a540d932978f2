// libFuzzer target: block detection over arbitrary bytes, driven as the
// pipeline drives it, and the round trip of every transformed block.
// Built by tests/fuzz/CMakeLists.txt, under libFuzzer or the replay driver.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/coding_state.h"
#include "models/arithmetic_coder.h"
#include "segment/segment.h"

#include "fuzz_require.h"

using namespace korvex;

namespace {

std::vector<uint8_t> readRange(FILE* f, long at, int length) {
  std::vector<uint8_t> b(static_cast<size_t>(length));
  fseek(f, at, SEEK_SET);
  REQUIRE(fread(b.data(), 1, b.size(), f) == b.size());
  return b;
}

long fileLength(FILE* f) {
  const long at = ftell(f);
  fseek(f, 0, SEEK_END);
  const long end = ftell(f);
  fseek(f, at, SEEK_SET);
  return end;
}

void segment(DetectionState& detection, FILE* f, long begin, int n, int depth);

// Runs the inverse with the given mode; returns diff (Compare) or the length.
int runInverse(BlockType type, FILE* tmp, long transformedLength, int info, FILE* against, OutputMode mode,
               FirstDifference& diff) {
  rewind(tmp);
  // In Compress mode the coder's decodeByte reads the side file; nothing
  // else of the coder (nor of its state) is used.
  CodingState state;
  ArithmeticCoder coder(state, CoderMode::Compress, nullptr);
  coder.sideFile = tmp;
  switch (type) {
    case BlockType::Image24b:
      return decodeColourDeltas(coder, static_cast<int>(transformedLength), info, against, mode, diff);
    case BlockType::Exe:
      return decodeExe(coder, static_cast<int>(transformedLength), against, mode, diff, nullptr, 0, 0);
    default: return decodeCd(tmp, static_cast<int>(transformedLength), against, mode, diff);
  }
}

void roundTrip(DetectionState& detection, FILE* f, long begin, int length, BlockType type, int info, int depth) {
  FILE* tmp = tmpfile();
  REQUIRE(tmp);
  fseek(f, begin, SEEK_SET);
  if (type == BlockType::Image24b) encodeColourDeltas(f, tmp, length, info);
  if (type == BlockType::Exe) encodeExe(f, tmp, length, static_cast<int>(begin));
  if (type == BlockType::Cd) encodeCd(f, tmp, length, info);
  fflush(tmp);
  const long transformedLength = fileLength(tmp);
  // When extracting, the coded stream goes on after the block: an inverse
  // that reads the coder must stop exactly at the block's end.
  const bool fromCoder = type != BlockType::Cd;
  if (fromCoder) {
    fseek(tmp, 0, SEEK_END);
    putc(0xA5, tmp);
    fflush(tmp);
  }

  // The pipeline's check.
  fseek(f, begin, SEEK_SET);
  FirstDifference diff;
  const int restored = runInverse(type, tmp, transformedLength, info, f, OutputMode::Compare, diff);
  if (fromCoder) REQUIRE(getc(tmp) == 0xA5);
  const bool unread = getc(tmp) != EOF;
  const bool holds = !diff && !unread;

  if (type == BlockType::Image24b) {
    REQUIRE(info > 0 && length % info == 0);
    REQUIRE(transformedLength == length && holds);
  }
  if (type == BlockType::Exe) {
    REQUIRE(transformedLength == length + 4);
    REQUIRE(holds);
  }

  // Write mode must give the block back whenever Compare found no difference.
  FILE* out = tmpfile();
  REQUIRE(out);
  FirstDifference writeDiff;
  const int written = runInverse(type, tmp, transformedLength, info, out, OutputMode::Write, writeDiff);
  REQUIRE(written == restored);
  fflush(out);
  if (holds) {
    REQUIRE(restored == length);
    REQUIRE(fileLength(out) == length);
    REQUIRE(readRange(out, 0, length) == readRange(f, begin, length));
  }
  FirstDifference discardDiff;
  REQUIRE(runInverse(type, tmp, transformedLength, info, nullptr, OutputMode::Discard, discardDiff) == restored);
  fclose(out);

  if (type == BlockType::Cd && holds) segment(detection, tmp, 0, static_cast<int>(transformedLength), depth + 1);
  fclose(tmp);
  fseek(f, begin + length, SEEK_SET);
}

void segment(DetectionState& detection, FILE* f, long begin, int n, int depth) {
  if (depth == 5 || n < 1) return;
  const long end = begin + n;
  REQUIRE(fileLength(f) >= end);
  fseek(f, begin, SEEK_SET);
  BlockType type = BlockType::Default;
  int info = 0;
  while (n > 0) {
    const std::optional<BlockType> detected = detectBlock(detection, f, n, type, info);
    long stop = ftell(f);
    REQUIRE(detected);
    const BlockType next = *detected;
    REQUIRE(static_cast<int>(next) >= 0 && static_cast<int>(next) < kBlockTypes);
    REQUIRE(stop >= begin);
    if (stop > end) {
      stop = begin + 1;
      type = BlockType::Default;
    }
    const int length = static_cast<int>(stop - begin);
    if (length > 0 && (type == BlockType::Image24b || type == BlockType::Exe || type == BlockType::Cd))
      roundTrip(detection, f, begin, length, type, info, depth);
    fseek(f, stop, SEEK_SET);
    begin = stop;
    n -= length;
    type = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 22)) return 0;
  FILE* f = tmpfile();
  REQUIRE(f);
  if (size) fwrite(data, 1, size, f);
  rewind(f);
  // The detector's state carries across the files of one run, not across
  // runs: each input starts afresh.
  DetectionState detection;
  segment(detection, f, 0, static_cast<int>(size), 0);
  fclose(f);
  return 0;
}
