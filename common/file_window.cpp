// The window stream, fopencookie over pread: the prefix, then the file's bytes, at a position
// of its own, so that windows on one descriptor can be read from several threads.
#include "common/file_window.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

namespace korvex {

namespace {

// Presents a prefix held in memory, followed by a range of bytes fetched through a ReadAt, as one
// read-only stdio stream. openWindow allocates a Window and gives it to fopencookie as the cookie;
// stdio then passes it to readWindow, seekWindow and closeWindow, and closing the stream deletes
// it. The position lives in the Window and every fetch names its offset explicitly, so no state is
// shared through the descriptor's own offset.
struct Window {
  ReadAt read;
  void* context;
  long long offset;
  long long length;  // of the file's bytes, after the prefix
  std::string prefix;
  long long position = 0;

  long long size() const { return static_cast<long long>(prefix.size()) + length; }
};

ssize_t readWindow(void* cookie, char* bytes, size_t count) {
  Window& w = *static_cast<Window*>(cookie);
  size_t done = 0;
  const long long prefixLength = static_cast<long long>(w.prefix.size());
  while (done < count && w.position < w.size()) {
    if (w.position < prefixLength) {
      size_t n = static_cast<size_t>(prefixLength - w.position);
      if (n > count - done) n = count - done;
      std::memcpy(bytes + done, w.prefix.data() + w.position, n);
      done += n;
      w.position += static_cast<long long>(n);
      continue;
    }
    long long left = w.size() - w.position;
    size_t want = count - done;
    if (static_cast<long long>(want) > left) want = static_cast<size_t>(left);
    // Position counts the prefix too: with a 10-byte prefix, offset 100 and position 14, the read
    // starts at 100 + 14 - 10 = 104.
    ssize_t got = w.read(w.context, bytes + done, want, w.offset + w.position - prefixLength);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Bytes already copied are reported first; position stands where the read failed, so the
      // next call tries there again and returns -1 if it still fails.
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    if (got == 0) break;  // the file is shorter than the window
    done += static_cast<size_t>(got);
    w.position += got;
  }
  return static_cast<ssize_t>(done);
}

int seekWindow(void* cookie, off64_t* offset, int whence) {
  Window& w = *static_cast<Window*>(cookie);
  long long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? w.position : w.size();
  long long to = base + *offset;
  if (to < 0) {
    errno = EINVAL;
    return -1;
  }
  // A position past the end is accepted; readWindow then returns 0, which stdio takes as end of
  // file.
  w.position = to;
  *offset = to;
  return 0;
}

int closeWindow(void* cookie) {
  delete static_cast<Window*>(cookie);
  return 0;
}

ssize_t readDescriptor(void* fd, void* buffer, size_t count, long long offset) {
  return pread(static_cast<int>(reinterpret_cast<intptr_t>(fd)), buffer, count, static_cast<off_t>(offset));
}

}  // namespace

FILE* openWindow(int fd, long long offset, long long length, const std::string& prefix) {
  return openWindow(readDescriptor, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), offset, length, prefix);
}

FILE* openWindow(ReadAt read, void* context, long long offset, long long length, const std::string& prefix) {
  Window* window = new (std::nothrow) Window{read, context, offset, length, prefix};
  if (!window) {
    errno = ENOMEM;
    return nullptr;
  }
  cookie_io_functions_t functions{readWindow, nullptr, seekWindow, closeWindow};
  FILE* file = fopencookie(window, "r", functions);
  // Without a stream closeWindow is never called, so the window is freed here.
  if (!file) delete window;
  return file;
}

}  // namespace korvex
