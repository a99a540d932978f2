// The error vocabulary: a fatal error that ends the run, and the signal of a damaged archive.
#pragma once
#include <string>

namespace korvex {

// An unrecoverable condition: unwinds to the top of the run, where its kind
// decides the run's status. message is a constant text for a person; a
// failure of the system names what failed (a file, "tmpfile") and carries
// its errno value in error.
struct FatalError {
  enum class Kind {
    OutOfMemory,  // an allocation failed: "Out of memory"
    System,       // a system call on name failed with error
    BadRequest,   // the caller asked for what cannot be done (message says what)
    Failed,       // anything else that ends the run (message says what)
  };
  Kind kind;
  const char* message;
  std::string name;
  int error;
};

[[noreturn]] void fatalError(FatalError::Kind kind, const char* message);
[[noreturn]] void outOfMemory();
// Ends the run for a failed system call on name, with the current errno
// (or error, when given and not 0).
[[noreturn]] void systemFailure(const char* name, int error = 0);

// A run that cannot do what it was asked, for a reason made of names (a
// file's, the archive's): ends Failed with that reason.
struct Refusal {
  std::string reason;
};

// Raised when the coded stream cannot belong to a sound archive; the run
// names the archive and ends.
struct ArchiveDamage {};
[[noreturn]] void archiveDamaged();

// Raised when a caller's callback answered Stop: the run unwinds, removing
// what it made, and ends Cancelled.
struct RunCancelled {};

}  // namespace korvex
