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

namespace korvex {

// Creates a new empty file named after name (hidden, with a random suffix)
// in the open directory, never through a symbolic link; returns its
// descriptor and sets temporary to its name, or -1 with errno set.
int createFileIn(int directory, const char* name, std::string& temporary);
// The same beside path (in its directory); temporary is then a path.
int createFileBeside(const char* path, std::string& temporary);

// Creates a symbolic link holding target under a temporary name made
// after name in the open directory; false with errno set.
bool createLinkIn(int directory, const char* name, const char* target, std::string& temporary);

// Moves from onto to, both in the open directory, only when nothing is at
// to; false with errno set (EEXIST when something is).
bool renameIfAbsentIn(int directory, const char* from, const char* to);

}  // namespace korvex
