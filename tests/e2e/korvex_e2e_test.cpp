// Runs the built programs in scratch directories, standard input from
// /dev/null, and checks archives and console output byte for byte.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "korvex/version.h"
#include "media_files.h"
#include "scratch_directory.h"

namespace {

struct Result {
  int status;  // exit status; 124 on timeout, above 128 when killed
  std::string out;
  std::string err;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

bool exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// One of the built programs by name, or any program by its path.
std::string program(const std::string& name = "korvex-sse2") {
  if (name.find('/') != std::string::npos) return name;
  return std::string(KORVEX_BINARY_DIR) + "/" + name;
}

// A scratch directory: the programs run in work(), their console output is
// kept beside it so that it never shows up among the files.
class Sandbox {
 public:
  Sandbox() : root_(scratch_.path()) { mkdir(work().c_str(), 0777); }

  std::string root() const { return root_; }
  std::string work() const { return root_ + "/w"; }
  std::string at(const std::string& relative) const { return work() + "/" + relative; }
  void write(const std::string& relative, const std::string& bytes) const { writeFile(at(relative), bytes); }
  std::string read(const std::string& relative) const { return readFile(at(relative)); }
  void makeDir(const std::string& relative) const { mkdir(at(relative).c_str(), 0777); }

  Result run(const std::string& args, const std::string& prefix = "", const std::string& name = "korvex-sse2") const {
    return shell(prefix + " timeout 60 '" + program(name) + "' " + args);
  }

  // Runs a shell command line in work().
  Result shell(const std::string& line) const {
    std::string command = "cd '" + work() + "' && " + line + " </dev/null >'" + root_ + "/out' 2>'" + root_ + "/err'";
    int raw = std::system(command.c_str());
    Result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), readFile(root_ + "/out"),
             readFile(root_ + "/err")};
    return r;
  }

 private:
  korvex_test::ScratchDirectory scratch_{"korvex-e2e"};
  std::string root_;
};

// The time and memory figures vary; everything else of the line is fixed.
std::string withoutTime(const std::string& out) {
  static const std::regex line("Time [0-9]+\\.[0-9][0-9] sec, used [0-9]+ bytes of memory\n");
  return std::regex_replace(out, line, "Time\n");
}

const std::string pausePrompt = "\nClose this window or press ENTER to continue...\n";
const std::string notVerified = ": the contents were not verified: the archive has no checksums\n";

std::string word(unsigned v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A level-0 archive written by hand: the list, then one Default segment per
// entry holding its bytes.
std::string handArchive(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string list;
  for (auto& e : entries) list += std::to_string(e.second.size()) + "\t" + e.first + "\n";
  list.push_back('\0');
  std::string a = std::string(
                      "korvex\0"
                      "0",
                      8) +
                  '\0' + word(list.size()) + list;
  for (auto& e : entries)
    if (!e.second.empty()) a += '\0' + word(e.second.size()) + e.second;
  return a;
}

}  // namespace

TEST(Create, TwoByteFileAtLevelZero) {
  Sandbox box;
  box.write("a.txt", "hi");
  chmod(box.at("a.txt").c_str(), 0644);
  const timespec when[2] = {{1234567890, 0}, {1234567890, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, box.at("a.txt").c_str(), when, 0), 0);
  Result r = box.run("-0 a.txt");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The stored stream, then the integrity trailer.
  const std::string archive = box.read("a.txt.korvex");
  EXPECT_EQ(archive.substr(0, 33), std::string("korvex\0"
                                               "0"
                                               "\0\0\0\0\x09"
                                               "2\ta.txt\n\0"
                                               "\0\0\0\0\x02"
                                               "hi"
                                               "KVXT",
                                               33));
  // After the count, list hash and content hash records: the file's mode
  // 0644, its time 1234567890 s (zigzag, LEB128) and 0 ns.
  EXPECT_EQ(archive.substr(73, 13), std::string("\x04\0\0\0\x08"
                                                "\xA4\x03"
                                                "\xA4\x8B\xB0\x99\x09"
                                                "\0",
                                                13));
  EXPECT_EQ(archive.size(), 103u);
  EXPECT_EQ(withoutTime(r.out),
            "Creating archive a.txt.korvex with 1 file(s)...\n"
            "\nFile list (9 bytes)\n"
            "Compressed from 9 to 14 bytes.\n"
            "\n1/1  Filename: a.txt (2 bytes)\n"
            "Block segmentation:\n"
            " 0           | default   |         2 bytes [0 - 1]\n"
            "Compressed from 2 to 7 bytes.\n"
            "\nTotal 2 bytes compressed to 103 bytes.\n"
            "Time\n");
  EXPECT_EQ(r.err, "");
}

TEST(Create, EmptyFileListsExtractsAndCompares) {
  Sandbox box;
  box.write("e.txt", "");
  Result r = box.run("-0 e.txt");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(box.read("e.txt.korvex").substr(0, 26), std::string("korvex\0"
                                                                "0"
                                                                "\0\0\0\0\x09"
                                                                "0\te.txt\n\0"
                                                                "KVXT",
                                                                26));
  EXPECT_NE(r.out.find("Block segmentation:\nCompressed from 0 to 0 bytes.\n"), std::string::npos) << r.out;

  r = box.run("-l e.txt.korvex");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "File list of e.txt.korvex archive:\n0\te.txt\n");  // no time line

  r = box.run("-d e.txt.korvex out");
  EXPECT_EQ(withoutTime(r.out),
            "Created directory out\nExtracting out/e.txt 0 -> done   \n"
            "1 files: 1 extracted, 0 identical, 0 differ, 0 failed\nTime\n");
  EXPECT_TRUE(exists(box.at("out/e.txt")));
  EXPECT_EQ(box.read("out/e.txt"), "");
  r = box.run("-d e.txt.korvex out");
  EXPECT_EQ(withoutTime(r.out),
            "Comparing out/e.txt 0 -> identical\n"
            "1 files: 0 extracted, 1 identical, 0 differ, 0 failed\nTime\n");
  EXPECT_EQ(r.status, 0);
}

