// Block detection and the transforms over 50 MB of mixed content (the shared
// corpus files concatenated over and over), driven as the pipeline drives
// them: detect, seek back, forward transform, inverse check in Compare mode,
// nested segmentation of CD blocks. No coding.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/coding_state.h"
#include "models/arithmetic_coder.h"
#include "segment/segment.h"

using namespace korvex;

namespace {
// Detection state shared by the runs, as a session keeps it across files.
DetectionState detection;
}  // namespace

namespace {

// A lower bound, not an exact size: mixedFile() writes whole rounds of the corpus and stops after
// the round that reaches it.
const long kTarget = 50L * 1000 * 1000;

// The path is derived from where the source was compiled: "bench/segment_bench.cpp" gives
// "bench/../../shared/corpus/". If the compiler was given a relative path, the result depends on
// the current directory.
std::string corpusDir() {
  std::string here = __FILE__;  // .../bench/segment_bench.cpp
  return here.substr(0, here.rfind('/')) + "/../../shared/corpus/";
}

const char* const kFiles[] = {"bash-i386.elf",     "raccoon-face.jpg",  "coffee.bmp",     "piano-stereo16.wav",
                              "policy.txt",        "cdrom-mode1.bin",   "cameraman.pgm",  "liblzma-i386.so",
                              "citrus-fruits.tga", "sqlite3.h",         "glass-rub.aiff", "brick-grey.tif",
                              "astronaut.ppm",     "policy-page30.pbm", "elflink.c"};

// Built on the first call and then kept open for both benchmarks. Corpus files that cannot be
// opened are skipped, and if none opens the result is an empty file. The position is left at the
// end after building, so callers must rewind.
FILE* mixedFile() {
  static FILE* f = nullptr;
  if (f) return f;
  std::vector<std::vector<char>> parts;
  for (const char* name : kFiles) {
    FILE* in = fopen((corpusDir() + name).c_str(), "rb");
    if (!in) continue;
    std::vector<char> b;
    int c;
    while ((c = getc(in)) != EOF) b.push_back(static_cast<char>(c));
    fclose(in);
    parts.push_back(std::move(b));
  }
  f = tmpfile();
  long written = 0;
  while (!parts.empty() && written < kTarget) {
    for (const auto& p : parts) {
      fwrite(p.data(), 1, p.size(), f);
      written += static_cast<long>(p.size());
    }
  }
  fflush(f);
  return f;
}

// Leaves the position at the end of the file; both benchmarks rewind before each pass.
long fileLength(FILE* f) {
  fseek(f, 0, SEEK_END);
  return ftell(f);
}

// Declared ahead because transform() and segmentRange() call each other for nested CD blocks.
void segmentRange(FILE* input, int n, int depth, ArithmeticCoder& coder, long& blocks);

// Runs one block through its forward transform into a temporary file, then through the inverse in
// Compare mode against the original. The three types exclude each other, so one encoder and its
// matching decoder run per call.
void transform(FILE* input, long begin, int length, BlockType type, int info, int depth, ArithmeticCoder& coder,
               long& blocks) {
  FILE* tmp = tmpfile();
  if (type == BlockType::Image24b) encodeColourDeltas(input, tmp, length, info);
  if (type == BlockType::Exe) encodeExe(input, tmp, length, static_cast<int>(begin));
  if (type == BlockType::Cd) encodeCd(input, tmp, length, info);
  fflush(tmp);
  // The transformed size can differ from length, so it is taken from the write position before the
  // rewind.
  const int transformedLength = static_cast<int>(ftell(tmp));
  rewind(tmp);
  // The colour and executable inverses receive the coder instead of a file, so the transformed
  // data is handed to them as its sideFile. decodeCd takes the temporary file directly.
  coder.sideFile = tmp;
  // The comparison needs the original bytes of the block, which start at begin.
  fseek(input, begin, SEEK_SET);
  FirstDifference diff;
  if (type == BlockType::Image24b) decodeColourDeltas(coder, transformedLength, info, input, OutputMode::Compare, diff);
  if (type == BlockType::Exe) decodeExe(coder, transformedLength, input, OutputMode::Compare, diff, nullptr, 0, 0);
  if (type == BlockType::Cd) decodeCd(tmp, transformedLength, input, OutputMode::Compare, diff);
  // Only a CD block whose inverse showed no difference is segmented further. The rewind is needed
  // because decodeCd has read the file and segmentRange() starts at the current position.
  if (!diff && type == BlockType::Cd) {
    rewind(tmp);
    segmentRange(tmp, transformedLength, depth + 1, coder, blocks);
  }
  fclose(tmp);
}

// Splits n bytes from the current position into blocks. Detection runs one step ahead: it yields
// the type of the block that starts at stop, while the bytes from begin to stop belong to the type
// found in the previous round.
void segmentRange(FILE* input, int n, int depth, ArithmeticCoder& coder, long& blocks) {
  // Bounds the recursion: depths 0 to 4 are segmented, and a range at depth 5 is left whole and
  // adds no blocks.
  if (depth == 5) return;
  long begin = ftell(input);
  const long end = begin + n;
  BlockType type = BlockType::Default;
  int info = 0;
  while (n > 0) {
    const std::optional<BlockType> detected = detectBlock(detection, input, n, type, info);
    const BlockType next = detected.value_or(BlockType::Default);
    long stop = ftell(input);
    // Without a detection, or with one that ends past the range, a single byte is taken as
    // Default. From begin = 100 this gives stop = 101 and length 1, so the loop still advances.
    if (stop > end || !detected) {
      stop = begin + 1;
      type = BlockType::Default;
    }
    const int length = static_cast<int>(stop - begin);
    // The length is 0 when the next block starts exactly at begin. Nothing is counted then, and
    // the round only changes the type.
    if (length > 0) {
      ++blocks;
      if (type == BlockType::Image24b || type == BlockType::Exe || type == BlockType::Cd)
        transform(input, begin, length, type, info, depth, coder, blocks);
    }
    // transform() moves the position of the input, so it is put back to where the next detection
    // must start.
    fseek(input, stop, SEEK_SET);
    begin = stop;
    n -= length;
    type = next;
  }
}

void BM_DetectAndTransformMixed(benchmark::State& state) {
  FILE* f = mixedFile();
  const long size = fileLength(f);
  CodingState codingState;
  // The coder serves here to carry the side file to the inverse transforms. This code passes it no
  // bytes to encode, and the level is set directly without start().
  codingState.level = 0;
  FILE* sink = tmpfile();
  ArithmeticCoder coder(codingState, CoderMode::Compress, sink);
  long blocks = 0;
  for (auto _ : state) {
    rewind(f);
    // Reset on each pass, so the counter reports the blocks of one pass, nested ones included, and
    // not a running sum.
    blocks = 0;
    // The range length is an int, so the mixed file has to stay below 2 GiB.
    segmentRange(f, static_cast<int>(size), 0, coder, blocks);
  }
  fclose(sink);
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["MB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(BM_DetectAndTransformMixed)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Detection alone over the same data.
void BM_DetectMixed(benchmark::State& state) {
  FILE* f = mixedFile();
  const long size = fileLength(f);
  for (auto _ : state) {
    rewind(f);
    long begin = 0;
    int n = static_cast<int>(size);
    BlockType type = BlockType::Default;
    int info = 0;
    while (n > 0) {
      const std::optional<BlockType> detected = detectBlock(detection, f, n, type, info);
      const BlockType next = detected.value_or(BlockType::Default);
      long stop = ftell(f);
      // The same one-byte step as in segmentRange(). begin + n stays equal to the end of the data
      // because n shrinks by exactly what begin gains.
      if (stop > begin + n || !detected) stop = begin + 1;
      n -= static_cast<int>(stop - begin);
      begin = stop;
      fseek(f, stop, SEEK_SET);
      type = next;
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_DetectMixed)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
