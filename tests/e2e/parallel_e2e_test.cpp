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
  Outcome run(const std::string& args) const { return shell("$K " + args + " </dev/null"); }
  // A line of bash (with no single quote) in the box, $K the program.
  Outcome shell(const std::string& line) const {
    const std::string command =
        "cd '" + path() + "' && K='" KORVEX_BINARY_DIR "/korvex-sse2' timeout 120 bash -c '" + line + "' >.out 2>.err";
    int raw = std::system(command.c_str());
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

// Standard input and output take parallel archives as they take the single
// stream: written with -c, or by "-" among the inputs, as the named archive
// is; read from a pipe or a file on standard input.
TEST(ParallelProgram, StandardInputAndOutput) {
  Box box;
  for (unsigned i = 0; i < 3; ++i) box.put("in/f" + std::to_string(i) + ".txt", text(1100000, i));
  const std::string all = text(1100000, 0) + text(1100000, 1) + text(1100000, 2);
  ASSERT_EQ(box.run("-q -T 3 -0 p in").status, 0);
  const std::string named = fileText(box.at("p.korvex"));
  ASSERT_EQ(named.substr(0, 8), "korvexP0");
  Outcome r = box.shell("$K -q -T 3 -0 -c in > c.korvex");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fileText(box.at("c.korvex")) == named);
  r = box.shell("$K -q -T 3 -0 --name=in/f2.txt s in/f0.txt in/f1.txt - < in/f2.txt && $K -l s.korvex");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "File list of s.korvex archive:\n1100000\tf0.txt\n1100000\tf1.txt\n1100000\tin/f2.txt\n");
  EXPECT_EQ(fileText(box.at("s.korvex")).substr(0, 8), "korvexP0");
  struct Case {
    std::string line;
    int status;
    std::string out, err;
  } cases[] = {
      {"cat p.korvex | $K -l -", 0,
       "File list of standard input archive:\n1100000\tin/f0.txt\n1100000\tin/f1.txt\n1100000\tin/f2.txt\n", ""},
      {"$K -t -T 2 - < p.korvex | tail -n 2 | head -n 1", 0, "3 files: 3 ok\n", ""},
      {"cat p.korvex | $K -q -d -c -", 0, all, ""},
      {"cat p.korvex | $K -q -d - piped && cat piped/in/f*.txt", 0, all, ""},
      {"printf korvexP0garbage | $K -l -", 1, "",
       "standard input: the index of this parallel archive is damaged\nstandard input: archive is damaged\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    r = box.shell(c.line);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.out == c.out) << r.out.substr(0, 200);
    EXPECT_EQ(r.err, c.err);
  }
}
