#include "library/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>

namespace korvex {

bool isDirectory(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool listDirectory(const char* path, std::vector<std::string>& names) {
  names.clear();
  DIR* dir = opendir(path);
  if (!dir) return false;
  while (dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::strcmp(a.c_str(), b.c_str()) < 0;
  });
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

namespace {

// A new name prefix + "." + name + ".part-" and six random letters, made
// by create (a descriptor or 0, -1 with errno set) until one is free.
template <typename Create>
int createNamed(const std::string& prefix, const char* name, std::string& temporary, Create create) {
  static std::atomic<unsigned> counter{0};
  const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned long long seed = static_cast<unsigned long long>(getpid()) * 0x9E3779B97F4A7C15ull ^
                              static_cast<unsigned long long>(
                                  std::chrono::steady_clock::now().time_since_epoch().count()) ^
                              (static_cast<unsigned long long>(counter++) << 40);
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      suffix.push_back(letters[(seed >> 33) % 36]);
    }
    temporary = prefix + "." + name + ".part-" + suffix;
    int fd = create(temporary.c_str());
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// A new file created in directory (prefix is then "") or at a path (prefix
// its directory).
int createTemporary(int directory, const std::string& prefix, const char* name, std::string& temporary) {
  return createNamed(prefix, name, temporary, [directory](const char* path) {
    return openat(directory, path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  });
}

}  // namespace

int createFileIn(int directory, const char* name, std::string& temporary) {
  return createTemporary(directory, std::string(), name, temporary);
}

int createFileBeside(const char* path, std::string& temporary) {
  const char* slash = std::strrchr(path, '/');
  std::string directory = slash ? std::string(path, static_cast<size_t>(slash - path + 1)) : std::string();
  return createTemporary(AT_FDCWD, directory, slash ? slash + 1 : path, temporary);
}

bool createLinkIn(int directory, const char* name, const char* target, std::string& temporary) {
  return createNamed(std::string(), name, temporary, [directory, target](const char* path) {
    return symlinkat(target, directory, path);
  }) == 0;
}

bool renameIfAbsentIn(int directory, const char* from, const char* to) {
  if (renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: a hard link fails when
  // the name is taken.
  if (linkat(directory, from, directory, to, 0) != 0) return false;
  unlinkat(directory, from, 0);
  return true;
}

}  // namespace korvex
