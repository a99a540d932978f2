// FILE streams over callers' memory and callbacks, and the answers of their callbacks.
#include "library/streams.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "common/file_window.h"
#include "library/parallel_format.h"
#include "segment/session.h"

namespace korvex {

// Reached through check() only when the reply is not Continue: Failed becomes CallerIoError, and
// anything else counts as a cancelled run. The reason comes from the stored error because errno
// may have changed since the write.
void CallbackState::raise() const {
  if (reply == Reply::Failed) {
    // The write failed as the callback said; errno, when it set one, says why.
    throw CallerIoError{name + ": " + (error != 0 ? std::strerror(error) : "the write callback failed")};
  }
  throw RunCancelled{};
}

// The session's observer is copied into original_ before it is replaced. The new one carries this
// guard's own address as its context, so the guard must stay where it is for as long as the
// session can emit events.
ObserverGuard::ObserverGuard(Session& session, const CallbackState& state)
    : session_(session), original_(session.observer), state_(state) {
  session_.observer = Observer{relay, this};
}

// Guards nested on one session have to go in the reverse order of their making, or an observer
// whose guard is gone would be put back.
ObserverGuard::~ObserverGuard() { session_.observer = original_; }

// check() throws before the original observer sees the event, so the exception leaves through
// whatever code emitted it. With nothing to report, the original's answer is passed on unchanged.
Reply ObserverGuard::relay(void* context, const Event& event) {
  const ObserverGuard& guard = *static_cast<const ObserverGuard*>(context);
  guard.state_.check();
  return guard.original_.emit(event);
}

namespace {

// Position arithmetic shared by the seekable cookies; -1 (EINVAL) when the
// result would fall outside 0..length.
int seekWithin(off64_t* offset, int whence, long long position, long long length, long long& to) {
  long long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position : length;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) {
    errno = EINVAL;
    return -1;
  }
  // With position 10 and length 100, SEEK_CUR and 5 give 15, and SEEK_END and -4 give 96. The
  // result goes to the cookie through to and back to stdio through *offset, as fopencookie
  // requires of a seek function.
  to = base + static_cast<long long>(*offset);
  if (to < 0) {
    errno = EINVAL;
    return -1;
  }
  *offset = static_cast<off64_t>(to);
  return 0;
}

// Borrows the bytes without copying them, so they must outlive the stream.
struct MemoryCookie {
  const char* data;
  long long size;
  long long position = 0;
};

ssize_t memoryRead(void* c, char* buffer, size_t count) {
  MemoryCookie& m = *static_cast<MemoryCookie*>(c);
  long long left = m.position < m.size ? m.size - m.position : 0;
  // With size 10 and position 8, a request for 4096 bytes gets 2. At or past the end left is 0,
  // and the 0 returned is end of file to stdio.
  size_t n = static_cast<long long>(count) < left ? count : static_cast<size_t>(left);
  if (n > 0) std::memcpy(buffer, m.data + m.position, n);
  m.position += static_cast<long long>(n);
  return static_cast<ssize_t>(n);
}

int memorySeek(void* c, off64_t* offset, int whence) {
  MemoryCookie& m = *static_cast<MemoryCookie*>(c);
  long long to;
  if (seekWithin(offset, whence, m.position, m.size, to) != 0) return -1;
  m.position = to;
  return 0;
}

int memoryClose(void* c) {
  delete static_cast<MemoryCookie*>(c);
  return 0;
}

// The reader's answers reach stdio only as success or failure, so the errno value travels through
// readError, which must outlive the stream.
struct ReaderCookie {
  SeekableReader reader;
  int* readError;
  long long length;
  long long position = 0;
  // Where the reader stands; a seek is passed on only when a read needs it.
  long long readerAt = 0;
};

ssize_t readerRead(void* c, char* buffer, size_t count) {
  ReaderCookie& r = *static_cast<ReaderCookie*>(c);
  auto fail = [&] {
    // Only the first failure is kept. errno is cleared before each callback, so a value found here
    // was set during that call, and EIO stands in when there is none.
    if (*r.readError == 0) *r.readError = errno != 0 ? errno : EIO;
    return -1;
  };
  // Reading straight through never calls seek, so a reader without one works until the stream has
  // to jump.
  if (r.readerAt != r.position) {
    errno = 0;
    if (!r.reader.seek || r.reader.seek(r.reader.context, r.position) != 0) return fail();
    r.readerAt = r.position;
  }
  errno = 0;
  ptrdiff_t n = r.reader.read(r.reader.context, buffer, count);
  // A count above what was asked for cannot be true of the buffer, so it is handled as a failed
  // read.
  if (n < 0 || static_cast<size_t>(n) > count) return fail();
  r.position += n;
  r.readerAt = r.position;
  return static_cast<ssize_t>(n);
}

int readerSeek(void* c, off64_t* offset, int whence) {
  ReaderCookie& r = *static_cast<ReaderCookie*>(c);
  long long to;
  if (seekWithin(offset, whence, r.position, r.length, to) != 0) return -1;
  r.position = to;
  return 0;
}

int readerClose(void* c) {
  delete static_cast<ReaderCookie*>(c);
  return 0;
}

// An output that only goes forward: ftell asks where it stands.
struct WriterCookie {
  std::string* memory;
  WriteFunction write;
  void* context;
  CallbackState* state;
  long long position = 0;
};

ssize_t writerWrite(void* c, const char* bytes, size_t count) {
  WriterCookie& w = *static_cast<WriterCookie*>(c);
  if (w.memory) {
    w.memory->append(bytes, count);
  } else if (w.state->reply == Reply::Continue) {
    // Cleared so that a callback that refuses without setting errno leaves error at 0, for which
    // raise() has its own wording. Once the reply is Stop or Failed, the callback is not called
    // again.
    errno = 0;
    w.state->reply = w.write(w.context, bytes, count);
    if (w.state->reply == Reply::Failed) {
      w.state->error = errno;
      return -1;
    }
  }
  // After Stop the bytes are dropped: the run ends at its next event.
  w.position += static_cast<long long>(count);
  // Dropped bytes are reported as written too, so that the stream shows no error of its own and
  // ftell keeps advancing.
  return static_cast<ssize_t>(count);
}

// The position serves as the length as well, so SEEK_END means the current place. At position 500,
// a seek to 500 succeeds and one to 0 fails with ESPIPE.
int writerSeek(void* c, off64_t* offset, int whence) {
  WriterCookie& w = *static_cast<WriterCookie*>(c);
  long long to;
  if (seekWithin(offset, whence, w.position, w.position, to) != 0) return -1;
  if (to != w.position) {
    errno = ESPIPE;
    return -1;
  }
  return 0;
}

int writerClose(void* c) {
  delete static_cast<WriterCookie*>(c);
  return 0;
}

// The streams are the session's alone: no lock per call.
FILE* unlocked(FILE* file) {
  // Turns off stdio's own locking for this stream, so two threads must not use it at the same
  // time.
  if (file) __fsetlocking(file, FSETLOCKING_BYCALLER);
  return file;
}

// Takes over the cookie whatever happens: the stream's close function deletes it, or this does
// when no stream could be made. errno is kept across the delete so that the caller sees why
// fopencookie failed.
template <typename Cookie>
UniqueFile openCookie(Cookie* cookie, const char* mode, cookie_io_functions_t functions) {
  UniqueFile file(fopencookie(cookie, mode, functions));
  if (!file) {
    int error = errno;
    delete cookie;
    errno = error;
  }
  unlocked(file.get());
  return file;
}

}  // namespace

