#include "driver/platform.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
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

}  // namespace korvex
