#pragma once
#include "driver/dyn_string.h"

namespace korvex {

struct Session;

// Turns one command-line input into its normalised path ('/' separators, no
// trailing '/') and returns how many leading characters of every path found
// under it are left out of the stored names.
int normaliseInput(const char* argument, DynString& path);

// Adds one FileList line ("size\tstored name\n") and one PathList line
// ("path\n") per file at or below path; returns the number of files added.
// Files inside a directory that cannot be archived are reported and counted
// as problems of the run.
int scanPath(Session& session, DynString& fileList, DynString& pathList, const char* path, int prefixLength);

// Adds the one file path; returns 1 when it was added, 0 otherwise.
int addFileEntry(DynString& fileList, DynString& pathList, const char* path, int prefixLength);

}  // namespace korvex
