// The run's fatal errors, the damage signal and the checked builds' assertion failure.
#include "common/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/assert.h"

namespace korvex {

void fatalError(FatalError::Kind kind, const char* message) { throw FatalError{kind, message, std::string(), 0}; }

void outOfMemory() { fatalError(FatalError::Kind::OutOfMemory, "Out of memory"); }

void systemFailure(const char* name, int error) {
  // errno can be 0 when the failure came from a buffered write whose cause
  // was overwritten; EIO says something useful anyway.
  int code = error != 0 ? error : errno;
  throw FatalError{FatalError::Kind::System, nullptr, name ? name : "", code != 0 ? code : EIO};
}

void archiveDamaged() { throw ArchiveDamage{}; }

void assertionFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "korvex: internal fault at %s:%d: %s does not hold\n", file, line, condition);
  std::abort();
}

}  // namespace korvex