TEST(Extract, TreeIntoFreshDirectoryThenCompare) {
  Sandbox box;
  box.makeDir("tree");
  box.makeDir("tree/a");
  box.makeDir("tree/a/b");
  box.write("tree/a/b/c.txt", "deep");
  box.write("tree/a/empty", "");
  std::string big;
  for (int i = 0; i < 5000; ++i) big.push_back(static_cast<char>('a' + i % 26));
  box.write("tree/z.txt", big);
  ASSERT_EQ(box.run("-0 t tree").status, 0);
  EXPECT_EQ(box.run("-l t.korvex").out,
            "File list of t.korvex archive:\n4\ttree/a/b/c.txt\n0\ttree/a/empty\n5000\ttree/z.txt\n");

  Result r = box.run("-d t.korvex out");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(withoutTime(r.out),
            "Created directory out\n"
            "Created directory out/tree\n"
            "Created directory out/tree/a\n"
            "Created directory out/tree/a/b\n"
            "Extracting out/tree/a/b/c.txt 4 -> done   \n"
            "Extracting out/tree/a/empty 0 -> done   \n"
            "Extracting out/tree/z.txt 5000 -> done   \n"
            "3 files: 3 extracted, 0 identical, 0 differ, 0 failed\n"
            "Time\n");
  EXPECT_EQ(box.read("out/tree/a/b/c.txt"), "deep");
  EXPECT_EQ(box.read("out/tree/z.txt"), big);
  EXPECT_TRUE(exists(box.at("out/tree/a/empty")));

  r = box.run("-d t.korvex out");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(withoutTime(r.out),
            "Comparing out/tree/a/b/c.txt 4 -> identical\n"
            "Comparing out/tree/a/empty 0 -> identical\n"
            "Comparing out/tree/z.txt 5000 -> identical\n"
            "3 files: 0 extracted, 3 identical, 0 differ, 0 failed\n"
            "Time\n");

  // Each fault on its own: a changed 10th byte, a longer file, a shorter one.
  struct Case {
    std::string file, content, verdict;
  } cases[] = {
      {"out/tree/z.txt", big.substr(0, 9) + "#" + big.substr(10), "Comparing out/tree/z.txt 5000 -> differ at 9\n"},
      {"out/tree/a/b/c.txt", "deeper", "Comparing out/tree/a/b/c.txt 4 -> file is longer\n"},
      {"out/tree/a/b/c.txt", "de", "Comparing out/tree/a/b/c.txt 4 -> differ at 2\n"},
      {"out/tree/a/empty", "x", "Comparing out/tree/a/empty 0 -> file is longer\n"},
  };
  for (const Case& c : cases) {
    std::string original = readFile(box.at(c.file));
    writeFile(box.at(c.file), c.content);
    r = box.run("-d t.korvex out");
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_NE(r.out.find(c.verdict), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 files: 0 extracted, 2 identical, 1 differ, 0 failed\n"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(box.at(c.file)), c.content) << "a comparison never writes";
    writeFile(box.at(c.file), original);
  }
}

TEST(Extract, NamesLeavingTheTargetAreSkipped) {
  Sandbox box;
  box.write(
      "evil.korvex",
      handArchive({{"../up", "abc"}, {"/abs", "abcd"}, {"C:drive", "ab"}, {"in/../../up2", "x"}, {"ok.txt", "fine"}}));
  Result r = box.run("-d evil.korvex out");
  EXPECT_EQ(r.status, 1);
  const std::string leaves = "not extracted: the name leaves the target directory\n";
  EXPECT_EQ(r.err, "evil.korvex: no checksums in this archive, contents not verified\nevil.korvex" + notVerified);
  // The target is made (or found unusable) before anything is decoded.
  EXPECT_EQ(withoutTime(r.out),
            "Created directory out\n"
            "Skipping out/../up 3 -> " +
                leaves + "Skipping out//abs 4 -> " + leaves +
                "Extracting out/C:drive 2 -> decoded\n"
                "Skipping out/in/../../up2 1 -> " +
                leaves +
                "Extracting out/ok.txt 4 -> decoded\n"
                "5 files: 2 extracted, 0 identical, 0 differ, 3 failed\n"
                "Time\n");
  EXPECT_EQ(box.read("out/ok.txt"), "fine");
  // "C:" is no drive on Linux: the name stays inside the target.
  EXPECT_EQ(box.read("out/C:drive"), "ab");
  for (const char* stray : {"up", "out/abs", "out/in", "../up2"}) EXPECT_FALSE(exists(box.at(stray))) << stray;
}

// The usage hint that follows every error in the arguments.
std::string usageError(const std::string& what) {
  return "korvex: " + what +
         "\nValid options are -0 through -8, -d, -l, -t, -c, -i PATTERN, -x PATTERN, -q, -v, -T N, -h, -V, "
         "--level=N, --extract, --list, --test, --stdout, --include=PATTERN, --exclude=PATTERN, --quiet, "
         "--verbose, --threads=N, --memory=SIZE, --overwrite, --name=NAME, --help, --version\n"
         "Try korvex --help for the usage.\n";
}

TEST(CommandLine, UsageOptionsAndBadInput) {
  Sandbox box;
  box.write("a.txt", "hi");
  box.write("plain.txt", "not an archive");
  box.write("bad.korvex", std::string("korvex\0"
                                      "0"
                                      "\x01",
                                      9));
  box.write("six.korvex", "korvex");
  box.makeDir("emptydir");
  ASSERT_EQ(box.run("-0 t a.txt").status, 0);
  const std::string version = "korvex " KORVEX_VERSION_STRING "\n";
  const std::string only = ": only one of -d, -l, -t, -h and -V may be given ";
  // Each run's status, standard output and error, and what it leaves in
  // the directory besides what was there.
  struct Case {
    std::string args;
    int status;
    std::string out, err;
    std::vector<std::string> made;
  } cases[] = {
      {"-9 x", 1, "", usageError("-9: unknown option"), {}},
      {"-10 x", 1, "", usageError("-10: unknown option (the levels are -0 through -8)"), {}},
      {"-x", 1, "", usageError("-x: needs a value"), {}},
      {"--bogus", 1, "", usageError("--bogus: unknown option"), {}},
      {"--level=5x a.txt", 1, "", usageError("--level=5x: expects a number from 0 to 8"), {}},
      {"--level=9 a.txt", 1, "", usageError("--level=9: expects a number from 0 to 8"), {}},
      {"--level", 1, "", usageError("--level: needs a value"), {}},
      {"--quiet=yes a.txt", 1, "", usageError("--quiet=yes: takes no value"), {}},
      {"-T x a.txt", 1, "", usageError("-T: expects a number from 0 to 4096"), {}},
      {"--memory=12Q a.txt",
       1,
       "",
       usageError("--memory=12Q: expects bytes, with K, M or G, or a percentage of memory"),
       {}},
      {"-qz a.txt", 1, "", usageError("-z (in -qz): unknown option"), {}},
      {"-ld t.korvex", 1, "", usageError("-d" + only + "(-l was)"), {}},
      {"-l -t t.korvex", 1, "", usageError("-t" + only + "(-l was)"), {}},
      {"-d t.korvex out extra",
       1,
       "",
       usageError("extra: an operand too many (-d takes an archive and a directory)"),
       {}},
      {"t.korvex out extra", 1, "", usageError("extra: an operand too many (-d takes an archive and a directory)"), {}},
      {"-V now", 1, "", usageError("now: an operand too many"), {}},
      {"-l -c t.korvex", 1, "", usageError("-c: -l writes nothing to disk: -c goes with -d or with creating"), {}},
      {"-t --stdout t.korvex",
       1,
       "",
       usageError("-c: -t writes nothing to disk: -c goes with -d or with creating"),
       {}},
      {"-V", 0, version, "", {}},
      {"--version", 0, version, "", {}},
      {"-qV", 0, version, "", {}},
      {"-0 nothere", 1, "", "nothere: No such file or directory, skipping...\nNothing to compress in nothere\n", {}},
      {"-0 emptydir", 1, "", "emptydir: no files in it, skipping...\nNothing to compress in emptydir\n", {}},
      {"-d missing.korvex", 1, "", "missing.korvex: No such file or directory\n", {}},
      {"MISSING.KORVEX", 1, "", "MISSING.KORVEX: No such file or directory\n", {}},
      {"-d plain.txt", 1, "", "plain.txt: not a korvex file\n", {}},
      {"-l bad.korvex", 1, "", "bad.korvex: header corrupted\n", {}},
      {"six.korvex", 1, "", "six.korvex: archive is damaged\n", {}},
      {"-q -l six.korvex", 1, "", "six.korvex: archive is damaged\n", {}},
      // Quiet: warnings and errors only.
      {"-q -0 q a.txt missing", 1, "", "missing: No such file or directory, skipping...\n", {"q.korvex"}},
      {"-q -d t.korvex out", 0, "", "", {"out"}},
      // The listing is what -l is for: -q leaves out its heading only.
      {"-q -l t.korvex", 0, "2\ta.txt\n", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::vector<std::string> before = korvex_test::namesIn(box.work());
    Result r = box.run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> made;
    for (const std::string& name : korvex_test::namesIn(box.work()))
      if (std::find(before.begin(), before.end(), name) == before.end()) made.push_back(name);
    EXPECT_EQ(made, c.made);
  }

  // An option without its name did nothing: the usage, and status 1;
  // asked for, the usage is the run's work.
  for (const char* alone : {"-d", "-l", "-t", "-5", "-h", "--help", "--level=5", "-x name"}) {
    Result r = box.run(alone);
    EXPECT_EQ(r.status, alone[1] == 'h' || std::string(alone) == "--help" ? 0 : 1) << alone;
    EXPECT_NE(r.out.find("To compress or extract, drop a file or folder on the korvex icon.\n"), std::string::npos);
    EXPECT_NE(r.out.find("  korvex file                      (level -5, pause when done)\n"), std::string::npos);
    EXPECT_EQ(r.out.find("ENTER"), std::string::npos) << alone;
  }
  // No pause without a terminal: standard input here is /dev/null.
  Result r = box.run("");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("ENTER"), std::string::npos);
  EXPECT_NE(r.out.find("\nTo view contents: korvex -l archive.korvex\n\n"), std::string::npos);
}

// GNU style: options anywhere, bundled, with values attached or not; "--"
// ends them.
TEST(CommandLine, OptionsAnywhereBundledAndEnded) {
  Sandbox box;
  box.write("f", "data of f");
  box.write("-x.h", "a name like an option");
  struct Case {
    std::string args, archive, level;
  } cases[] = {
      {"--level=2 f", "f.korvex", "2"},
      {"--level 3 f", "f.korvex", "3"},
      {"f -1", "f.korvex", "1"},
      {"-1q f", "f.korvex", "1"},
      {"-0 -- -x.h", "-x.h.korvex", "0"},
      {"-T1 -2 f", "f.korvex", "2"},
      {"-T 1 --memory=512M -4 f", "f.korvex", "4"},  // the limit holds at -T 1: -4 needs 165 MiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    unlink(box.at(c.archive).c_str());
    Result r = box.run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read(c.archive).substr(0, 8), std::string("korvex\0", 7) + c.level);
    EXPECT_FALSE(exists(box.at("--.korvex")));
  }
  EXPECT_EQ(box.run("-q -1 f").out, "");
  // The archive may come before the option; every archive is listed.
  Result r = box.run("f.korvex -d xx");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(box.read("xx/f"), "data of f");
  EXPECT_FALSE(exists(box.at("-d")));
  ASSERT_EQ(box.run("-0 -- g -x.h").status, 0);
  r = box.run("-l f.korvex -- g.korvex");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "File list of f.korvex archive:\n9\tf\nFile list of g.korvex archive:\n21\t-x.h\n");
  r = box.run("--list --verbose --test g.korvex");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

TEST(CommandLine, ArchiveNameForms) {
  Sandbox box;
  box.write("a.txt", "hi");
  box.write(".korvex", "seven");
  box.write("file2", "22");
  ASSERT_EQ(box.run("-0 a.txt").status, 0);

  // Capitals still name an archive; alone it extracts beside itself.
  ASSERT_EQ(rename(box.at("a.txt.korvex").c_str(), box.at("A.TXT.KORVEX").c_str()), 0);
  Result r = box.run("A.TXT.KORVEX");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(withoutTime(r.out),
            "Comparing ./a.txt 2 -> identical\n"
            "1 files: 0 extracted, 1 identical, 0 differ, 0 failed\nTime\n");

  // A single name to compress: level 5.
  r = box.run("file2");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(box.read("file2.korvex").substr(0, 8), std::string("korvex\0"
                                                               "5",
                                                               8));

  // A level option does not stop extraction, here into another directory.
  r = box.run("-0 A.TXT.KORVEX x");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(box.read("x/a.txt"), "hi");

  // ".korvex" alone is too short to be an archive name.
  r = box.run("-0 .korvex");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(box.run("-l .korvex.korvex").out, "File list of .korvex.korvex archive:\n5\t.korvex\n");

  // The archive's base name need not exist when inputs follow it; a
  // missing input is reported with its reason and fails the run.
  r = box.run("-3 archive missing file2");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "missing: No such file or directory, skipping...\n");
  EXPECT_EQ(r.out.substr(0, 43), "Creating archive archive.korvex with 1 file");
  EXPECT_EQ(box.run("-l archive.korvex").out, "File list of archive.korvex archive:\n2\tfile2\n");
}

TEST(Create, FileThatCannotBeArchivedInsideADirectory) {
  Sandbox box;
  box.makeDir("d");
  box.write("d/ok", "fine");
  box.write("d/line\nbreak", "x");
  Result r = box.run("-0 d");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "d/line\\x0abreak: has a line break in its name, skipping...\n");
  EXPECT_EQ(r.out.find("skipping"), std::string::npos) << r.out;
  EXPECT_EQ(box.run("-l d.korvex").out, "File list of d.korvex archive:\n4\td/ok\n");
}

TEST(Create, ArchiveWriteFailureIsReported) {
  Sandbox box;
  box.write("a.txt", "hi");
  ASSERT_EQ(symlink("/dev/full", box.at("full.korvex").c_str()), 0);
  Result r = box.run("-0 full a.txt");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "full.korvex: No space left on device\n");
  EXPECT_EQ(r.out.find("Compressed from"), std::string::npos) << "nothing reported as written";
  EXPECT_EQ(r.out.find("Total"), std::string::npos);
  EXPECT_EQ(r.out.find("Time"), std::string::npos);
}

namespace {

// Where permissions bind: as root they do not, so the runs go as nobody,
// with a copy of the program inside the sandbox (the build directory may be
// out of nobody's reach, e.g. in a home directory of mode 0700). Sets
// prefix and korvex for Sandbox::run; false when that cannot be done.
bool runWherePermissionsBind(Sandbox& box, const std::string& archive, std::string& prefix, std::string& korvex,
                             std::string& why) {
  korvex = program();
  if (geteuid() != 0) return true;
  korvex = box.root() + "/korvex";
  if (std::system(("cp '" + program() + "' '" + korvex + "'").c_str()) != 0) return false;
  std::system(("chmod -R a+rwX '" + box.root() + "'").c_str());
  prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups";
  // Exactly what the run needs: nobody reaches the sandbox, starts the
  // program and reads the archive.
  Result probe = box.run("-l " + archive, prefix, korvex);
  why = "cannot run " + korvex + " as nobody (status " + std::to_string(probe.status) + "): " + probe.err;
  return probe.status == 0;
}

}  // namespace

TEST(Extract, ArchiveWithoutWritePermission) {
  Sandbox box;
  box.write("a.txt", "hi");
  ASSERT_EQ(box.run("-0 a.txt").status, 0);
  std::string prefix, korvex, why;
  if (!runWherePermissionsBind(box, "a.txt.korvex", prefix, korvex, why)) GTEST_SKIP() << why;
  chmod(box.at("a.txt.korvex").c_str(), 0444);
  Result r = box.run("-d a.txt.korvex out", prefix, korvex);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(box.read("out/a.txt"), "hi");
}

