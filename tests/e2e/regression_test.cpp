// Bit-exactness guard: for fixed inputs and levels, the archive's size and a
// hash of its bytes must not move. A change to tests/regression/results.tsv
// must be deliberate and explained in its commit. To rewrite the table after
// such a change: KORVEX_REGRESSION_UPDATE=1 build/korvex_e2e_tests --gtest_filter='Regression.*'
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kSource = KORVEX_SOURCE_DIR;
const std::string kBinary = KORVEX_BINARY_DIR;
const std::string kTable = kSource + "/tests/regression/results.tsv";
const int kLevels[] = {1, 2, 3, 4, 5, 8};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

std::string corpusSlice(const std::string& name, size_t offset, size_t length) {
  std::string all = readFile(kSource + "/../shared/corpus/" + name);
  if (all.size() < offset + length) ADD_FAILURE() << "corpus file missing or short: " << name;
  return all.substr(std::min(offset, all.size()), length);
}

std::string randomBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

std::string repeatedPhrases(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i)
    s += "The quick brown fox jumps over the lazy dog, record " + std::to_string(i % 37) + ".\n";
  return s.substr(0, n);
}

// A P6 image with a smooth gradient: one 24-bit image block behind its header.
std::string gradientImage(int width, int height) {
  std::string s = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      s += static_cast<char>(x * 4 + y);
      s += static_cast<char>(y * 3 + x / 2);
      s += static_cast<char>((x ^ y) * 2);
    }
  return s;
}

// 16-bit mono WAV of a decaying tone: a header block and an audio block.
std::string toneWave(int samples) {
  auto le = [](std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
  };
  std::string s = "RIFF";
  le(s, 36 + samples * 2, 4);
  s += "WAVEfmt ";
  le(s, 16, 4);
  le(s, 1, 2);
  le(s, 1, 2);
  le(s, 22050, 4);
  le(s, 44100, 4);
  le(s, 2, 2);
  le(s, 16, 2);
  s += "data";
  le(s, samples * 2, 4);
  int32_t a = 0, b = 9000;
  for (int i = 0; i < samples; ++i) {
    a += b / 8;  // a rotating pair: a cheap sinusoid
    b -= a / 8;
    le(s, static_cast<uint32_t>(a), 2);
  }
  return s;
}

// An input set is one or more files archived together.
using Files = std::vector<std::pair<std::string, std::string>>;

std::map<std::string, Files> inputSets() {
  return {
      {"empty", {{"empty.bin", ""}}},
      {"text", {{"text.txt", corpusSlice("policy.txt", 0, 24576)}}},
      {"source", {{"source.c", corpusSlice("elflink.c", 0, 16384)}}},
      {"records", {{"records.csv", corpusSlice("ieee-oui36.csv", 0, 16384)}}},
      {"program", {{"program.elf", corpusSlice("bash-i386.elf", 0, 32768)}}},
      {"random", {{"random.bin", randomBytes(8192, 1)}}},
      {"repeated", {{"repeated.txt", repeatedPhrases(12288)}}},
      {"code", {{"code.bin", corpusSlice("bash-i386.elf", 0x30000, 40000)}}},
      {"cdrom", {{"sectors.bin", corpusSlice("cdrom-mode1.bin", 16 * 2352, 4 * 2352 + 100)}}},
      {"image", {{"gradient.ppm", gradientImage(40, 24)}}},
      {"audio", {{"tone.wav", toneWave(3000)}}},
      {"jpeg", {{"photo.jpg", readFile(kSource + "/tests/fixtures/jpeg-420-exif.jpg")}}},
      {"several",
       {{"a.txt", corpusSlice("devils-dictionary.dict", 0, 8192)},
        {"b.bin", randomBytes(2048, 7)},
        {"c.txt", repeatedPhrases(4096)}}},
  };
}

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

