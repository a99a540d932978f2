// How the library names, owns and cleans up the files it opens: temporary
// names that fit any entry's name, no descriptor left open by a failed call,
// and the table of temporaries a signal handler empties.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <korvex/korvex.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "library/platform.h"
#include "scratch_directory.h"

namespace {

using korvex_test::fileText;
using korvex_test::namesIn;
using Scratch = korvex_test::ScratchDirectory;

int temporariesIn(const std::string& directory) {
  int count = 0;
  for (const std::string& name : namesIn(directory)) count += name.rfind(".korvex-", 0) == 0;
  return count;
}

std::string word(unsigned v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

}  // namespace

// Linux allows 255 bytes in a name: a file, a directory, a link and the
// archive itself of 241 to 255 bytes are written and extracted.
TEST(Files, NamesUpToTheLimitRoundTrip) {
  for (size_t length : {241u, 249u, 255u}) {
    Scratch scratch;
    const std::string dirName(length, 'd'), fileName(length, 'f'), linkName(length, 'l');
    const std::string tree = scratch.path() + "/tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((tree + "/" + dirName).c_str(), 0777), 0);
    scratch.put("tree/" + dirName + "/" + fileName, "content of " + std::to_string(length));
    ASSERT_EQ(symlink(fileName.c_str(), (tree + "/" + dirName + "/" + linkName).c_str()), 0);
    const std::string archive = scratch.path() + "/" + std::string(length, 'a');
    korvex::Options options;
    options.level = 0;
    korvex::Result created = korvex::createArchive(archive, {tree}, options);
    ASSERT_TRUE(created.ok()) << length << ": " << created.reason;

    korvex::Result extracted = korvex::extractArchive(archive, scratch.path() + "/out");
    EXPECT_TRUE(extracted.ok()) << length << ": " << extracted.reason;
    EXPECT_EQ(extracted.counts.extracted, 2) << length;
    const std::string back = scratch.path() + "/out/tree/" + dirName + "/";
    EXPECT_EQ(fileText(back + fileName), "content of " + std::to_string(length));
    char target[512] = {};
    EXPECT_EQ(readlink((back + linkName).c_str(), target, sizeof target - 1), static_cast<ssize_t>(length));
    EXPECT_EQ(temporariesIn(scratch.path()) + temporariesIn(back), 0);
  }
}

namespace {

int openDescriptors() { return static_cast<int>(namesIn("/proc/self/fd").size()); }

// A level-0 archive (no trailer) whose entry holds a CD block; the nested
// stream inside it is damaged: its first segment has no known type.
std::string damagedCdArchive() {
  const std::string list("20\tx\n", 6);  // with its NUL
  std::string a = std::string(
                      "korvex\0"
                      "0",
                      8) +
                  '\0' + word(static_cast<unsigned>(list.size())) + list;
  return a + '\x08' + word(20) + '\x09' + word(20) + std::string(20, 'z');
}

}  // namespace

// A nested decode that throws closes its temporary file: every way of
// reading a damaged archive, repeated, leaves the process's descriptors as
// they were.
TEST(Files, DamagedCallsLeaveNoDescriptorOpen) {
  Scratch scratch;
  const std::string archive = scratch.put("cd.korvex", damagedCdArchive());
  const std::string existing = scratch.path() + "/existing";
  ASSERT_EQ(mkdir(existing.c_str(), 0777), 0);
  scratch.put("existing/x", std::string(20, 'z'));  // compared, not written
  const std::vector<std::pair<const char*, std::function<korvex::Result()>>> calls = {
      {"test",
       [&] {
         std::vector<korvex::TestedEntry> tested;
         return korvex::testArchive(archive, tested);
       }},
      {"extract", [&] { return korvex::extractArchive(archive, scratch.path() + "/out"); }},
      {"compare", [&] { return korvex::extractArchive(archive, existing); }},
      {"entry", [&] { return korvex::extractEntry(archive, "x", korvex::Sink()); }},
  };
  for (const auto& call : calls) {
    const int before = openDescriptors();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(call.second().status, korvex::Status::Damaged) << call.first;
    EXPECT_EQ(openDescriptors(), before) << call.first;
  }
  EXPECT_EQ(temporariesIn(scratch.path() + "/out"), 0);
  EXPECT_FALSE(std::ifstream(scratch.path() + "/out/x").good());
}

// An archive without checksums keeps every file under a temporary name
// until the end: held through one descriptor, not one per directory, so a
// tree of many directories extracts under a small limit of open files.
TEST(FilesDeathTest, FilesWaitingForTheEndHoldFewDescriptors) {
  Scratch scratch;
  const std::string tree = scratch.path() + "/tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0777), 0);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(mkdir((tree + "/d" + std::to_string(i)).c_str(), 0777), 0);
    scratch.put("tree/d" + std::to_string(i) + "/f", std::to_string(i));
  }
  korvex::Options options;
  options.level = 0;
  ASSERT_TRUE(korvex::createArchive(scratch.path() + "/a.korvex", {tree}, options).ok());
  const std::string whole = fileText(scratch.path() + "/a.korvex");
  const std::string plain = scratch.put("plain.korvex", whole.substr(0, whole.rfind("KVXT")));
  struct rlimit few;
  few.rlim_cur = few.rlim_max = 64;
  EXPECT_EXIT(
      {
        setrlimit(RLIMIT_NOFILE, &few);
        korvex::Result result = korvex::extractArchive(plain, scratch.path() + "/out");
        std::_Exit(result.counts.extracted == 200 && fileText(scratch.path() + "/out/tree/d199/f") == "199" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Threads make, place and remove temporaries while the table is emptied (as
// a signal handler does): none is left, whenever it happens, and none is
// made afterwards. In a child process: emptying the table is for good.
TEST(FilesDeathTest, EmptyingTheTableWhileThreadsUseItLeavesNoTemporary) {
  for (int delayMs : {0, 2, 20}) {
    Scratch scratch;
    EXPECT_EXIT(
        {
          std::atomic<bool> stop{false};
          std::vector<std::thread> threads;
          for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
              for (int i = 0; !stop; ++i) {
                korvex::TemporaryName name(korvex::UniqueFd(open(scratch.path().c_str(), O_PATH | O_DIRECTORY)));
                korvex::UniqueFd file = name.createFile();
                if (!file) {
                  if (errno != ECANCELED) std::_Exit(3);
                  return;
                }
                if (i % 16 == 0) name.placeIfAbsent(("placed-" + std::to_string(t) + "-" + std::to_string(i)).c_str());
              }
            });
          std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
          korvex::removeTemporaryFiles();
          stop = true;
          for (std::thread& thread : threads) thread.join();
          korvex::TemporaryName late(korvex::UniqueFd(open(scratch.path().c_str(), O_PATH | O_DIRECTORY)));
          bool refused = !late.createFile() && errno == ECANCELED;
          std::_Exit(temporariesIn(scratch.path()) != 0 ? 1 : !refused ? 2 : 0);
        },
        ::testing::ExitedWithCode(0), "")
        << "after " << delayMs << " ms";
  }
}