// A target no file can be made in gives the real reason once, before the
// archive is decoded; a directory inside it that cannot be made gives it
// for its entries.
TEST(Extract, TargetThatCannotBeWrittenGivesTheReason) {
  Sandbox box;
  box.makeDir("src");
  box.write("src/a.txt", "hi");
  box.write("file", "a file, not a directory");
  ASSERT_EQ(box.run("-0 a src").status, 0);
  // Root cannot make a directory inside a file either.
  Result r = box.run("-d a.korvex file/out");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "file/out: Not a directory\n");

  std::string prefix, korvex, why;
  if (!runWherePermissionsBind(box, "a.korvex", prefix, korvex, why)) GTEST_SKIP() << why;
  box.makeDir("ro");
  box.makeDir("ro/src");
  box.makeDir("parent");
  box.makeDir("parent/src");
  chmod(box.at("ro").c_str(), 0555);
  chmod(box.at("parent").c_str(), 0777);
  chmod(box.at("parent/src").c_str(), 0555);
  struct Case {
    const char* target;
    std::string err;
  } cases[] = {
      {"ro", "ro: Permission denied\n"},
      {"ro/new", "ro/new: Permission denied\n"},
      {"ro/new/deeper", "ro/new/deeper: Permission denied\n"},
  };
  for (const Case& c : cases) {
    r = box.run(std::string("-d a.korvex ") + c.target, prefix, korvex);
    EXPECT_EQ(r.status, 1) << c.target;
    EXPECT_EQ(r.out, "") << c.target;
    EXPECT_EQ(r.err, c.err) << c.target;
  }
  // The target is writable, the entry's directory is not.
  box.write("deep.korvex", handArchive({{"src/sub/x", "x"}}));
  r = box.run("-d deep.korvex parent", prefix, korvex);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Skipping parent/src/sub/x 1 -> not extracted: Permission denied\n"), std::string::npos)
      << r.out;
  chmod(box.at("ro").c_str(), 0755);
  chmod(box.at("parent/src").c_str(), 0755);
}

namespace {

// Every outcome of a damaged archive is an orderly end; one that decodes
// whole without checksums (its trailer cut off) is a warning.
void expectOrderlyEnd(const Result& r, const std::string& what) {
  ASSERT_LE(r.status, 2) << what << " (crash or hang)\n" << r.out << r.err;
  if (r.status == 2) {
    EXPECT_NE(r.err.find(notVerified), std::string::npos) << what << "\n" << r.err;
  }
  if (r.status == 1) {
    static const std::regex ending(
        "(archive is damaged|header corrupted|not a korvex file|differ at [0-9]+|file is longer)\n"
        "|Skipping .*not extracted: [^\n]*\n([0-9]+ files: [^\n]*\n)?(Time [^\n]*\n)?$");
    // Errors on standard error, the entry lines on standard output.
    EXPECT_TRUE(std::regex_search(r.err + r.out, ending)) << what << "\n" << r.err << r.out;
  }
}

std::string damageInput(Sandbox& box) {
  box.makeDir("src");
  box.makeDir("src/sub");
  box.write("src/one.txt", "first file");
  box.write("src/sub/two", std::string("\x00\x01\x02\xff second", 11));
  box.write("src/zero", "");
  box.write("src/three", "last one");
  EXPECT_EQ(box.run("-0 arch src").status, 0);
  return box.read("arch.korvex");
}

}  // namespace

TEST(Damage, TruncatedLevelZeroArchives) {
  Sandbox box;
  std::string archive = damageInput(box);
  // Cut exactly before the trailer, what is left is a whole archive of the
  // kind other programs write, without checksums: it extracts in full.
  const size_t streamEnd = archive.rfind("KVXT");
  ASSERT_NE(streamEnd, std::string::npos);
  {
    writeFile(box.at("whole.korvex"), archive.substr(0, streamEnd));
    Result r = box.run("-d whole.korvex whole");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.err, "whole.korvex: no checksums in this archive, contents not verified\nwhole.korvex" + notVerified);
    EXPECT_EQ(box.read("whole/src/three"), "last one");
  }
  for (size_t n = 0; n < archive.size(); ++n) {
    if (n == streamEnd) continue;
    std::string dir = "t" + std::to_string(n);
    box.makeDir(dir);
    writeFile(box.at(dir + "/a.korvex"), archive.substr(0, n));
    std::string what = "cut at " + std::to_string(n);
    const char* expected = n < 6 ? ": not a korvex file\n" : n == 8 ? ": header corrupted\n" : ": archive is damaged\n";
    // Testing finds every cut and writes nothing.
    Result t = box.run("-t " + dir + "/a.korvex");
    EXPECT_EQ(t.status, 1) << what << "\n" << t.out;
    EXPECT_NE(t.err.find(dir + "/a.korvex" + expected), std::string::npos) << what << "\n" << t.err;
    EXPECT_EQ(korvex_test::namesIn(box.at(dir)), std::vector<std::string>{"a.korvex"}) << what;
    Result r = box.run("-d " + dir + "/a.korvex " + dir + "/out");
    EXPECT_EQ(r.status, 1) << what << "\n" << r.out;
    EXPECT_NE(r.err.find(dir + "/a.korvex" + expected), std::string::npos) << what << "\n" << r.err;
    EXPECT_EQ(r.out.find("Time"), std::string::npos) << what;
  }
}

TEST(Damage, FlippedBytesInALevelZeroArchive) {
  Sandbox box;
  std::string archive = damageInput(box);
  for (size_t i = 0; i < archive.size(); ++i) {
    for (int mask : {0x01, 0x80}) {
      std::string dir = "f" + std::to_string(i) + "-" + std::to_string(mask);
      box.makeDir(dir);
      std::string damaged = archive;
      damaged[i] = static_cast<char>(damaged[i] ^ mask);
      writeFile(box.at(dir + "/a.korvex"), damaged);
      Result r = box.run("-d a.korvex out", "cd " + dir + " &&");
      expectOrderlyEnd(r, "byte " + std::to_string(i) + " ^ " + std::to_string(mask));
      // A flip that leaves the content as it was (a block type read the
      // same way at level 0) may pass; wrong content never does.
      if (r.status == 0) {
        EXPECT_EQ(readFile(box.at(dir + "/out/src/sub/two")), std::string("\x00\x01\x02\xff second", 11))
            << "byte " << i << " ^ " << mask;
        EXPECT_EQ(readFile(box.at(dir + "/out/src/one.txt")), "first file") << "byte " << i << " ^ " << mask;
        EXPECT_EQ(readFile(box.at(dir + "/out/src/three")), "last one") << "byte " << i << " ^ " << mask;
      }
      // Nothing lands beside the target directory.
      for (const std::string& name : korvex_test::namesIn(box.at(dir)))
        EXPECT_TRUE(name == "a.korvex" || name == "out") << name << " at byte " << i;
    }
  }
}

TEST(Programs, AllWriteIdenticalArchives) {
  Sandbox box;
  std::string data;
  for (int i = 0; i < 3000; ++i) data += static_cast<char>(i * 7 % 251);
  box.write("in.bin", data);
  box.write("in.txt", "the quick brown fox jumps over the lazy dog\n");
  for (const char* level : {"-0", "-1"}) {
    std::vector<std::string> archives;
    for (const char* name : {"korvex-sse2", "korvex-sse2b", "korvex-mmx", "korvex"}) {
      Result r = box.run(std::string(level) + " out in.bin in.txt", "", name);
      ASSERT_EQ(r.status, 0) << name << r.out;
      archives.push_back(box.read("out.korvex"));
    }
    EXPECT_GT(archives[0].size(), 8u);
    EXPECT_EQ(archives[0], archives[1]) << level;
    EXPECT_EQ(archives[0], archives[2]) << level;
    EXPECT_EQ(archives[0], archives[3]) << level;
  }
}

// korvex carries AVX2 kernels and must still run on a CPU without AVX2: an
// AVX instruction anywhere else (shared code built for AVX2) would stop it
// there with an illegal instruction, which a CPU with AVX2 cannot show by
// running it. So the programs' code is read: VEX-coded instructions (their
// mnemonics start with v) only in functions named for AVX2.
TEST(Programs, AvxInstructionsOnlyInTheAvx2Kernels) {
  Sandbox box;
  for (const char* name : {"korvex", "korvex-sse2", "korvex-sse2b", "korvex-mmx"}) {
    Result r = box.shell("objdump -d -C --no-show-raw-insn '" + program(name) + "'");
    if (r.status != 0) GTEST_SKIP() << "objdump is needed to read the programs' code";
    std::istringstream lines(r.out);
    std::string line, function;
    std::vector<std::string> outside;
    int inside = 0;
    while (std::getline(lines, line)) {
      if (line.size() > 3 && line.compare(line.size() - 2, 2, ">:") == 0 && line.find(" <") != std::string::npos) {
        const size_t start = line.find(" <") + 2;
        function = line.substr(start, line.size() - 2 - start);
        continue;
      }
      size_t tab = line.find(":\t");
      if (tab == std::string::npos || line.size() <= tab + 2 || line[tab + 2] != 'v') continue;
      if (function.find("Avx2") != std::string::npos || function.find("::avx2::") != std::string::npos) {
        ++inside;
      } else if (outside.empty() || outside.back() != function) {
        outside.push_back(function);
      }
    }
    for (const std::string& f : outside) ADD_FAILURE() << name << ": AVX instructions in " << f;
    if (std::string(name) == "korvex") {
      EXPECT_GT(inside, 100) << "korvex without its AVX2 kernels";
    }
  }
}