int run(const fs::path& dir, const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    FILE* devnull = freopen("/dev/null", "r", stdin);
    (void)devnull;
    if (!freopen("output.log", "w", stdout)) _exit(127);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Result {
  std::string key;  // "set level"
  long size = -1;
  uint64_t hash = 0;
  std::string error;
};

// Archives one input set with one program; optionally extracts it again and
// checks every file comes back byte for byte.
Result archive(const std::string& program, const std::string& set, const Files& files, int level,
               bool roundTrip) {
  Result r;
  r.key = set + " " + std::to_string(level);
  fs::path dir = fs::temp_directory_path() /
                 ("korvex-regression-" + std::to_string(getpid()) + "-" + program + "-" + set + "-" +
                  std::to_string(level));
  fs::remove_all(dir);
  fs::create_directories(dir / "in");
  std::vector<std::string> args = {kBinary + "/" + program, "-" + std::to_string(level), "arch"};
  for (auto& [name, data] : files) {
    writeFile(dir / "in" / name, data);
    args.push_back("in/" + name);
  }
  if (run(dir, args) != 0) r.error = "compression failed: " + readFile(dir / "output.log");
  std::string bytes = readFile(dir / "arch.korvex");
  r.size = static_cast<long>(bytes.size());
  r.hash = fnv1a(bytes);
  if (roundTrip && r.error.empty()) {
    if (run(dir, {kBinary + "/" + program, "-d", "arch.korvex", "out"}) != 0)
      r.error = "extraction failed: " + readFile(dir / "output.log");
    for (auto& [name, data] : files)
      if (readFile(dir / "out" / name) != data) r.error += " " + name + " differs after extraction;";
  }
  fs::remove_all(dir);
  return r;
}

std::vector<Result> runAll(const std::string& program, const std::vector<int>& levels,
                           bool roundTrip, const std::vector<std::string>& only = {}) {
  auto sets = inputSets();
  std::vector<std::future<Result>> jobs;
  std::vector<Result> results;
  // Level-8 runs take about 1 GB each; keep a bound on how many run at once.
  unsigned width = std::min(6u, std::max(2u, std::thread::hardware_concurrency()));
  for (auto& [name, files] : sets) {
    if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
    for (int level : levels) {
      if (jobs.size() >= width) {
        results.push_back(jobs.front().get());
        jobs.erase(jobs.begin());
      }
      jobs.push_back(std::async(std::launch::async, archive, program, name, files, level, roundTrip));
    }
  }
  for (auto& j : jobs) results.push_back(j.get());
  std::sort(results.begin(), results.end(), [](const Result& a, const Result& b) { return a.key < b.key; });
  return results;
}

std::string hex(uint64_t h) {
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace

TEST(Regression, ArchivesMatchTheTable) {
  std::vector<Result> results = runAll("korvex-sse2", {std::begin(kLevels), std::end(kLevels)}, true);
  for (auto& r : results) EXPECT_TRUE(r.error.empty()) << r.key << ": " << r.error;

  if (getenv("KORVEX_REGRESSION_UPDATE")) {
    std::ofstream out(kTable);
    out << "# input\tlevel\tsize\tfnv1a64\n";
    for (auto& r : results) {
      std::string set = r.key.substr(0, r.key.find(' '));
      out << set << "\t" << r.key.substr(r.key.find(' ') + 1) << "\t" << r.size << "\t" << hex(r.hash) << "\n";
    }
    GTEST_SKIP() << "table rewritten: " << kTable;
  }

  std::map<std::string, std::pair<long, std::string>> table;
  std::ifstream in(kTable);
  ASSERT_TRUE(in) << "missing " << kTable;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string set, level, hash;
    long size;
    f >> set >> level >> size >> hash;
    table[set + " " + level] = {size, hash};
  }
  for (auto& r : results) {
    auto it = table.find(r.key);
    ASSERT_NE(it, table.end()) << "no table row for " << r.key;
    EXPECT_EQ(r.size, it->second.first) << r.key;
    EXPECT_EQ(hex(r.hash), it->second.second) << r.key;
  }
  EXPECT_EQ(results.size(), table.size()) << "the table has rows that were not produced";
}

// The programs are one source with other kernels and code generation (korvex
// picks its kernels at run time): their archives must be identical at every
// level.
TEST(Regression, ProgramsWriteIdenticalArchives) {
  std::vector<int> levels = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<std::string> sets = {"several", "program"};
  auto a = runAll("korvex-sse2", levels, false, sets);
  ASSERT_FALSE(a.empty());
  for (const char* other : {"korvex-sse2b", "korvex-mmx", "korvex"}) {
    auto b = runAll(other, levels, false, sets);
    ASSERT_EQ(a.size(), b.size()) << other;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_TRUE(a[i].error.empty() && b[i].error.empty()) << other << " at " << a[i].key;
      EXPECT_EQ(a[i].hash, b[i].hash) << other << " differs at " << a[i].key;
    }
  }
}
