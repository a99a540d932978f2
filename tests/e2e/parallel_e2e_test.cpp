// The program's side of parallel archives: -T, --threads and --memory.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "scratch_directory.h"

namespace {

using korvex_test::fileText;

// Lines of text that repeat with changes, n bytes.
std::string text(size_t n, unsigned seed) {
  std::string s;
  for (unsigned i = 0; s.size() < n; ++i) s += "line " + std::to_string((i * 2654435761u + seed) % 9973) + " of text\n";
  s.resize(n);
  return s;
}

struct Outcome {
  int status;
  std::string out, err;
};

struct Box : korvex_test::ScratchDirectory {
  Outcome run(const std::string& args) const {
    const std::string line =
        "cd '" + path() + "' && timeout 120 '" KORVEX_BINARY_DIR "/korvex-sse2' " + args + " </dev/null >.out 2>.err";
    int raw = std::system(line.c_str());
    return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : 128, fileText(at(".out")), fileText(at(".err"))};
  }
};

}  // namespace

TEST(ParallelProgram, ThreadsCreateExtractTestAndList) {
  Box box;
  for (unsigned i = 0; i < 3; ++i) box.put("in/f" + std::to_string(i) + ".txt", text(1100000, i));
  Outcome r = box.run("-T 3 -0 p in");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("in 3 parts, 3 at a time"), std::string::npos) << r.out;
  // The run's opening total is no entry of its own.
  EXPECT_EQ(r.out.find("0/0"), std::string::npos) << r.out;
  EXPECT_EQ(fileText(box.path() + "/p.korvex").substr(0, 8), "korvexP0");
  r = box.run("--threads=2 -d p.korvex out");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (unsigned i = 0; i < 3; ++i)
    EXPECT_EQ(fileText(box.path() + "/out/in/f" + std::to_string(i) + ".txt"), text(1100000, i));
  r = box.run("-t p.korvex");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("3 files: 3 ok"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Filename"), std::string::npos) << r.out;
  r = box.run("-l p.korvex");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("1100000\tin/f2.txt\n"), std::string::npos) << r.out;
  // The contents to standard output, in order; one file chosen.
  r = box.run("-d -c p.korvex");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, text(1100000, 0) + text(1100000, 1) + text(1100000, 2));
  r = box.run("-d -c -i in/f1.txt p.korvex");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, text(1100000, 1));
  // The same inputs, one thread: today's archive.
  r = box.run("-T 1 -0 s in");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(fileText(box.path() + "/s.korvex").substr(0, 8), std::string("korvex\0"
                                                                         "0",
                                                                         8));
}

TEST(ParallelProgram, MemoryLimit) {
  Box box;
  box.put("a.txt", text(3000, 1));
  struct Case {
    std::string args, out, err;
    int status;
  } cases[] = {
      // The run's error, on standard error; the values themselves are the
      // option parser's to check.
      {"--memory=1M -T 2 -5 m a.txt", "", "Level 5 needs 265 MiB of memory, more than the memory limit of 1 MiB\n", 1},
      {"--memory=100K -5 m a.txt", "", "Level 5 needs 265 MiB of memory, more than the memory limit of 100 KiB\n", 1},
  };
  for (const Case& c : cases) {
    Outcome r = box.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_NE(access((box.path() + "/m.korvex").c_str(), F_OK), 0) << c.args;
  }
  // A percentage of the physical memory, and a level that fits.
  Outcome r = box.run("--memory=50% -T 0 -1 ok a.txt");
  EXPECT_EQ(r.status, 0) << r.out;
}