// Above level 0 a cut or flipped stream decodes to garbage rather than
// failing outright; the trailer's checksums and the strict end make every
// cut and every flipped byte a reported damage.
TEST(Damage, CutAndFlippedArchivesAtLevelsOneAndFive) {
  Sandbox box;
  box.makeDir("src");
  box.write("src/one.txt", "first file, with some words that repeat: words words words\n");
  box.write("src/two.bin", std::string("\x00\x01\x02\xff second", 11));
  box.write("src/three", "last one");
  for (const char* level : {"1", "5"}) {
    ASSERT_EQ(box.run(std::string("-") + level + " arch src").status, 0);
    const std::string archive = box.read("arch.korvex");
    ASSERT_GT(archive.size(), 30u);
    // The trailer starts with three 0xFF bytes right after the stream.
    const size_t streamEnd = archive.rfind("\xFF\xFF\xFFKVXT");
    ASSERT_NE(streamEnd, std::string::npos);
    // Around the stream's end, into the trailer and at its end; every
    // length of the trailer itself is the unit tests' (Trailer.*).
    const size_t tail = archive.size() - streamEnd;
    std::vector<size_t> cuts = {9, 10, 12, 16, archive.size() / 2};
    for (size_t n = streamEnd - 3; n < streamEnd + 9; ++n)
      if (n != streamEnd) cuts.push_back(n);
    for (size_t n : {streamEnd + tail / 2, archive.size() - 3, archive.size() - 1}) cuts.push_back(n);
    for (size_t n : cuts) {
      std::string dir = std::string("c") + level + "-" + std::to_string(n);
      box.makeDir(dir);
      writeFile(box.at(dir + "/a.korvex"), archive.substr(0, n));
      Result r = box.run("-d a.korvex out", "cd " + dir + " &&");
      std::string what = std::string("level ") + level + " cut at " + std::to_string(n);
      expectOrderlyEnd(r, what);
      Result t = box.run("-t a.korvex", "cd " + dir + " &&");
      // Cut off with its trailer, the stream's last byte or two can decode
      // to a consistent end: that archive is one without checksums and says
      // so, with a warning.
      if (n < streamEnd && r.status == 2) {
        EXPECT_EQ(t.status, 2) << what;
        EXPECT_NE(r.err.find("a.korvex: no checksums in this archive, contents not verified\n"), std::string::npos)
            << what;
        EXPECT_NE(t.err.find("a.korvex: no checksums in this archive, contents not verified\n"), std::string::npos)
            << what;
      } else {
        EXPECT_EQ(r.status, 1) << what << "\n" << r.out;
        // Testing finds what extraction finds.
        EXPECT_EQ(t.status, 1) << what << "\n" << t.out;
        EXPECT_NE(t.err.find("a.korvex: "), std::string::npos) << what << "\n" << t.err;
      }
    }
    std::vector<size_t> flips;
    for (size_t i = 0; i < streamEnd; i += 3) flips.push_back(i);
    for (size_t i : {streamEnd - 1, streamEnd, streamEnd + 2, streamEnd + 3, streamEnd + 7, streamEnd + tail / 2,
                     archive.size() - 9, archive.size() - 1})
      flips.push_back(i);
    for (size_t i : flips) {
      std::string dir = std::string("f") + level + "-" + std::to_string(i);
      box.makeDir(dir);
      std::string damaged = archive;
      damaged[i] = static_cast<char>(damaged[i] ^ 0x10);
      writeFile(box.at(dir + "/a.korvex"), damaged);
      Result r = box.run("-d a.korvex out", "cd " + dir + " &&");
      std::string what = std::string("level ") + level + " byte " + std::to_string(i);
      expectOrderlyEnd(r, what);
      EXPECT_EQ(r.status, 1) << what << "\n" << r.out;
      for (const std::string& name : korvex_test::namesIn(box.at(dir)))
        EXPECT_TRUE(name == "a.korvex" || name == "out") << name << " at byte " << i;
      // Nothing unverified is left in place.
      EXPECT_FALSE(exists(box.at(dir + "/out/src/three")) && box.read(dir + "/out/src/three") != "last one") << what;
    }
  }
}

namespace {

// Names in dir that a failed run must not leave: temporary files.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : korvex_test::namesIn(dir))
    if (name.rfind(".korvex-", 0) == 0) found.push_back(name);
  return found;
}

// Runs with writes limited to about 32 KiB. The program ignores SIGXFSZ, so
// a write past the limit fails with EFBIG, as on a full disk.
const std::string smallDisk = "ulimit -f 64;";

std::string mixedBytes(size_t n) {
  std::string s(n, '\0');
  uint32_t seed = 7;
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// The peak resident memory (KiB) of one run of the program, as the kernel
// counted it; r is filled as Sandbox::run fills it, with a 60 s limit.
long runMeasured(const std::string& directory, const std::vector<std::string>& args, Result& r,
                 const std::string& log) {
  pid_t child = fork();
  if (child == 0) {
    if (chdir(directory.c_str()) != 0) _exit(127);
    FILE* in = freopen("/dev/null", "r", stdin);
    FILE* out = freopen((log + ".out").c_str(), "w", stdout);
    FILE* err = freopen((log + ".err").c_str(), "w", stderr);
    if (!in || !out || !err) _exit(127);
    std::vector<char*> argv;
    std::string name = program();
    argv.push_back(name.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    alarm(60);  // kept across exec: a hang ends in SIGALRM
    execv(argv[0], argv.data());
    _exit(127);
  }
  int raw = 0;
  struct rusage usage {};
  wait4(child, &raw, 0, &usage);
  r = Result{WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), readFile(log + ".out"), readFile(log + ".err")};
  return usage.ru_maxrss;
}

}  // namespace

TEST(Integrity, DamageIsNamedAndNothingUnverifiedIsLeft) {
  Sandbox box;
  box.makeDir("src");
  box.write("src/a.txt", "first");
  box.write("src/b.txt", "the second file, stored raw");
  ASSERT_EQ(box.run("-0 arch src").status, 0);
  const std::string archive = box.read("arch.korvex");
  const size_t at = archive.find("second");
  ASSERT_NE(at, std::string::npos);
  std::string flipped = archive;
  flipped[at] = 'S';
  box.write("flipped.korvex", flipped);

  // Extraction: the entry is named, the run fails, the file is not left.
  Result r = box.run("-d flipped.korvex out");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Extracting out/src/b.txt 27 -> \n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "out/src/b.txt: checksum mismatch, archive is damaged\nflipped.korvex: archive is damaged\n");
  EXPECT_EQ(box.read("out/src/a.txt"), "first");
  EXPECT_FALSE(exists(box.at("out/src/b.txt")));
  EXPECT_EQ(leftovers(box.at("out/src")), std::vector<std::string>());

  // Comparison against a file that holds what the damaged archive decodes
  // to: the checksum tells, the file stays as it is.
  box.write("out/src/b.txt", "the Second file, stored raw");
  r = box.run("-d flipped.korvex out");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("out/src/b.txt: checksum mismatch, archive is damaged\n"), std::string::npos) << r.err;
  EXPECT_EQ(box.read("out/src/b.txt"), "the Second file, stored raw");

  // Listing decodes no content but checks that the trailer is whole.
  EXPECT_EQ(box.run("-l flipped.korvex").status, 0);
  std::string badTrailer = archive;
  badTrailer[archive.size() - 1] ^= 1;
  box.write("trailer.korvex", badTrailer);
  r = box.run("-l trailer.korvex");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "trailer.korvex: archive is damaged\n");
}

TEST(Integrity, AppendedBytesAreDamageAtEveryLevel) {
  Sandbox box;
  box.write("t.txt", "some text that is compressed and then has bytes appended to it\n");
  for (const char* level : {"0", "1", "5"}) {
    ASSERT_EQ(box.run(std::string("-") + level + " a t.txt").status, 0);
    const std::string archive = box.read("a.korvex");
    for (const std::string& tail :
         {std::string(1, '\0'), std::string(1, '\xFF'), std::string(3, '\xFF'), std::string(16, ' ')}) {
      box.write("long.korvex", archive + tail);
      Result r = box.run("-d long.korvex out" + std::string(level));
      EXPECT_EQ(r.status, 1) << level << " +" << tail.size();
      EXPECT_NE(r.err.find("long.korvex: archive is damaged\n"), std::string::npos) << r.err;
    }
  }
}

TEST(DataLoss, AFailedRunLeavesTheEarlierArchiveAndNoPartialFile) {
  Sandbox box;
  box.write("small.txt", "small");
  box.write("big.bin", mixedBytes(200000));
  ASSERT_EQ(box.run("-0 a small.txt").status, 0);
  const std::string earlier = box.read("a.korvex");

  // The disk fills while the new archive is written.
  Result r = box.run("-0 a big.bin", smallDisk);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "a.korvex: File too large\n");
  EXPECT_EQ(box.read("a.korvex"), earlier);
  EXPECT_EQ(leftovers(box.work()), std::vector<std::string>());
  // An input that vanished is a failed run too.
  r = box.run("-0 a gone.bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(box.read("a.korvex"), earlier);

  // Extraction onto a full disk leaves no partial file; a later run with
  // room restores it.
  ASSERT_EQ(box.run("-0 big big.bin").status, 0);
  r = box.run("-d big.korvex out", smallDisk);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "out/big.bin: File too large\n");
  EXPECT_FALSE(exists(box.at("out/big.bin")));
  EXPECT_EQ(leftovers(box.at("out")), std::vector<std::string>());
  r = box.run("-d big.korvex out");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(box.read("out/big.bin"), box.read("big.bin"));
}

TEST(DataLoss, TheArchiveInsideTheTreeIsLeftOut) {
  Sandbox box;
  box.makeDir("d");
  box.write("d/x.txt", "x");
  ASSERT_EQ(box.run("-0 d/arch d").status, 0);
  Result r = box.run("-0 d/arch d");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "d/arch.korvex: file is the archive, not stored\n");
  EXPECT_EQ(box.run("-l d/arch.korvex").out, "File list of d/arch.korvex archive:\n1\td/x.txt\n");
}

TEST(Extract, SymbolicLinksAndFifosInTheTargetAreNeverFollowed) {
  Sandbox box;
  box.write("links.korvex",
            handArchive({{"a.txt", "abc"}, {"sub/b.txt", "b"}, {"fifo", "f"}, {"file/c", "c"}, {"ok", "fine"}}));
  box.makeDir("outside");
  box.makeDir("t");
  ASSERT_EQ(symlink("../outside/planted.txt", box.at("t/a.txt").c_str()), 0);
  ASSERT_EQ(symlink("../outside", box.at("t/sub").c_str()), 0);
  ASSERT_EQ(mkfifo(box.at("t/fifo").c_str(), 0666), 0);
  box.write("t/file", "in the way");
  Result r = box.run("-d links.korvex t");
  EXPECT_EQ(r.status, 1);
  const std::string link = "not extracted: a symbolic link is in the way\n";
  EXPECT_EQ(r.err, "links.korvex: no checksums in this archive, contents not verified\nlinks.korvex" + notVerified);
  EXPECT_EQ(withoutTime(r.out), "Skipping t/a.txt 3 -> " + link + "Skipping t/sub/b.txt 1 -> " + link +
                                    "Skipping t/fifo 1 -> "
                                    "not extracted: something that is not a file is in the way\n"
                                    "Skipping t/file/c 1 -> not extracted: a file is in the way of a directory\n"
                                    "Extracting t/ok 4 -> decoded\n"
                                    "5 files: 1 extracted, 0 identical, 0 differ, 4 failed\n"
                                    "Time\n");
  EXPECT_EQ(korvex_test::namesIn(box.at("outside")), std::vector<std::string>());
  EXPECT_EQ(box.read("t/ok"), "fine");
}

TEST(Create, FifosAndLinkLoopsNeitherHangNorRepeat) {
  Sandbox box;
  box.write("a.txt", "a");
  ASSERT_EQ(mkfifo(box.at("p").c_str(), 0666), 0);
  Result r = box.run("-0 x p a.txt");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "p: not a regular file, skipping...\n");
  EXPECT_EQ(box.run("-l x.korvex").out, "File list of x.korvex archive:\n1\ta.txt\n");

  box.makeDir("d");
  box.write("d/f.txt", "f");
  ASSERT_EQ(mkfifo(box.at("d/pipe").c_str(), 0666), 0);
  ASSERT_EQ(symlink(".", box.at("d/self").c_str()), 0);
  ASSERT_EQ(symlink(".", box.at("d/again").c_str()), 0);
  ASSERT_EQ(symlink("f.txt", box.at("d/link.txt").c_str()), 0);
  r = box.run("-0 y d");
  EXPECT_EQ(r.status, 1);  // the FIFO was left out
  EXPECT_EQ(r.err, "d/pipe: not a regular file, skipping...\n");
  // Links inside a tree are kept as links and never walked; the plain
  // listing holds the files only, the verbose one the links too.
  EXPECT_EQ(box.run("-l y.korvex").out, "File list of y.korvex archive:\n1\td/f.txt\n");
  const std::string verbose = box.run("-lv y.korvex").out;
  for (const char* link : {" d/again -> .\n", " d/link.txt -> f.txt\n", " d/self -> .\n"})
    EXPECT_TRUE(std::regex_search(verbose, std::regex("\nlrwxrwxrwx +0 [-0-9]+ [:0-9]+" + std::string(link))))
        << link << "\n"
        << verbose;
}

