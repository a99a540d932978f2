// A scratch directory for a test: made fresh under the temporary directory
// and removed with everything in it however the test ends, also where a
// test took away the permissions (std::filesystem, no shell).
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace korvex_test {

// Removes path and everything below it; directories get their owner's
// permissions back first, so that what a test made read-only goes too.
inline void removeTree(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return;
  if (fs::is_directory(status)) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) removeTree(it->path());
  }
  fs::remove_all(path, ec);
}

class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::string& prefix = "korvex-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch directory from " + pattern);
    path_ = pattern;
  }
  ~ScratchDirectory() { removeTree(path_); }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

}  // namespace korvex_test
