// Bit-exactness guard: for fixed inputs and levels, the archive's size and a
// hash of its bytes must not move. A change to tests/regression/results.tsv
// must be deliberate and explained in its commit. To rewrite the table after
// such a change: KORVEX_REGRESSION_UPDATE=1 build/korvex_e2e_tests --gtest_filter='Regression.*'
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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
const std::string kInputs = kSource + "/tests/regression/inputs";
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

// An input set is one directory of tests/regression/inputs: its files,
// archived together in name order.
using Files = std::vector<std::pair<std::string, std::string>>;

std::map<std::string, Files> inputSets() {
  std::map<std::string, Files> sets;
  for (const auto& dir : fs::directory_iterator(kInputs)) {
    if (!dir.is_directory()) continue;
    Files& files = sets[dir.path().filename().string()];
    for (const auto& file : fs::directory_iterator(dir.path()))
      files.emplace_back(file.path().filename().string(), readFile(file.path()));
    std::sort(files.begin(), files.end());
  }
  return sets;
}

// Archives record each file's mode and modification time: the inputs get
// fixed ones, so that the archives do not depend on when or how the
// checkout was made.
const timespec kFixedTime = {1577836800, 123456789};  // 2020-01-01, and some nanoseconds
const mode_t kFixedMode = 0644;

void setFixedAttributes(const fs::path& p) {
  chmod(p.c_str(), kFixedMode);
  const timespec times[2] = {kFixedTime, kFixedTime};
  utimensat(AT_FDCWD, p.c_str(), times, 0);
}

bool hasFixedAttributes(const fs::path& p) {
  struct stat info;
  return stat(p.c_str(), &info) == 0 && (info.st_mode & 07777) == kFixedMode &&
         info.st_mtim.tv_sec == kFixedTime.tv_sec && info.st_mtim.tv_nsec == kFixedTime.tv_nsec;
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
Result archive(const std::string& program, const std::string& set, const Files& files, int level, bool roundTrip) {
  Result r;
  r.key = set + " " + std::to_string(level);
  fs::path dir = fs::temp_directory_path() / ("korvex-regression-" + std::to_string(getpid()) + "-" + program + "-" +
                                              set + "-" + std::to_string(level));
  fs::remove_all(dir);
  fs::create_directories(dir / "in");
  std::vector<std::string> args = {kBinary + "/" + program, "-" + std::to_string(level), "arch"};
  for (auto& [name, data] : files) {
    writeFile(dir / "in" / name, data);
    setFixedAttributes(dir / "in" / name);
    args.push_back("in/" + name);
  }
  if (run(dir, args) != 0) r.error = "compression failed: " + readFile(dir / "output.log");
  std::string bytes = readFile(dir / "arch.korvex");
  r.size = static_cast<long>(bytes.size());
  r.hash = fnv1a(bytes);
  if (roundTrip && r.error.empty()) {
    if (run(dir, {kBinary + "/" + program, "-d", "arch.korvex", "out"}) != 0)
      r.error = "extraction failed: " + readFile(dir / "output.log");
    for (auto& [name, data] : files) {
      if (readFile(dir / "out" / name) != data) r.error += " " + name + " differs after extraction;";
      if (!hasFixedAttributes(dir / "out" / name)) r.error += " " + name + " lost its time or mode;";
    }
  }
  fs::remove_all(dir);
  return r;
}

std::vector<Result> runAll(const std::string& program, const std::vector<int>& levels, bool roundTrip,
                           const std::vector<std::string>& only = {}) {
  auto sets = inputSets();
  EXPECT_FALSE(sets.empty()) << "no input sets in " << kInputs;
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
  std::vector<std::string> sets = {"several", "program", "grey", "stereo", "image", "jpeg", "media"};
  auto a = runAll("korvex-sse2", levels, false, sets);
  ASSERT_EQ(a.size(), sets.size() * levels.size()) << "an input set is missing";
  for (const char* other : {"korvex-sse2b", "korvex-mmx", "korvex"}) {
    auto b = runAll(other, levels, false, sets);
    ASSERT_EQ(a.size(), b.size()) << other;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_TRUE(a[i].error.empty() && b[i].error.empty()) << other << " at " << a[i].key;
      EXPECT_EQ(a[i].hash, b[i].hash) << other << " differs at " << a[i].key;
    }
  }
}