TEST(CommandLine, InputsThatCannotBeArchivedGiveTheReason) {
  Sandbox box;
  box.write("a.txt", "a");
  box.write("huge", "");
  ASSERT_EQ(truncate(box.at("huge").c_str(), 1LL << 31), 0);  // sparse
  const std::string longName(300, 'n');
  Result r = box.run("-0 x a.txt huge missing " + longName);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "huge: too large: the format holds files below 2 GiB, skipping...\n"
            "missing: No such file or directory, skipping...\n" +
                longName + ": File name too long, skipping...\n");
  EXPECT_EQ(box.run("-l x.korvex").out, "File list of x.korvex archive:\n1\ta.txt\n");
}

TEST(Names, ControlBytesArePrintedEscaped) {
  Sandbox box;
  box.write("ctl.korvex", handArchive({{"a\x1b[2Jb\rc\x7f", "x"}, {"caf\xc3\xa9\xc2\x9b\xff", "y"}}));
  Result r = box.run("-l ctl.korvex");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "File list of ctl.korvex archive:\n1\ta\\x1b[2Jb\\x0dc\\x7f\n1\tcaf\xc3\xa9\\xc2\\x9b\\xff\n");
  r = box.run("-d ctl.korvex out");
  EXPECT_EQ(r.status, 2);  // no checksums
  EXPECT_NE(r.out.find("Extracting out/a\\x1b[2Jb\\x0dc\\x7f 1 -> "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_EQ(box.read("out/a\x1b[2Jb\rc\x7f"), "x");  // the name on disk is the stored one
}

// Inputs that share a stored name: the archive they make reads back whole.
TEST(Names, InputsWithOneStoredName) {
  Sandbox box;
  for (const char* d : {"d", "d/sub", "a", "a/b", "b2", "b2/b", "d1", "d2"}) box.makeDir(d);
  box.write("d/sub/f", "in d");
  box.write("a/b/f", "first");
  box.write("b2/b/g", "second");
  box.write("d1/x.h", "one");
  box.write("d2/x.h", "two");
  struct Case {
    const char* args;
    int status;
    const char* note;  // in the output of the creation
    std::vector<std::pair<std::string, std::string>> files;
  } cases[] = {
      // The same tree twice: one record of each directory, each file twice.
      {"-1 twice d d", 0, "", {{"d/sub/f", "in d"}}},
      {"-1 merged a/b b2/b", 0, "", {{"b/f", "first"}, {"b/g", "second"}}},
      {"-1 taken d1/x.h d2/x.h",
       1,
       "d2/x.h: the archive already holds x.h, from d1/x.h, skipping...\n",
       {{"x.h", "one"}}},
  };
  for (const Case& c : cases) {
    Result r = box.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    EXPECT_EQ(r.err, c.note) << c.args;
    const std::string archive = std::string(c.args).substr(3, std::string(c.args).find(' ', 3) - 3) + ".korvex";
    EXPECT_EQ(box.run("-l " + archive).status, 0) << c.args;
    EXPECT_EQ(box.run("-t " + archive).status, 0) << c.args;
    const std::string out = "out-" + archive;
    r = box.run("-d " + archive + " " + out);
    EXPECT_EQ(r.status, 0) << c.args << "\n" << r.out;
    for (const auto& f : c.files) EXPECT_EQ(box.read(out + "/" + f.first), f.second) << c.args;
  }
}

TEST(Extract, TwoRunsAtOnceBothSucceed) {
  Sandbox box;
  box.makeDir("src");
  for (int i = 0; i < 4; ++i) box.write("src/f" + std::to_string(i), mixedBytes(300000 + i));
  ASSERT_EQ(box.run("-0 a src").status, 0);
  for (int round = 0; round < 3; ++round) {
    const std::string out = "out" + std::to_string(round);
    const std::string one = "'" + program() + "' -d a.korvex " + out;
    std::string command = "cd '" + box.work() + "' && (" + one + " >r1 2>&1; echo $? >s1) & (cd '" + box.work() +
                          "' && " + one + " >r2 2>&1; echo $? >s2); wait";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(box.read("s1"), "0\n") << box.read("r1");
    EXPECT_EQ(box.read("s2"), "0\n") << box.read("r2");
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(box.read(out + "/src/f" + std::to_string(i)), box.read("src/f" + std::to_string(i)));
    EXPECT_EQ(leftovers(box.at(out + "/src")), std::vector<std::string>());
  }
}

// Cut, flipped and extended archives of media files: whatever the damaged
// stream makes of the block headers (types, row widths, sample formats) and
// of the JPEG tables, extraction ends in order, within a few seconds, and
// within the memory that the level's models take at most.
TEST(Damage, MediaArchivesAtLevelsOneAndFive) {
  Sandbox box;
  box.makeDir("src");
  box.write("src/photo.jpg", readFile(std::string(KORVEX_SOURCE_DIR) + "/tests/fixtures/jpeg-420-restart.jpg"));
  box.write("src/stereo.wav", media_files::wave(700, 2, 16));
  box.write("src/mono8.wav", media_files::wave(900, 1, 8));
  box.write("src/sound.aiff", media_files::aiff(600, 1, 16));
  box.write("src/colour.bmp", media_files::bmp24(21, 14));
  box.write("src/grey.pgm", media_files::netpbm(5, 40, 24));
  box.write("src/ink.pbm", media_files::netpbm(4, 48, 30));
  box.write("src/colour.ppm", media_files::netpbm(6, 16, 12));
  for (const char* level : {"1", "5"}) {
    SCOPED_TRACE(std::string("level ") + level);
    Result created = box.run(std::string("-") + level + " arch src");
    ASSERT_EQ(created.status, 0) << created.out;
    // Every kind became a block of its own.
    for (const char* kind : {"jpeg", "audio", "24b-image", "8b-image", "1b-image"})
      EXPECT_NE(created.out.find(std::string("| ") + kind), std::string::npos) << kind << "\n" << created.out;
    const std::string archive = box.read("arch.korvex");

    Result whole;
    box.makeDir(std::string("whole") + level);
    const long baseline = runMeasured(box.at(std::string("whole") + level), {"-d", "../arch.korvex", "out"}, whole,
                                      box.at(std::string("whole") + level + ".log"));
    ASSERT_EQ(whole.status, 0) << whole.out;
    // Headroom over the undamaged run for models the damage may call up that
    // these files do not (the x86 model, at level 5).
    const long limit = baseline + (level[0] == '5' ? 40 * 1024 : 8 * 1024);

    std::vector<std::pair<std::string, std::string>> damaged;
    for (size_t n : {size_t{20}, size_t{200}, archive.size() / 3, archive.size() / 2, archive.size() - 3})
      damaged.push_back({"cut at " + std::to_string(n), archive.substr(0, n)});
    damaged.push_back({"extended", archive + std::string("\x5a\xa5\x5a\xa5", 4)});
    // The file list and the first headers lie in the first bytes; after a
    // flip every later byte decodes to something else, so each flip further
    // on damages the blocks from there.
    for (size_t i = 8; i < archive.size(); i += i < 64 ? 5 : archive.size() / 40) {
      for (int mask : {0x01, 0x40}) {
        std::string d = archive;
        d[i] = static_cast<char>(d[i] ^ mask);
        damaged.push_back({"byte " + std::to_string(i) + " ^ " + std::to_string(mask), d});
      }
    }
    int reported = 0;
    for (size_t k = 0; k < damaged.size(); ++k) {
      const std::string dir = box.at(std::string("d") + level + "-" + std::to_string(k));
      mkdir(dir.c_str(), 0777);
      writeFile(dir + "/a.korvex", damaged[k].second);
      Result r;
      const long peak = runMeasured(dir, {"-d", "a.korvex", "out"}, r, dir + ".log");
      expectOrderlyEnd(r, damaged[k].first);
      EXPECT_LE(peak, limit) << damaged[k].first << ": " << peak << " KiB, undamaged " << baseline << " KiB";
      if (r.status == 1) ++reported;
      if (damaged[k].first.rfind("cut", 0) == 0) {
        EXPECT_EQ(r.status, 1) << damaged[k].first << "\n" << r.out;
      }
      // Bytes after the trailer hide it: without checksums, and with a
      // stream that does not end where the file does, nothing decoded is
      // put in place.
      if (damaged[k].first == "extended") {
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find("The 8 decoded file(s) were not put in place.\na.korvex: archive is damaged\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(korvex_test::namesIn(dir + "/out/src"), std::vector<std::string>());
      }
    }
    // Most flips come out as damage; the rest are compared files or names.
    EXPECT_GT(reported, static_cast<int>(damaged.size()) / 2);
  }
}

// The last byte of a stream above level 0 is the coder's flush byte; other
// values near it decode to the same entries, so nothing on the way notices.
// The coder's end state after the last entry must: an archive whose flush
// byte was changed and that still extracts the original content is damaged,
// with the trailer after it and without.
TEST(Damage, ChangedFlushByteAtLevelsOneAndFive) {
  Sandbox box;
  std::string text;
  for (int i = 0; i < 400; ++i) text += "record " + std::to_string(i * 7919 % 1000) + ";";
  box.write("one.txt", text);
  for (const char* level : {"1", "5"}) {
    ASSERT_EQ(box.run(std::string("-") + level + " arch one.txt").status, 0);
    const std::string whole = box.read("arch.korvex");
    const size_t streamEnd = whole.rfind("\xFF\xFF\xFFKVXT");
    ASSERT_NE(streamEnd, std::string::npos);
    // With the trailer, a file whose checksum matches is put in place, so
    // the values that decode to the same content show; without it, no file
    // is put in place when the end is wrong, and those values are tried.
    const int flush = static_cast<unsigned char>(whole[streamEnd - 1]);
    std::vector<int> sameContent;
    for (int step = 1; step <= 16 && sameContent.size() < 2; ++step) {
      const int value = (flush + step) & 0xFF;
      for (const std::string& archive : {whole, whole.substr(0, streamEnd)}) {
        const bool trailer = archive.size() > streamEnd;
        if (!trailer && (sameContent.empty() || sameContent.back() != value)) continue;
        std::string dir = std::string("l") + level + "-" + std::to_string(value) + (trailer ? "t" : "");
        box.makeDir(dir);
        std::string damaged = archive;
        damaged[streamEnd - 1] = static_cast<char>(value);
        writeFile(box.at(dir + "/a.korvex"), damaged);
        Result r = box.run("-d a.korvex out", "cd " + dir + " &&");
        if (trailer && box.read(dir + "/out/one.txt") != text) continue;
        if (trailer) sameContent.push_back(value);
        std::string what = std::string("level ") + level + " flush byte " + std::to_string(flush) + " -> " +
                           std::to_string(value) + (trailer ? " before the trailer" : "");
        EXPECT_EQ(r.status, 1) << what << "\n" << r.out;
        EXPECT_NE(r.err.find("a.korvex: archive is damaged\n"), std::string::npos) << what << "\n" << r.err;
        if (!trailer) {
          EXPECT_FALSE(exists(box.at(dir + "/out/one.txt"))) << what;
        }
        // Testing checks the same end state.
        Result t = box.run("-t a.korvex", "cd " + dir + " &&");
        EXPECT_EQ(t.status, 1) << what << "\n" << t.out;
        EXPECT_NE(t.out.find("Testing one.txt 4"), std::string::npos) << what << "\n" << t.out;
        EXPECT_NE(t.out.find(" -> damaged\n1 files: 0 ok, 1 damaged\n"), std::string::npos) << what << "\n" << t.out;
        EXPECT_NE(t.err.find("a.korvex: archive is damaged\n"), std::string::npos) << what << "\n" << t.err;
      }
    }
    EXPECT_FALSE(sameContent.empty()) << "level " << level << ": no other flush byte decodes to the same content";
  }
}

TEST(TestMode, DecodesEveryEntryAndWritesNothing) {
  Sandbox box;
  const std::string archive = handArchive({{"a", "abc"}, {"d/b", "defg"}, {"e", ""}});
  box.write("x.korvex", archive);
  Result r = box.run("-t x.korvex");
  // Without checksums a test proves little: a warning, status 2.
  EXPECT_EQ(r.status, 2) << r.out;
  const std::string unverified = ": no checksums in this archive, contents not verified\n";
  EXPECT_EQ(r.err,
            "x.korvex" + unverified + "x.korvex: the contents were not verified: the archive has no checksums\n");
  EXPECT_EQ(withoutTime(r.out), "Testing a 3 -> ok\nTesting d/b 4 -> ok\nTesting e 0 -> ok\n3 files: 3 ok\nTime\n");
  EXPECT_EQ(korvex_test::namesIn(box.work()), std::vector<std::string>{"x.korvex"});

  // Cut inside the second entry: the test stops there, and so does an
  // extraction, which counts what it did not reach as failed.
  box.write("cut.korvex", archive.substr(0, archive.size() - 2));
  r = box.run("-t cut.korvex");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Testing a 3 -> ok\nTesting d/b 4 -> damaged\n3 files: 1 ok, 1 damaged, 1 not reached\n");
  EXPECT_EQ(r.err, "cut.korvex" + unverified + "cut.korvex: archive is damaged\n");
  r = box.run("-d cut.korvex out");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Created directory out\nExtracting out/a 3 -> decoded\nCreated directory out/d\n"
            "Extracting out/d/b 4 -> \n3 files: 0 extracted, 0 identical, 0 differ, 3 failed\n");
  EXPECT_EQ(r.err, "cut.korvex" + unverified +
                       "The 1 decoded file(s) were not put in place.\ncut.korvex: archive is damaged\n");

  // Through the models and the inverse transforms: a tree at level 1.
  box.makeDir("src");
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i * 37 % 101) + " of the test text\n";
  box.write("src/text", text);
  box.write("src/bytes", std::string("\x00\x01\x02\xff", 4));
  ASSERT_EQ(box.run("-1 tree src").status, 0);
  r = box.run("-t tree.korvex");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("2 files: 2 ok\n"), std::string::npos) << r.out;

  // No files, only a directory: the stream still has an end to check.
  box.makeDir("dirs");
  box.makeDir("dirs/empty");
  ASSERT_EQ(box.run("-1 dirs dirs").status, 0);
  box.write("longer.korvex", box.read("dirs.korvex") + "x");
  r = box.run("-t longer.korvex");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.err, "longer.korvex" + unverified + "longer.korvex: archive is damaged\n");
}