UniqueFile openMemory(const void* data, size_t size) {
  auto* cookie = new MemoryCookie{static_cast<const char*>(data), static_cast<long long>(size)};
  return openCookie(cookie, "rb", cookie_io_functions_t{memoryRead, nullptr, memorySeek, memoryClose});
}

UniqueFile openArchiveInput(const ArchiveInput& input, int* readError) {
  switch (input.kind) {
    case ArchiveInput::Kind::Path: return UniqueFile(fopen(input.path.c_str(), "rb"));
    case ArchiveInput::Kind::Memory: return openMemory(input.data, input.size);
    case ArchiveInput::Kind::Reader: {
      const SeekableReader& reader = input.reader;
      // A missing seek is accepted here, unlike in ArchiveBytes::open, because readerRead asks for
      // one only when the stream jumps.
      if (!reader.read || !reader.size) {
        errno = EINVAL;
        return UniqueFile();
      }
      errno = 0;
      // The size is asked for once, and every later SEEK_END relies on this answer.
      long long length = reader.size(reader.context);
      if (length < 0) {
        if (errno == 0) errno = EIO;
        return UniqueFile();
      }
      auto* cookie = new ReaderCookie{reader, readError, length};
      return openCookie(cookie, "rb", cookie_io_functions_t{readerRead, nullptr, readerSeek, readerClose});
    }
  }
  errno = EINVAL;
  return UniqueFile();
}

