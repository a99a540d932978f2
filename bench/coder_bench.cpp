// Compression speed of the whole predictor on English text. Every model is
// process-wide and sized by the level on its first bit, so each run happens
// in a forked child that starts fresh; the child times its coding loop and
// reports through a pipe.
//
// The corpus directory comes from KORVEX_CORPUS (default ../shared/corpus,
// relative to the current directory).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/coding_state.h"
#include "engine/numeric.h"
#include "models/arithmetic_coder.h"

using namespace korvex;

namespace {

constexpr size_t sampleBytes = 200 * 1024;

const std::vector<unsigned char>& englishText() {
  static std::vector<unsigned char> text = [] {
    const char* dir = std::getenv("KORVEX_CORPUS");
    std::string path = std::string(dir ? dir : "../shared/corpus") + "/policy.txt";
    std::vector<unsigned char> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      bytes.resize(sampleBytes);
      bytes.resize(std::fread(bytes.data(), 1, sampleBytes, f));
      std::fclose(f);
    }
    return bytes;
  }();
  return text;
}

struct RunResult {
  double seconds;
  long archiveBytes;
  uint32_t archiveHash;  // FNV-1a: a speed-up must leave it unchanged
};

// One Default segment, as the pipeline would code a plain file.
RunResult compressInChild(const std::vector<unsigned char>& data, int level) {
  RunResult result{-1, 0, 0};
  int fds[2];
  if (pipe(fds) != 0) return result;
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    CodingState codingState;
    codingState.start(level);
    FILE* archive = std::tmpfile();
    auto start = std::chrono::steady_clock::now();
    ArithmeticCoder coder(codingState, CoderMode::Compress, archive);
    const int n = static_cast<int>(data.size());
    for (int v : {0, n >> 24, n >> 16, n >> 8, n}) coder.encodeByte(v & 0xFF);
    for (unsigned char b : data) coder.encodeByte(b);
    coder.flush();
    RunResult r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.archiveBytes = std::ftell(archive);
    r.archiveHash = 2166136261u;
    std::rewind(archive);
    for (int c; (c = std::getc(archive)) != EOF;)
      r.archiveHash = (r.archiveHash ^ static_cast<uint32_t>(c)) * 16777619u;
    if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  if (pid > 0) {
    if (read(fds[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) result.seconds = -1;
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
  return result;
}

void compressEnglishText(benchmark::State& state) {
  const auto& text = englishText();
  if (text.empty()) {
    state.SkipWithError("policy.txt not found; set KORVEX_CORPUS to the corpus directory");
    return;
  }
  const int level = static_cast<int>(state.range(0));
  long archiveBytes = 0;
  uint32_t archiveHash = 0;
  for (auto _ : state) {
    RunResult r = compressInChild(text, level);
    if (r.seconds < 0) {
      state.SkipWithError("child failed");
      return;
    }
    state.SetIterationTime(r.seconds);
    archiveBytes = r.archiveBytes;
    archiveHash = r.archiveHash;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["archive_bytes"] = static_cast<double>(archiveBytes);
  char label[32];
  std::snprintf(label, sizeof label, "archive fnv %08x", archiveHash);
  state.SetLabel(label);
  state.counters["bits_per_byte"] = 8.0 * static_cast<double>(archiveBytes) / static_cast<double>(text.size());
}

}  // namespace

BENCHMARK(compressEnglishText)->Arg(1)->Arg(5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