// Without checksums only the end of the whole stream tells that the files
// decoded right: none is put in place before it, none when it is wrong, and
// a run that finds nothing else wrong ends with a warning.
TEST(Unverified, FilesWaitForTheEndAndTheStatusSaysWhatWasChecked) {
  Sandbox box;
  const std::string archive = handArchive({{"a", "abc"}, {"d/b", "defg"}, {"e", "the last entry"}});
  box.write("x.korvex", archive);
  const std::string warning = "x.korvex: no checksums in this archive, contents not verified\nx.korvex" + notVerified;
  struct Case {
    const char* args;
    int status;
    std::string err;
  } cases[] = {
      {"-l x.korvex", 0, ""},
      {"-t x.korvex", 2, warning},
      {"-d x.korvex out", 2, warning},
      // Compared, not written: still not verified.
      {"-d x.korvex out", 2, warning},
  };
  for (const Case& c : cases) {
    Result r = box.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
  EXPECT_EQ(box.read("out/d/b"), "defg");
  // A warning and an error: the error's status, and the warning still said.
  box.write("out/a", "not abc");
  Result r = box.run("-d x.korvex out");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.err, warning);

  // Cut inside the last entry: the entries before it decoded, but none is
  // put in place, and no temporary file is left.
  for (size_t cut : {archive.size() - 1, archive.size() - 10}) {
    const std::string dir = "cut" + std::to_string(cut);
    box.makeDir(dir);
    writeFile(box.at(dir + "/c.korvex"), archive.substr(0, cut));
    r = box.run("-d c.korvex out", "cd " + dir + " &&");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("The 2 decoded file(s) were not put in place.\nc.korvex: archive is damaged\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("3 files: 0 extracted, 0 identical, 0 differ, 3 failed\n"), std::string::npos) << r.out;
    EXPECT_EQ(korvex_test::namesIn(box.at(dir + "/out")), std::vector<std::string>{"d"});
    EXPECT_EQ(korvex_test::namesIn(box.at(dir + "/out/d")), std::vector<std::string>());
  }
}

// On a terminal the current entry's percentage is drawn in place with the
// position among all entries, then erased; `script` gives the program one.
TEST(Console, ProgressOnATerminalOnlyAndErasedAfterwards) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) for a terminal";
  Sandbox box;
  std::string big;
  for (int i = 0; i < 5000; ++i) big.push_back(static_cast<char>('a' + i % 26));
  box.write("z.txt", big);
  Result r = box.shell("timeout 60 script -qec \"'" + program() + "' -0 z z.txt\" /dev/null");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string drawn = "  0.00%  0 B / 4.9 KiB";
  const std::string width(drawn.size(), '\b');
  // Drawn after the label, erased with it: what follows starts where the
  // label did.
  EXPECT_NE(r.out.find("Compressing... " + drawn + width + std::string(drawn.size(), ' ') + width +
                       std::string(15, '\b') + std::string(15, ' ') + std::string(15, '\b') + "Compressed from 5000"),
            std::string::npos)
      << r.out;
  r = box.shell("timeout 60 script -qec \"'" + program() + "' -d z.korvex out\" /dev/null");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(
      r.out.find("Extracting out/z.txt 5000 -> " + drawn + width + std::string(drawn.size(), ' ') + width + "done   "),
      std::string::npos)
      << r.out;
  // Into a file: no progress at all.
  r = box.run("-d z.korvex out");
  EXPECT_EQ(r.out.find('\b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('%'), std::string::npos) << r.out;
}

// A run of a few seconds on a terminal: once a second has passed the line
// carries the rate and the time left, and it is redrawn at most ten times a
// second although progress arrives every 4 KB.
TEST(Console, RateAndTimeLeftRedrawnAtMostTenTimesASecond) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) for a terminal";
  Sandbox box;
  std::string text;
  for (unsigned i = 0; text.size() < 600000; ++i) text += "record " + std::to_string(i * 2654435761u % 99991) + ";\n";
  box.write("a.txt", text.substr(0, 300000));
  box.write("b.txt", text.substr(300000));
  Result r = box.shell("timeout 120 script -qec \"'" + program() + "' -1 ab a.txt b.txt\" /dev/null");
  ASSERT_EQ(r.status, 0) << r.out;
  static const std::regex timeLine("Time ([0-9]+\\.[0-9]+) sec");
  std::smatch time;
  ASSERT_TRUE(std::regex_search(r.out, time, timeLine)) << r.out;
  const double seconds = std::stod(time[1]);
  static const std::regex draw("[0-9]+\\.[0-9][0-9]%");
  const long draws = std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), draw), std::sregex_iterator());
  EXPECT_GE(draws, 2);
  EXPECT_LE(draws, 10 * seconds + 3) << seconds << " s";
  // The second entry's position counts on from the first entry's bytes.
  const std::string second = r.out.substr(r.out.find("2/2  Filename: b.txt"));
  static const std::regex position("%  ([0-9.]+) KiB / 585\\.9 KiB");
  std::smatch at;
  if (std::regex_search(second, at, position)) {
    EXPECT_GE(std::stod(at[1]), 292.9) << second;
  }
  if (seconds > 1.5) {
    static const std::regex full("%  [0-9.]+ KiB / 585\\.9 KiB  [0-9.]+ (B|KiB|MiB)/s  [0-9]+:[0-9][0-9]");
    EXPECT_TRUE(std::regex_search(r.out, full)) << r.out;
  }
}