UniqueFile openArchiveOutput(const ArchiveOutput& output, CallbackState* state) {
  if (output.kind == ArchiveOutput::Kind::Memory ? !output.memory : !output.write) {
    errno = EINVAL;
    return UniqueFile();
  }
  state->name = output.label;
  // Emptied so that the cookie's position, which starts at 0, matches the length of the string.
  if (output.memory) output.memory->clear();
  auto* cookie = new WriterCookie{output.kind == ArchiveOutput::Kind::Memory ? output.memory : nullptr, output.write,
                                  output.context, state};
  return openCookie(cookie, "wb", cookie_io_functions_t{nullptr, writerWrite, writerSeek, writerClose});
}

bool ArchiveBytes::open(const ArchiveInput& input, int* readError) {
  kind_ = input.kind;
  label_ = input.label;
  readError_ = readError;
  switch (input.kind) {
    case ArchiveInput::Kind::Path: {
      fd_.reset(::open(input.path.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat info;
      if (!fd_ || fstat(fd_.get(), &info) != 0) return false;
      length_ = static_cast<long long>(info.st_size);
      return true;
    }
    case ArchiveInput::Kind::Memory:
      data_ = static_cast<const char*>(input.data);
      length_ = static_cast<long long>(input.size);
      // Null with a length of 0 is an empty archive, and readAt then never touches the pointer.
      if (!data_ && length_ > 0) {
        errno = EINVAL;
        return false;
      }
      return true;
    case ArchiveInput::Kind::Reader:
      reader_ = input.reader;
      // seek is required here because readAt may be asked for any offset in any order.
      if (!reader_.read || !reader_.seek || !reader_.size) {
        errno = EINVAL;
        return false;
      }
      errno = 0;
      length_ = reader_.size(reader_.context);
      if (length_ < 0 && errno == 0) errno = EIO;
      return length_ >= 0;
  }
  errno = EINVAL;
  return false;
}

ssize_t ArchiveBytes::readAt(void* buffer, size_t count, long long offset) const {
  switch (kind_) {
    // pread uses no shared file position, so threads need no lock for a path.
    case ArchiveInput::Kind::Path: return pread(fd_.get(), buffer, count, static_cast<off_t>(offset));
    case ArchiveInput::Kind::Memory: {
      // With length 100, a read of 32 at offset 90 gives 10 bytes, and one at 120 works out at -20
      // and is raised to 0.
      const long long n = std::max(0LL, std::min(static_cast<long long>(count), length_ - offset));
      if (n > 0) std::memcpy(buffer, data_ + offset, static_cast<size_t>(n));
      return static_cast<ssize_t>(n);
    }
    case ArchiveInput::Kind::Reader: break;
  }
  // Held over the seek and the read together, since another thread's seek between them would move
  // the reader. It also guards at_ and *readError_.
  std::lock_guard<std::mutex> lock(mutex_);
  auto fail = [&] {
    const int error = errno != 0 ? errno : EIO;
    if (readError_ && *readError_ == 0) *readError_ = error;
    // After a failure the reader's place is unknown, and -1 makes the next call seek first.
    at_ = -1;
    errno = error;
    return -1;
  };
  // A read that begins where the last one ended skips the seek: 4096 bytes read from 0 leave at_
  // at 4096.
  if (at_ != offset) {
    errno = 0;
    if (reader_.seek(reader_.context, offset) != 0) return fail();
    at_ = offset;
  }
  errno = 0;
  ptrdiff_t n = reader_.read(reader_.context, buffer, count);
  if (n < 0 || static_cast<size_t>(n) > count) return fail();
  at_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t ArchiveBytes::read(void* self, void* buffer, size_t count, long long offset) {
  return static_cast<const ArchiveBytes*>(self)->readAt(buffer, count, offset);
}

// The stream keeps a pointer to this object, so it must be closed before the object goes. The
// const_cast only fits the void* context, as read() turns it back into a const pointer.
UniqueFile ArchiveBytes::window(long long offset, long long length, const std::string& prefix) const {
  return UniqueFile(openWindow(read, const_cast<ArchiveBytes*>(this), offset, length, prefix));
}

void ArchiveBytes::checkReads() const {
  if (kind_ != ArchiveInput::Kind::Reader || !readError_) return;
  int error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    error = *readError_;
  }
  if (error != 0) systemFailure(label_.c_str(), error);
}

bool isParallelInput(const ArchiveInput& input) {
  unsigned char header[8] = {};
  int level = 0;
  switch (input.kind) {
    case ArchiveInput::Kind::Path: return isParallelArchive(input.path.c_str());
    case ArchiveInput::Kind::Memory:
      return input.data && input.size >= sizeof header &&
             isParallelHeader(static_cast<const unsigned char*>(input.data), level);
    case ArchiveInput::Kind::Reader: {
      const SeekableReader& r = input.reader;
      if (!r.read || !r.seek || r.seek(r.context, 0) != 0) return false;
      size_t got = 0;
      // A reader may give fewer bytes than asked, say 3 and then 5, so the header is gathered
      // until it is full or the reader stops.
      while (got < sizeof header) {
        ptrdiff_t n = r.read(r.context, header + got, sizeof header - got);
        if (n <= 0 || static_cast<size_t>(n) > sizeof header - got) break;
        got += static_cast<size_t>(n);
      }
      // The plain reader's stream expects the reader where it started.
      const bool rewound = r.seek(r.context, 0) == 0;
      return rewound && got == sizeof header && isParallelHeader(header, level);
    }
  }
  return false;
}

UniqueFile spoolReader(const Reader& reader, long long size, const std::string& name) {
  if (!reader.read) throw CallerIoError{name + ": no read callback"};
  UniqueFile spool(tmpfile());  // closed however the reading ends
  if (!spool) systemFailure("tmpfile");
  auto fail = [&](const std::string& why) { throw CallerIoError{name + ": " + why}; };
  char chunk[1 << 16];
  long long got = 0;
  for (;;) {
    // One byte past the declared size tells a reader that gives too much.
    long long left = size - got + 1;
    // For a size of 10 the first request is 11 bytes. A reader that gives 10 is then asked for 1
    // more, and its 0 ends the loop. Since got never passes size here, want is at least 1, so 0
    // can only mean the end.
    size_t want = left < static_cast<long long>(sizeof chunk) ? static_cast<size_t>(left) : sizeof chunk;
    errno = 0;
    ptrdiff_t n = reader.read(reader.context, chunk, want);
    if (n < 0 || static_cast<size_t>(n) > want) fail(errno != 0 ? std::strerror(errno) : "the read callback failed");
    if (n == 0) break;
    got += n;
    if (got > size) fail("the reader gave more bytes than the size it declared");
    if (fwrite(chunk, 1, static_cast<size_t>(n), spool.get()) != static_cast<size_t>(n)) systemFailure("tmpfile");
  }
  if (got < size) fail("the reader gave fewer bytes than the size it declared");
  // Forces buffered bytes out while a failure can still be reported, as rewind returns no result.
  if (fflush(spool.get()) != 0) systemFailure("tmpfile");
  rewind(spool.get());
  unlocked(spool.get());
  return spool;
}

}  // namespace korvex
