// Standard input spooled to a scratch file, an archive copied out to standard output, and the
// scratch names kept as fixed strings that a signal handler can remove.
#include "cli/pipes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// What a signal handler removes: the scratch directory and the files made
// in it, as fixed strings (no allocation in the handler).
constexpr int maxScratchFiles = 8;
char scratchDirectory[4096];
char scratchFiles[maxScratchFiles][4096];
// The handler reads this count to know which strings in scratchFiles are complete. volatile
// sig_atomic_t lets it be read there in one piece even when the signal lands in the middle of the
// normal flow.
volatile sig_atomic_t scratchFileCount = 0;
Scratch* liveScratch = nullptr;
void (*failureReport)(void*, const std::string&) = nullptr;
void* failureContext = nullptr;
int outputError = 0;

void remember(const std::string& path) {
  if (scratchFileCount < maxScratchFiles && path.size() < sizeof scratchFiles[0]) {
    // The string is copied before the count goes up: a signal between the two steps finds the old
    // count and never reads a half-written name.
    std::strcpy(scratchFiles[scratchFileCount], path.c_str());
    scratchFileCount = scratchFileCount + 1;
  }
}

// write may take fewer bytes than asked, as pipes often do, so the loop goes on from where it
// stopped: with 100 bytes and a first write of 60, the next offers the last 40. An interrupted
// call is repeated. On false, errno is left for the caller to turn into a message.
bool writeAll(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

std::string outputFailure(int error) { return std::string("standard output: ") + std::strerror(error); }

}  // namespace

void removeScratchFiles() noexcept {
  // Goes backwards because path() records a directory before what lies in it, and rmdir only takes
  // an empty one. For "input/a/b" the order is b, a, input, then the scratch directory. Names
  // don't say what they are, so rmdir is tried where unlink fails.
  for (int i = scratchFileCount - 1; i >= 0; --i) {
    if (unlink(scratchFiles[i]) != 0) rmdir(scratchFiles[i]);
  }
  if (scratchDirectory[0]) rmdir(scratchDirectory);
}

Scratch::~Scratch() { remove(); }

void Scratch::remove() {
  // An empty directory_ means nothing was made or it is gone already, which makes a second call,
  // such as the destructor's, do nothing.
  if (directory_.empty()) return;
  removeScratchFiles();
  scratchFileCount = 0;
  scratchDirectory[0] = '\0';
  directory_.clear();
  if (liveScratch == this) liveScratch = nullptr;
}

std::string Scratch::path(const std::string& name, std::string& error) {
  if (directory_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvex-XXXXXX";
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (!mkdtemp(text.data())) {
      // Cuts the seven characters "-XXXXXX" off, so the message names "/tmp/korvex" and not the
      // template.
      error = pattern.substr(0, pattern.size() - 7) + ": " + std::strerror(errno);
      return "";
    }
    directory_ = text.data();
    // The name must fit the fixed buffer with its terminating null. A longer one could not be
    // removed by the handler, so the directory is given up at once while it is still empty.
    if (directory_.size() >= sizeof scratchDirectory) {
      rmdir(directory_.c_str());
      directory_.clear();
      error = "the temporary directory's name is too long";
      return "";
    }
    std::strcpy(scratchDirectory, directory_.c_str());
    liveScratch = this;
  }
  // The parts of name below the directory, made as they are met.
  std::string path = directory_;
  size_t from = 0;
  for (size_t slash; (slash = name.find('/', from)) != std::string::npos; from = slash + 1) {
    path += "/" + name.substr(from, slash - from);
    // Only directories made here are remembered; one that exists from an earlier call is in the
    // list already. The result of mkdir is not reported: if a parent is missing, opening the
    // returned path fails.
    if (mkdir(path.c_str(), 0777) == 0) remember(path);
  }
  path += "/" + name.substr(from);
  // The last part is recorded but not created, so a signal during the caller's writing already
  // finds it. Removing a name that never came to exist just fails.
  remember(path);
  return path;
}

bool spoolStandardInput(const std::string& path, std::string& error) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::string("standard input: ") + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    if (!writeAll(fd, buffer.data(), static_cast<size_t>(n))) {
      error = path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
  }
  // Some file systems report a failed write only at close, so the copy counts as complete only
  // after this succeeds.
  if (close(fd) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool copyToStandardOutput(const std::string& path, std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // The copy below bypasses stdio, so text still in its buffer has to go out first to keep its
  // place before the archive's bytes.
  fflush(stdout);
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = path + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!writeAll(STDOUT_FILENO, buffer.data(), static_cast<size_t>(n))) {
      error = outputFailure(errno);
      ok = false;
      break;
    }
  }
  close(fd);
  return ok;
}

void writeStandardOutput(const void* bytes, size_t count) {
  if (writeAll(STDOUT_FILENO, static_cast<const char*>(bytes), count)) return;
  // Saved first, since the calls that follow may change errno.
  const int error = errno;
  if (failureReport)
    failureReport(failureContext, outputFailure(error));
  else
    fprintf(stderr, "korvex: %s\n", outputFailure(error).c_str());
  // _exit runs no destructors, so the Scratch object has to be emptied by hand here.
  if (liveScratch) liveScratch->remove();
  _exit(1);
}

void onOutputFailure(void (*report)(void* context, const std::string& reason), void* context) {
  failureReport = report;
  failureContext = context;
}

void rememberOutputError(int error) {
  // The first error is kept, as later ones are often only its consequences; 0 stands for none.
  if (outputError == 0) outputError = error;
}

bool standardOutputWritten(std::string& error) {
  if (fflush(stdout) != 0) rememberOutputError(errno);
  // The stream's error flag stays set after an earlier failed write, but the errno of that time is
  // gone, so EIO is reported when no error was remembered.
  if (ferror(stdout) && outputError == 0) outputError = EIO;
  if (outputError == 0) return true;
  error = outputFailure(outputError);
  return false;
}
