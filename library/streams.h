// The library's callers hand it memory and callbacks; the archiver works on
// FILE streams. These adapt the one to the other (fopencookie), so that a
// path still goes straight to fopen and costs nothing more.
#pragma once
#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "common/unique_file.h"
#include "korvex/korvex.h"

namespace korvex {

struct Session;

// A reason of the caller's making for IoError ("name: what happened").
struct CallerIoError {
  std::string reason;
};

// What a caller's callback answered while the archiver wrote through it:
// the run checks it at its next event (ObserverGuard) and after each flush.
struct CallbackState {
  Reply reply = Reply::Continue;
  int error = 0;     // errno a failed write left, 0 when none
  std::string name;  // what the callback writes: an entry, an archive
  // Ends the run as the callback asked: Cancelled, or IoError naming it.
  void raise() const;
  void check() const {
    if (reply != Reply::Continue) raise();
  }
};

// While it lives, every event of the session first looks at state: once a
// callback answered other than Continue, the next event ends the run, so it
// ends within one block even when the bytes were written deep inside a
// stream's buffer.
class ObserverGuard {
 public:
  ObserverGuard(Session& session, const CallbackState& state);
  ~ObserverGuard();
  ObserverGuard(const ObserverGuard&) = delete;
  ObserverGuard& operator=(const ObserverGuard&) = delete;

 private:
  static Reply relay(void* context, const Event& event);
  Session& session_;
  Observer original_;
  const CallbackState& state_;
};

// The stream an archive is read from: fopen for a path, else a read-only
// stream over the memory or the seekable reader. A read or seek of the
// reader that fails sets *readError (to errno, or EIO). Null with errno set
// when it cannot be opened.
UniqueFile openArchiveInput(const ArchiveInput& input, int* readError);

// The stream an archive is written to when it is not a file: appended to
// the string, or handed to the write callback, whose answers land in state
// (a write it refused reports failure to the stream). Null with errno set
// when it cannot be opened.
UniqueFile openArchiveOutput(const ArchiveOutput& output, CallbackState* state);

// An archive read at any offset, from the threads of its parts at once:
// a file through pread, memory as it is, a caller's seekable reader one
// call at a time under a lock.
class ArchiveBytes {
 public:
  // False, with errno set, when it cannot be opened. A read or seek of the
  // reader that fails sets *readError (to errno, or EIO) when it is 0.
  bool open(const ArchiveInput& input, int* readError);
  long long length() const { return length_; }
  // As pread does: the bytes read, 0 at the end, -1 on failure.
  ssize_t readAt(void* buffer, size_t count, long long offset) const;
  // A read-only stream over length bytes from offset, behind prefix.
  UniqueFile window(long long offset, long long length, const std::string& prefix = std::string()) const;
  // Ends the run with the reader's failure when a read failed (IoError
  // naming the archive): what looked like damage was the reader.
  void checkReads() const;

 private:
  static ssize_t read(void* self, void* buffer, size_t count, long long offset);
  ArchiveInput::Kind kind_ = ArchiveInput::Kind::Path;
  UniqueFd fd_;
  const char* data_ = nullptr;
  SeekableReader reader_;
  std::string label_;
  int* readError_ = nullptr;
  long long length_ = 0;
  mutable std::mutex mutex_;   // the reader's calls
  mutable long long at_ = -1;  // where the reader stands, -1 when not known
};

// True when the archive starts with a parallel archive's header. A reader
// is left at its start.
bool isParallelInput(const ArchiveInput& input);

// A read-only stream over size bytes of memory.
UniqueFile openMemory(const void* data, size_t size);

// Reads exactly size bytes from reader into a temporary file and returns
// it rewound; a reader that fails or gives more or fewer bytes ends the
// run with IoError naming the entry.
UniqueFile spoolReader(const Reader& reader, long long size, const std::string& name);

}  // namespace korvex
