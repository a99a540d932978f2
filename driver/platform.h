#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace korvex {

// The few directory services the archiver needs.

bool isDirectory(const char* path);
// Every entry of the directory ("." and ".." included), sorted by byte
// order so that archives do not depend on the file system's own order.
// False when the directory cannot be read.
bool listDirectory(const char* path, std::vector<std::string>& names);
// True only when the directory was newly created.
bool makeDirectory(const char* path);

// Flushes and closes a file that was written; returns 0, or the errno value
// of the first write that failed (at close included).
int closeWrittenFile(FILE* file);

}  // namespace korvex
