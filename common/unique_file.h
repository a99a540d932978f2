// UniqueFd and UniqueFile, owners of open files: what they hold is closed when
// they go, however the run ends (a throw from a nested decode included). Move-only.
#pragma once
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace korvex {

// A file descriptor (or none, -1).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now: 0, or the errno value of a close that failed (on some file
  // systems a write fails only there).
  int close() {
    if (fd_ < 0) return 0;
    return ::close(release()) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// A standard stream (or none).
class UniqueFile {
 public:
  UniqueFile() = default;
  explicit UniqueFile(FILE* file) : file_(file) {}
  UniqueFile(UniqueFile&& other) noexcept : file_(other.release()) {}
  UniqueFile& operator=(UniqueFile&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;
  ~UniqueFile() { reset(); }

  // A stream on fd's descriptor, which it then owns; when the stream cannot
  // be made, none, with fd still owning the descriptor and errno set.
  static UniqueFile adopt(UniqueFd& fd, const char* mode) {
    FILE* file = fd ? fdopen(fd.get(), mode) : nullptr;
    if (file) fd.release();
    return UniqueFile(file);
  }

  FILE* get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }
  FILE* release() { return std::exchange(file_, nullptr); }
  void reset(FILE* file = nullptr) {
    if (file_) fclose(file_);
    file_ = file;
  }

 private:
  FILE* file_ = nullptr;
};

}  // namespace korvex
