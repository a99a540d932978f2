// Runs ended by a signal: the program removes its temporary files, leaves
// what was there as it was, and ends by that very signal.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scratch_directory.h"

namespace {

using korvex_test::fileText;

// Every name below dir, as a path from it; directories end in '/'.
void namesBelow(const std::string& dir, const std::string& prefix, std::set<std::string>& found) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const bool directory = e->d_type == DT_DIR;
    found.insert(prefix + name + (directory ? "/" : ""));
    if (directory) namesBelow(dir + "/" + name, prefix + name + "/", found);
  }
  closedir(d);
}

std::set<std::string> namesBelow(const std::string& dir) {
  std::set<std::string> found;
  namesBelow(dir, "", found);
  return found;
}

// A scratch directory: the program runs in work(), its output goes beside.
struct Scratch : korvex_test::ScratchDirectory {
  Scratch() { mkdir(work().c_str(), 0777); }
  std::string work() const { return at("w"); }
};

// Starts korvex-sse2 in directory with every signal (but ignored) at its
// default action and unblocked, as from an interactive shell, and no core
// dump.
pid_t start(const Scratch& box, const std::vector<std::string>& args, int ignored = 0) {
  pid_t child = fork();
  if (child != 0) return child;
  if (chdir(box.work().c_str()) != 0) _exit(127);
  if (!freopen("/dev/null", "r", stdin) || !freopen((box.path() + "/out").c_str(), "w", stdout) ||
      !freopen((box.path() + "/err").c_str(), "w", stderr))
    _exit(127);
  const struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, signal == ignored ? SIG_IGN : SIG_DFL);
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
  alarm(120);  // kept across exec: a hang ends in SIGALRM
  std::string program = std::string(KORVEX_BINARY_DIR) + "/korvex-sse2";
  std::vector<std::string> copies = args;
  std::vector<char*> argv{program.data()};
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

int finish(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

std::string described(int status) {
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "exited with " + std::to_string(WEXITSTATUS(status));
}

// Waits until the running child has made count files below dir besides
// those there before; false when it ended first or did not within a minute.
bool awaitNewFiles(pid_t child, const std::string& dir, const std::set<std::string>& before, int count = 1) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    int made = 0;
    for (const std::string& name : namesBelow(dir)) made += name.back() != '/' && !before.count(name);
    if (made >= count) return true;
    int status;
    if (waitpid(child, &status, WNOHANG) == child) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::string noise(size_t n) {
  std::mt19937 random(17);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

}  // namespace

TEST(Interrupt, EachSignalRemovesTheTemporariesAndEndsTheRunByIt) {
  Scratch box;
  const std::string work = box.work();
  std::ofstream(work + "/small.txt") << "the archive that was there before";
  // About two seconds at level 1, many more at 5: long enough to be caught
  // in the middle.
  std::ofstream(work + "/big.bin", std::ios::binary) << noise(1 << 20);
  ASSERT_EQ(finish(start(box, {"-0", "earlier", "small.txt"})), 0);
  ASSERT_EQ(finish(start(box, {"-1", "big", "small.txt", "big.bin"})), 0) << fileText(box.path() + "/out");
  const std::string earlier = fileText(work + "/earlier.korvex");
  // The same cut where its trailer starts: an archive without checksums,
  // whose files all wait under temporary names until the stream's end.
  const std::string big = fileText(work + "/big.korvex");
  const size_t trailer = big.rfind("KVXT");
  ASSERT_NE(trailer, std::string::npos);
  std::ofstream(work + "/plain.korvex", std::ios::binary) << big.substr(0, trailer - 3);

  const std::set<std::string> before = namesBelow(work);

  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    const std::string name = strsignal(signal);
    // Creating over an earlier archive: that one stays as it was, and
    // nothing else is left.
    pid_t child = start(box, {"-5", "earlier", "big.bin"});
    ASSERT_TRUE(awaitNewFiles(child, work, before)) << name << ": the run ended before it wrote anything";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(child, signal);
    int status = finish(child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << name << ": " << described(status);
    EXPECT_EQ(fileText(work + "/earlier.korvex"), earlier) << name;
    EXPECT_EQ(namesBelow(work), before) << name << " while creating";

    // Extracting, caught in the second entry: the first is in place, with
    // checksums; without, it is removed with the second.
    for (const char* archive : {"big.korvex", "plain.korvex"}) {
      const bool checked = archive == std::string("big.korvex");
      const std::string target = "out-" + std::to_string(signal) + (checked ? "" : "-plain");
      child = start(box, {"-d", archive, target});
      ASSERT_TRUE(awaitNewFiles(child, work, before, 2)) << name << ": the run ended before the second entry";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      kill(child, signal);
      status = finish(child);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << name << ": " << described(status);
      std::set<std::string> expected = before;
      expected.insert(target + "/");
      if (checked) expected.insert(target + "/small.txt");
      EXPECT_EQ(namesBelow(work), expected) << name << " while extracting " << archive;
      korvex_test::removeTree(work + "/" + target);
    }
  }
}

// A signal the program was started with ignored (as a shell does for a
// job in the background) stays ignored.
TEST(Interrupt, AnIgnoredSignalStaysIgnored) {
  Scratch box;
  std::ofstream(box.work() + "/some.bin", std::ios::binary) << noise(100000);
  const std::set<std::string> before = namesBelow(box.work());
  pid_t child = start(box, {"-1", "some", "some.bin"}, SIGINT);
  ASSERT_TRUE(awaitNewFiles(child, box.work(), before));
  kill(child, SIGINT);
  int status = finish(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << described(status);
  EXPECT_FALSE(fileText(box.work() + "/some.korvex").empty());
}