namespace {

struct Stat {
  bool ok = false;
  mode_t type = 0;
  mode_t mode = 0;  // permission bits
  long long seconds = 0;
  long nanoseconds = 0;
};

Stat statOf(const std::string& path) {
  struct stat info;
  Stat s;
  if (lstat(path.c_str(), &info) != 0) return s;
  s = {true, info.st_mode & S_IFMT, info.st_mode & 07777, static_cast<long long>(info.st_mtim.tv_sec),
       info.st_mtim.tv_nsec};
  return s;
}

std::string linkTarget(const std::string& path) {
  char buffer[4096];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string("(not a link)") : std::string(buffer, static_cast<size_t>(n));
}

// Sets a file's, a directory's or a link's own modification time.
void setTime(const std::string& path, long long seconds, long nanoseconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds}, {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace

// A backup's round trip: modes, times to the nanosecond, an empty
// directory, links to a file, to nowhere and to a directory (kept as a
// link, its contents not walked twice).
TEST(Metadata, RoundTripKeepsTimesModesLinksAndEmptyDirectories) {
  Sandbox box;
  box.makeDir("tree");
  box.makeDir("tree/sub");
  box.makeDir("tree/empty");
  box.write("tree/run.sh", "#!/bin/sh\necho hi\n");
  box.write("tree/key", "secret");
  box.write("tree/suid", "not to be trusted");
  box.write("tree/sub/f", "in a directory");
  ASSERT_EQ(symlink("run.sh", box.at("tree/link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", box.at("tree/dangling").c_str()), 0);
  ASSERT_EQ(symlink("sub", box.at("tree/dirlink").c_str()), 0);
  chmod(box.at("tree/run.sh").c_str(), 0755);
  chmod(box.at("tree/key").c_str(), 0600);
  chmod(box.at("tree/suid").c_str(), 06755);
  chmod(box.at("tree/empty").c_str(), 01750);
  chmod(box.at("tree/sub").c_str(), 0700);
  setTime(box.at("tree/run.sh"), 981173106, 123456789);  // 2001-02-03 04:05:06.123456789
  setTime(box.at("tree/key"), 1700000000, 999999999);
  setTime(box.at("tree/suid"), -86400, 5);  // before 1970
  setTime(box.at("tree/link"), 1000000000, 500000000);
  setTime(box.at("tree/empty"), 1046660583, 333000000);
  setTime(box.at("tree/sub"), 1200000000, 42);
  const char* paths[] = {"tree/run.sh",   "tree/key",     "tree/sub/f", "tree/link",
                         "tree/dangling", "tree/dirlink", "tree/empty", "tree/sub"};

  for (const char* level : {"0", "1"}) {
    SCOPED_TRACE(std::string("level ") + level);
    Result r = box.run(std::string("-") + level + " t tree");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(box.run("-l t.korvex").out,
              "File list of t.korvex archive:\n6\ttree/key\n18\ttree/run.sh\n14\ttree/sub/f\n17\ttree/suid\n");
    // Verbose, every entry with its kind, mode and time (in UTC here), and
    // the totals; the times not set above vary.
    const std::string table = box.run("-l -v t.korvex", "TZ=UTC").out;
    for (const char* line :
         {"\n-rw-------  6 2023-11-14 22:13:20 tree/key\n", "\n-rwxr-xr-x 18 2001-02-03 04:05:06 tree/run.sh\n",
          "\n-rwsr-sr-x 17 1969-12-31 00:00:00 tree/suid\n", "\ndrwxr-x--T  0 2003-03-03 03:03:03 tree/empty/\n",
          "\ndrwx------  0 2008-01-10 21:20:00 tree/sub/\n",
          "\nlrwxrwxrwx  0 2001-09-09 01:46:40 tree/link -> run.sh\n", "\n4 files, 3 directories, 3 links, 55 bytes\n"})
      EXPECT_NE(table.find(line), std::string::npos) << line << table;
    EXPECT_TRUE(std::regex_search(table, std::regex("\nlrwxrwxrwx  0 [-0-9]{10} [:0-9]{8} tree/dangling -> nowhere\n")))
        << table;
    const std::string out = std::string("out") + level;
    r = box.run("-d t.korvex " + out);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Created directory " + out + "/tree/empty\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Linking " + out + "/tree/dangling -> nowhere: done\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("7 files: 7 extracted, 0 identical, 0 differ, 0 failed\n"), std::string::npos) << r.out;
    for (const char* path : paths) {
      const Stat was = statOf(box.at(path)), is = statOf(box.at(out + "/" + path));
      ASSERT_TRUE(is.ok) << path;
      EXPECT_EQ(is.type, was.type) << path;
      if (was.type != S_IFLNK) {
        EXPECT_EQ(is.mode, was.mode) << path;
      }
      EXPECT_EQ(is.seconds, was.seconds) << path;
      EXPECT_EQ(is.nanoseconds, was.nanoseconds) << path;
      if (was.type == S_IFLNK) {
        EXPECT_EQ(linkTarget(box.at(out + "/" + path)), linkTarget(box.at(path))) << path;
      }
    }
    // Set-user-ID and set-group-ID are never restored.
    const Stat suid = statOf(box.at(out + "/tree/suid"));
    EXPECT_EQ(suid.mode, 0755u);
    EXPECT_EQ(suid.seconds, -86400);
    EXPECT_EQ(box.read(out + "/tree/run.sh"), "#!/bin/sh\necho hi\n");

    // Again into the same place: everything is there already.
    r = box.run("-d t.korvex " + out);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Comparing link " + out + "/tree/link -> run.sh: identical\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("7 files: 0 extracted, 7 identical, 0 differ, 0 failed\n"), std::string::npos) << r.out;
    // A link that points elsewhere now differs and is left as it is.
    ASSERT_EQ(unlink(box.at(out + "/tree/link").c_str()), 0);
    ASSERT_EQ(symlink("key", box.at(out + "/tree/link").c_str()), 0);
    r = box.run("-d t.korvex " + out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Comparing link " + out + "/tree/link -> run.sh: differs, it points to key\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(linkTarget(box.at(out + "/tree/link")), "key");
  }
}

// A link is only text: one that points out of the target, absolute or
// through "..", is made as it was, and nothing is written through it, by
// this archive or a later one.
TEST(Metadata, LinksPointingOutsideAreMadeButNeverWrittenThrough) {
  Sandbox box;
  box.makeDir("outside");
  box.makeDir("tree");
  box.write("tree/f", "f");
  const std::string absolute = box.at("outside");
  ASSERT_EQ(symlink("../../outside", box.at("tree/up").c_str()), 0);
  ASSERT_EQ(symlink(absolute.c_str(), box.at("tree/abs").c_str()), 0);
  ASSERT_EQ(box.run("-1 t tree").status, 0);
  box.makeDir("target");
  Result r = box.run("-d t.korvex target");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(linkTarget(box.at("target/tree/up")), "../../outside");
  EXPECT_EQ(linkTarget(box.at("target/tree/abs")), absolute);
  // A later archive with files under those names meets the links and stops.
  box.write("later.korvex", handArchive({{"tree/up/planted", "x"}, {"tree/abs/planted", "y"}, {"tree/ok", "z"}}));
  r = box.run("-d later.korvex target");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Skipping target/tree/up/planted 1 -> not extracted: a symbolic link is in the way\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Skipping target/tree/abs/planted 1 -> not extracted: a symbolic link is in the way\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(box.read("target/tree/ok"), "z");
  EXPECT_EQ(korvex_test::namesIn(box.at("outside")), std::vector<std::string>());
}

// Without the records (a trailer cut off, as another program writes), an
// archive extracts as it always has: files only, with the extraction's
// time and the default mode.
TEST(Metadata, ArchiveWithoutTheRecordsExtractsAsBefore) {
  Sandbox box;
  box.makeDir("tree");
  box.makeDir("tree/empty");
  box.write("tree/key", "secret");
  chmod(box.at("tree/key").c_str(), 0600);
  setTime(box.at("tree/key"), 1000000000, 0);
  ASSERT_EQ(symlink("key", box.at("tree/link").c_str()), 0);
  ASSERT_EQ(box.run("-0 t tree").status, 0);
  const std::string archive = box.read("t.korvex");
  box.write("bare.korvex", archive.substr(0, archive.rfind("KVXT")));
  EXPECT_EQ(box.run("-l bare.korvex").out, "File list of bare.korvex archive:\n6\ttree/key\n");
  Result r = box.run("-d bare.korvex out");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.err,
            "bare.korvex: no checksums in this archive, contents not verified\n"
            "bare.korvex: the contents were not verified: the archive has no checksums\n");
  EXPECT_EQ(withoutTime(r.out),
            "Created directory out\n"
            "Created directory out/tree\n"
            "Extracting out/tree/key 6 -> decoded\n"
            "1 files: 1 extracted, 0 identical, 0 differ, 0 failed\n"
            "Time\n");
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(statOf(box.at("out/tree/key")).mode, 0666u & ~mask);
  EXPECT_GT(statOf(box.at("out/tree/key")).seconds, 1000000000);
  EXPECT_EQ(korvex_test::namesIn(box.at("out/tree")), std::vector<std::string>{"key"});
}

namespace {

// Runs a bash command line in box's work directory with TMPDIR inside the
// sandbox (so that a scratch file left behind shows), standard input from
// /dev/null unless the line pipes into the program.
Result bash(const Sandbox& box, const std::string& line) {
  mkdir((box.root() + "/tmp").c_str(), 0777);
  std::ofstream(box.root() + "/line.sh") << "export TMPDIR='" << box.root() << "/tmp'\nK='" << program() << "'\n"
                                         << line << "\n";
  return box.shell("bash '" + box.root() + "/line.sh'");
}

std::vector<std::string> scratchLeft(const Sandbox& box) { return korvex_test::namesIn(box.root() + "/tmp"); }

}  // namespace

// Pipes as tar users write them: an archive to and from standard output and
// input, contents to standard output, never an archive on a terminal, and a
// closed pipe an error with nothing left behind.
TEST(Pipes, StandardInputAndOutput) {
  Sandbox box;
  box.makeDir("dir");
  box.write("dir/a.txt", "first\n");
  box.write("dir/b.bin", mixedBytes(3000));
  struct Case {
    std::string line;
    int status;
    std::string out, err;  // err: a part of it, "" for none at all
  } cases[] = {
      // tar's stream in, the archive out: the report on standard error.
      {"tar cf - dir | $K -1 - > t.korvex && $K -l t.korvex", 0, "File list of t.korvex archive:\n",
       "Creating archive standard output"},
      {"tar cf - dir | $K -q -1 --name=dir.tar - > n.korvex && $K -l n.korvex | tail -n 1 | cut -f 2", 0, "dir.tar\n",
       ""},
      // A named archive with standard input among the inputs.
      {"printf abc | $K -0 -q mixed dir/a.txt - && $K -l mixed.korvex", 0,
       "File list of mixed.korvex archive:\n6\ta.txt\n3\tstdin\n", ""},
      {"printf abc | $K -0 -q --name=sub/in.txt arch - && $K -l arch.korvex", 0,
       "File list of arch.korvex archive:\n3\tsub/in.txt\n", ""},
      // The report names standard input by its stored name, not by the scratch copy.
      {"printf abc | $K -0 named - | grep Filename", 0, "1/1  Filename: stdin (3 bytes)\n", ""},
      // Contents out, through tar again.
      {"$K -q -0 t2 dir && $K -d -c t.korvex 2>/dev/null | tar tf - | sort", 0, "dir/\ndir/a.txt\ndir/b.bin\n", ""},
      {"$K -d -c -i '*.txt' t2.korvex", 0, "first\n", "Extracting dir/a.txt 6 -> done"},
      {"$K -q -d --stdout t2.korvex -x dir/b.bin", 0, "first\n", ""},
      // Archives read from standard input: a pipe is spooled, a file read as it is.
      {"cat t2.korvex | $K -l -", 0, "File list of standard input archive:\n6\tdir/a.txt\n3000\tdir/b.bin\n", ""},
      {"$K -t - < t2.korvex | tail -n 2 | head -n 1", 0, "2 files: 2 ok\n", ""},
      {"cat t2.korvex | $K -q -d - piped && cat piped/dir/a.txt", 0, "first\n", ""},
      {"printf 'not an archive' | $K -l -", 1, "", "standard input: not a korvex file\n"},
      {"$K -l - - < t2.korvex", 1, "File list of standard input archive:\n6\tdir/a.txt\n3000\tdir/b.bin\n",
       "-: standard input can be read once only\n"},
      // An archive is never written to a terminal.
      {"script -qec \"$K -0 dir/a.txt -c\" /dev/null", 1, "-: standard output is a terminal", ""},
      // A reader that goes away: status 1, the reason, no scratch file.
      {"$K -d -c bigarch.korvex 2>err | head -c 1 >/dev/null; echo ${PIPESTATUS[0]}; tail -n 1 err", 0,
       "1\nkorvex: standard output: Broken pipe\n", ""},
      {"$K -0 -c big 2>err | head -c 1 >/dev/null; echo ${PIPESTATUS[0]}; tail -n 1 err", 0,
       "1\nstandard output: Broken pipe\n", ""},
  };
  box.write("big", mixedBytes(4 << 20));
  ASSERT_EQ(box.run("-0 -q t2 dir").status, 0);
  ASSERT_EQ(box.run("-0 -q bigarch big").status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result r = bash(box, c.line);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.line.rfind("script", 0) == 0) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    } else if (c.line.find("tar cf - dir | $K -1 - >") != std::string::npos) {
      EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    if (c.err.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(scratchLeft(box), std::vector<std::string>());
  }
  // The round trip is exact.
  ASSERT_EQ(bash(box, "mkdir back && $K -d -c t.korvex 2>/dev/null | tar xf - -C back").status, 0);
  EXPECT_EQ(box.read("back/dir/b.bin"), box.read("dir/b.bin"));
}

// The pause is for a person: only with a terminal on both ends, never in a
// pipe, where a single argument must not wait for ENTER.
TEST(Pipes, OneArgumentFromAPipeDoesNotWait) {
  Sandbox box;
  box.write("f", "some data");
  // Standard input is a pipe that stays open for 30 s.
  Result r = bash(box,
                  "exec 3< <(sleep 30); sleeper=$!; SECONDS=0; timeout 20 \"$K\" f <&3 >/dev/null; status=$?; "
                  "kill $sleeper; echo $status $SECONDS");
  ASSERT_EQ(r.status, 0) << r.err;
  int status = -1, seconds = -1;
  std::istringstream(r.out) >> status >> seconds;
  EXPECT_EQ(status, 0) << r.out;
  EXPECT_LT(seconds, 10) << r.out;
  EXPECT_TRUE(exists(box.at("f.korvex")));

  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) for a terminal";
  // Both ends a terminal: the prompt, and ENTER ends it.
  r = bash(box, "printf '\\n' | timeout 20 script -qec \"'$K' f.korvex\" /dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Close this window or press ENTER to continue..."), std::string::npos) << r.out;
  // Output into a file: no pause, though standard input is a terminal.
  r = bash(box, "timeout 20 script -qec \"'$K' f.korvex > log\" /dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("ENTER"), std::string::npos) << r.out;
  EXPECT_EQ(box.read("log").find("ENTER"), std::string::npos);
}

