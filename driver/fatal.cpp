#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/failure.h"
#include "driver/fatal.h"

int runProblems = 0;

void fatalError(const char* message) { throw FatalError{message}; }

void archiveDamaged() { throw ArchiveDamage{}; }

void reportSystemError(const char* name, int error) {
  fflush(stdout);
  // errno can be 0 when the failure came from a buffered write whose cause
  // was overwritten; say something useful anyway.
  fprintf(stderr, "%s: %s\n", name, strerror(error != 0 ? error : EIO));
  fflush(stderr);
}

void reportSystemError(const char* name) { reportSystemError(name, errno); }
