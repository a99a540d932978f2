#include "common/errors.h"

#include <cerrno>

namespace korvex {

void fatalError(const char* message) { throw FatalError{message, std::string(), 0}; }

void systemFailure(const char* name, int error) {
  // errno can be 0 when the failure came from a buffered write whose cause
  // was overwritten; EIO says something useful anyway.
  int code = error != 0 ? error : errno;
  throw FatalError{nullptr, name ? name : "", code != 0 ? code : EIO};
}

void archiveDamaged() { throw ArchiveDamage{}; }

}  // namespace korvex
