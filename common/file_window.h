// A read-only FILE over a window of an open file, with a prefix before it: the pieces of a cut
// file are coded, and a parallel archive's parts decoded, through one.
#pragma once
#include <sys/types.h>

#include <cstdio>
#include <string>

namespace korvex {

// A read-only stream over prefix followed by length bytes of the open file
// fd from offset: it starts at 0, seeks within itself and ends where the
// window does, as a file holding just those bytes would. The pieces of a
// cut file are coded through one, and the parts of a parallel archive
// decoded through one behind the header of a plain archive. fd stays the
// caller's and must outlive the stream; pread leaves its offset alone, so
// windows on one descriptor can be read from different threads. Null, with
// errno set, when the stream cannot be made.
FILE* openWindow(int fd, long long offset, long long length, const std::string& prefix = std::string());

// The same over bytes that read(context, buffer, count, offset) gives, as
// pread would: the bytes read, 0 past the end, -1 with errno set. Windows
// that share a context call it from their own threads.
using ReadAt = ssize_t (*)(void* context, void* buffer, size_t count, long long offset);
FILE* openWindow(ReadAt read, void* context, long long offset, long long length,
                 const std::string& prefix = std::string());

}  // namespace korvex
