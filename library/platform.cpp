// The directory services, and TemporaryName: a random ".korvex-" name made with signals blocked
// and held in the temporaries' table until a rename puts it in place.
#include "library/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "korvex/korvex.h"

namespace korvex {

bool isDirectory(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool listDirectory(const char* path, std::vector<std::string>& names) {
  names.clear();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path), closedir);
  if (!dir) return false;
  while (dirent* entry = readdir(dir.get())) names.emplace_back(entry->d_name);
  dir.reset();
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return std::strcmp(a.c_str(), b.c_str()) < 0; });
  return true;
}

bool makeDirectory(const char* path) { return mkdir(path, 0777) == 0; }

int closeWrittenFile(FILE* file) {
  // A write that failed earlier left errno behind; buffered streams keep
  // only the error flag, so this is the best reason there is.
  int error = ferror(file) ? (errno != 0 ? errno : EIO) : 0;
  errno = 0;
  if (fflush(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  errno = 0;
  if (fclose(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  return error;
}

UniqueFd openContainingDirectory(const char* path, std::string& leaf) {
  const char* slash = std::strrchr(path, '/');
  leaf = slash ? slash + 1 : path;
  std::string directory = !slash ? "." : slash == path ? "/" : std::string(path, static_cast<size_t>(slash - path));
  return UniqueFd(open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

void removeTemporaryFiles() noexcept { removeHeldTemporaries(); }

namespace {

// ".korvex-" and six letters or digits, different at each call.
void makeTemporaryName(char (&name)[temporaryNameSize]) {
  static std::atomic<unsigned> counter{0};
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned long long seed =
      static_cast<unsigned long long>(getpid()) * 0x9E3779B97F4A7C15ull ^
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<unsigned long long>(counter++) << 40);
  std::memcpy(name, ".korvex-", 8);
  for (int i = 8; i < 14; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    name[i] = letters[(seed >> 33) % 36];
  }
  name[14] = '\0';
}

// Moves from onto to in directory only when nothing is at to.
bool renameIfAbsentIn(int directory, const char* from, const char* to) {
  if (renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: a hard link fails when
  // the name is taken.
  if (linkat(directory, from, directory, to, 0) != 0) return false;
  unlinkat(directory, from, 0);
  return true;
}

}  // namespace

TemporaryName::TemporaryName(TemporaryName&& other) noexcept
    : directory_(std::move(other.directory_)), path_(std::move(other.path_)), slot_(std::exchange(other.slot_, -1)) {
  std::memcpy(name_, other.name_, sizeof name_);
}

TemporaryName& TemporaryName::operator=(TemporaryName&& other) noexcept {
  if (this != &other) {
    remove();
    directory_ = std::move(other.directory_);
    std::memcpy(name_, other.name_, sizeof name_);
    path_ = std::move(other.path_);
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

template <typename Make>
int TemporaryName::makeNamed(Make make) {
  remove();
  path_.clear();
  // Made and entered in the table with no handler running on this thread
  // in between: an interrupted run leaves nothing behind.
  SignalsBlocked blocked;
  for (int attempt = 0; attempt < 100; ++attempt) {
    makeTemporaryName(name_);
    int slot = claimTemporarySlot(directory(), name_);
    if (slot < 0) {
      errno = ECANCELED;
      return -1;
    }
    int result = make(directory(), name_);
    int error = errno;
    settleTemporarySlot(slot, result >= 0);
    if (result >= 0) {
      slot_ = slot;
      return result;
    }
    if (error != EEXIST) {
      errno = error;
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

UniqueFd TemporaryName::createFile() {
  return UniqueFd(makeNamed([](int directory, const char* name) {
    return openat(directory, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  }));
}

bool TemporaryName::createLink(const char* target) {
  return makeNamed([target](int directory, const char* name) { return symlinkat(target, directory, name); }) == 0;
}

void TemporaryName::holdThrough(const SharedDirectory& base, const std::string& directoryPath) {
  if (slot_ < 0 || !base) return;
  std::string path = directoryPath.empty() ? std::string(name_) : directoryPath + "/" + name_;
  {
    // Held through the path before it is let go through the descriptor.
    SignalsBlocked blocked;
    int slot = claimTemporarySlot(base->get(), path.c_str());
    if (slot < 0) return;
    settleTemporarySlot(slot, true);
    releaseTemporarySlot(slot_);
    slot_ = slot;
  }
  directory_ = base;
  path_ = std::move(path);
}

// The name is gone from the directory: out of the table. A handler may
// still remove it in between, and finds nothing.
void TemporaryName::released() {
  releaseTemporarySlot(slot_);
  slot_ = -1;
}

bool TemporaryName::placeIfAbsent(const char* to) {
  if (!path_.empty()) {
    errno = EINVAL;  // held through a path: placeIfAbsentIn
    return false;
  }
  return placeIfAbsentIn(directory(), to);
}

bool TemporaryName::placeIfAbsentIn(int directory, const char* to) {
  if (!renameIfAbsentIn(directory, name_, to)) return false;
  released();
  return true;
}

bool TemporaryName::place(const char* to) {
  if (!path_.empty()) {
    errno = EINVAL;
    return false;
  }
  if (renameat(directory(), name_, directory(), to) != 0) return false;
  released();
  return true;
}

void TemporaryName::remove() {
  if (slot_ < 0) return;
  int saved = errno;
  unlinkat(directory(), path_.empty() ? name_ : path_.c_str(), 0);
  released();
  errno = saved;
}

}  // namespace korvex