// Progress is drawn on standard error, only when that is a terminal; the
// report stays on standard output.
TEST(Console, ProgressOnStandardErrorOnlyWhenItIsATerminal) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) for a terminal";
  Sandbox box;
  box.write("z.txt", std::string(5000, 'z'));
  // The report into a file, errors to the terminal: progress there only.
  Result r = bash(box, "timeout 60 script -qec \"'$K' -0 z z.txt > log\" /dev/null");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Compressing... "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find('%'), std::string::npos) << r.out;
  EXPECT_EQ(box.read("log").find('%'), std::string::npos);
  EXPECT_NE(box.read("log").find("Compressed from 5000"), std::string::npos);
  // Standard error not a terminal: no progress anywhere.
  r = bash(box, "timeout 60 script -qec \"'$K' -0 z z.txt 2>errs\" /dev/null");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find('%'), std::string::npos) << r.out;
  EXPECT_EQ(box.read("errs"), "");
  // Quiet: nothing at all.
  r = bash(box, "timeout 60 script -qec \"'$K' -q -0 z z.txt\" /dev/null");
  EXPECT_EQ(r.out, "");
}

// --overwrite replaces a file that differs, once the new content is whole
// and verified; without it, or without checksums to verify, the file stays.
TEST(Extract, OverwriteReplacesOnlyWhatDiffersAndIsVerified) {
  Sandbox box;
  box.makeDir("src");
  box.write("src/a", "alpha");
  box.write("src/b", "beta");
  ASSERT_EQ(box.run("-0 -q t src").status, 0);
  ASSERT_EQ(box.run("-q -d t.korvex out").status, 0);
  box.write("out/src/a", "ALPHA and more");
  struct stat before;
  ASSERT_EQ(stat(box.at("out/src/b").c_str(), &before), 0);
  Result r = box.run("-d t.korvex out");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(box.read("out/src/a"), "ALPHA and more");
  r = box.run("-d --overwrite t.korvex out");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(withoutTime(r.out),
            "Comparing out/src/a 5 -> differ at 0, replaced\n"
            "Comparing out/src/b 4 -> identical\n"
            "2 files: 1 extracted, 1 identical, 0 differ, 0 failed\nTime\n");
  EXPECT_EQ(box.read("out/src/a"), "alpha");
  struct stat after;
  ASSERT_EQ(stat(box.at("out/src/b").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "an identical file is left alone";
  EXPECT_EQ(leftovers(box.at("out/src")), std::vector<std::string>());
  // A longer file, and a damaged archive: the file stays as it was.
  box.write("out/src/b", "beta, longer");
  std::string flipped = box.read("t.korvex");
  flipped[flipped.find("beta")] = 'B';
  box.write("flipped.korvex", flipped);
  r = box.run("-d --overwrite flipped.korvex out");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(box.read("out/src/b"), "beta, longer");
  EXPECT_EQ(leftovers(box.at("out/src")), std::vector<std::string>());
  r = box.run("-d --overwrite t.korvex out");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Comparing out/src/b 4 -> file is longer, replaced\n"), std::string::npos) << r.out;
  EXPECT_EQ(box.read("out/src/b"), "beta");
  // Without checksums nothing vouches for the new content.
  box.write("bare.korvex", handArchive({{"x", "new"}}));
  box.write("x", "old");
  r = box.run("-d --overwrite bare.korvex .");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("./x: not replaced: the archive has no checksums to verify it\n"), std::string::npos) << r.err;
  EXPECT_EQ(box.read("x"), "old");
}

// -i and -x choose what is stored, extracted, tested and listed; a pattern
// that matched nothing is an error naming it, and nothing is made.
TEST(Selection, IncludeAndExcludeEverywhere) {
  Sandbox box;
  box.makeDir("p");
  box.makeDir("p/src");
  box.makeDir("p/build");
  box.write("p/src/main.c", "int main;");
  box.write("p/src/util.h", "util");
  box.write("p/build/main.o", "object");
  box.write("p/README", "read me");
  ASSERT_EQ(box.run("-0 -q all p").status, 0);
  const auto listing = [](const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) s += n + "\n";
    return s;
  };
  struct Case {
    std::string args;
    int status;
    std::string names;  // the listing's names, or what the error says
  } cases[] = {
      {"-l all.korvex", 0, listing({"p/README", "p/build/main.o", "p/src/main.c", "p/src/util.h"})},
      {"-l -i '*.c' all.korvex", 0, listing({"p/src/main.c"})},
      {"-l -i p/src all.korvex", 0, listing({"p/src/main.c", "p/src/util.h"})},
      {"-l -x build -x '*.h' all.korvex", 0, listing({"p/README", "p/src/main.c"})},
      {"-l --include=p/R* all.korvex", 0, listing({"p/README"})},
      {"-l -i 'p/*.c' all.korvex", 1, "p/*.c: no entry matches this pattern\n"},  // '*' stops at '/'
      {"-l -i 'p/*/*' -x 'p/src/m*' all.korvex", 0, listing({"p/build/main.o", "p/src/util.h"})},
      {"-l -i ./p/README all.korvex", 0, listing({"p/README"})},
      {"-l -i nothing -i '*.c' all.korvex", 1, "nothing: no entry matches this pattern\n"},
      {"-l -x '*.zip' all.korvex", 1, "*.zip: no entry matches this pattern\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = box.run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      std::string names;
      std::istringstream lines(r.out);
      std::string line;
      std::getline(lines, line);
      while (std::getline(lines, line)) names += line.substr(line.find('\t') + 1) + "\n";
      EXPECT_EQ(names, c.names);
    } else {
      EXPECT_EQ(r.err, c.names);
    }
  }
  // Creation stores what is chosen; an excluded directory is not entered.
  Result r = box.run("-0 -q some p -x build -x README");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(box.run("-l -v some.korvex").out.find("build"), std::string::npos);
  EXPECT_EQ(box.run("-l some.korvex").out, "File list of some.korvex archive:\n9\tp/src/main.c\n4\tp/src/util.h\n");
  r = box.run("-0 none p -i '*.zip'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "p: no files in it, skipping...\n*.zip: no input matches this pattern\n");
  EXPECT_FALSE(exists(box.at("none.korvex")));
  // Extraction and test write and check the chosen entries only.
  r = box.run("-d all.korvex out -i '*.h'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Extracting out/p/src/util.h 4 -> done   \n1 files: 1 extracted"), std::string::npos) << r.out;
  EXPECT_FALSE(exists(box.at("out/p/README")));
  EXPECT_FALSE(exists(box.at("out/p/build")));
  r = box.run("-t all.korvex -x p/src");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Testing p/README 7 -> ok\nTesting p/build/main.o 6 -> ok\n2 files: 2 ok\n"), std::string::npos)
      << r.out;
  r = box.run("-d all.korvex out2 -i zzz");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zzz: no entry matches this pattern\n");
  EXPECT_FALSE(exists(box.at("out2")));
  // A damaged entry after the last one chosen is not reached.
  std::string flipped = box.read("all.korvex");
  flipped[flipped.rfind("util")] = 'U';  // the content, not the name
  box.write("flipped.korvex", flipped);
  EXPECT_EQ(box.run("-t flipped.korvex -i p/README").status, 0);
  EXPECT_EQ(box.run("-t flipped.korvex -i p/src/util.h").status, 1);
}

// The report into a pipe whose reader has gone: the run finishes (leaving
// no temporary file), says so and ends with status 1, not a silent SIGPIPE.
TEST(Pipes, ReportIntoAClosedPipe) {
  Sandbox box;
  box.write("a.txt", "some text");
  ASSERT_EQ(box.run("-0 -q a a.txt").status, 0);
  for (const char* action : {"-l", "-d"}) {
    SCOPED_TRACE(action);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    const std::string err = box.root() + "/closed.err";
    pid_t child = fork();
    if (child == 0) {
      if (chdir(box.work().c_str()) != 0) _exit(127);
      dup2(ends[1], 1);
      FILE* e = freopen(err.c_str(), "w", stderr);
      if (!e) _exit(127);
      const std::string name = program();
      if (std::string(action) == "-l")
        execl(name.c_str(), name.c_str(), action, "a.korvex", static_cast<char*>(nullptr));
      else
        execl(name.c_str(), name.c_str(), action, "a.korvex", "out", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ends[1]);
    int raw = 0;
    waitpid(child, &raw, 0);
    ASSERT_TRUE(WIFEXITED(raw)) << "killed by signal " << WTERMSIG(raw);
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_NE(readFile(err).find("korvex: standard output: Broken pipe\n"), std::string::npos) << readFile(err);
  }
  EXPECT_EQ(box.read("out/a.txt"), "some text");
  EXPECT_EQ(leftovers(box.at("out")), std::vector<std::string>());
}
