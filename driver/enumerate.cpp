/*
 * Builds two parallel texts from the inputs: one of sizes and stored names, one of the paths to
 * open. Normalising an input also yields the prefix length, which passes unchanged through the
 * recursive walk to each file found. A file's two lines are appended together, after its checks,
 * so the lists stay matched line for line.
 */
#include "driver/enumerate.h"

#include <sys/types.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/platform.h"
#include "segment/session.h"

namespace korvex {

int normaliseInput(const char* argument, DynString& path) {
  path.assign(argument);
  char* p = path.data();
  for (char* c = p; *c; ++c)
    if (*c == '\\') *c = '/';
  int n = path.length();
  while (n > 0 && p[n - 1] == '/') p[--n] = '\0';
  path.resize(n + 1);
  const char* slash = std::strrchr(p, '/');
  // For "a/b/c/" the path is now "a/b/c" and the result 4, so a file a/b/c/d is stored as "c/d".
  // Without a slash, "c:d" gives 2 and "d" gives 0.
  if (slash) return static_cast<int>(slash - p) + 1;
  return n >= 2 && p[1] == ':' ? 2 : 0;
}

namespace {

enum EntryStatus { Added, CannotOpen, TooLarge, BadName };

EntryStatus tryFileEntry(DynString& fileList, DynString& pathList, const char* path,
                         int prefixLength) {
  // A line break in a name would split its FileList line and make the
  // archive unreadable.
  if (std::strchr(path, '\n')) return BadName;
  FILE* f = fopen(path, "rb");
  if (!f) return CannotOpen;
  off_t size = -1;
  if (fseeko(f, 0, SEEK_END) == 0) size = ftello(f);
  fclose(f);
  // Sizes are signed 32-bit in the archive.
  if (size < 0 || size > INT_MAX) return TooLarge;
  char number[32];
  snprintf(number, sizeof number, "%ld\t", static_cast<long>(size));
  fileList.append(number);
  int pathLength = static_cast<int>(std::strlen(path));
  // The prefix is capped at the path's length, so the pointer stops at the NUL at the latest.
  fileList.append(path + (prefixLength < pathLength ? prefixLength : pathLength));
  fileList.append("\n");
  pathList.append(path);
  pathList.append("\n");
  return Added;
}

// insideDirectory is false just for the input itself: its failure is not reported here and shows
// only as a count of 0, which the caller must handle.
int scanTree(Session& session, DynString& fileList, DynString& pathList, const char* path, int prefixLength,
             bool insideDirectory) {
  if (isDirectory(path)) {
    std::vector<std::string> names;
    if (!listDirectory(path, names)) {
      if (insideDirectory) {
        sayProblem(session.observer, "%s: directory cannot be read, skipping...\n", path);
        session.noteProblem();
      }
      return 0;
    }
    int added = 0;
    for (const std::string& name : names) {
      // Following "." or ".." would recurse without end or climb out of the input.
      if (equalsIgnoreCase(name.c_str(), ".") || equalsIgnoreCase(name.c_str(), "..")) continue;
      DynString child(path);
      child.append("/");
      child.append(name.c_str());
      added += scanTree(session, fileList, pathList, child.c_str(), prefixLength, true);
    }
    return added;
  }
  EntryStatus status = tryFileEntry(fileList, pathList, path, prefixLength);
  // A file that fails costs only itself: the walk goes on with its siblings.
  if (status != Added && insideDirectory) {
    const char* why = status == CannotOpen ? "cannot be opened"
                      : status == TooLarge ? "is 2 GiB or larger"
                                           : "has a line break in its name";
    sayProblem(session.observer, "%s: %s, skipping...\n", path, why);
    session.noteProblem();
  }
  return status == Added ? 1 : 0;
}

}  // namespace

int scanPath(Session& session, DynString& fileList, DynString& pathList, const char* path, int prefixLength) {
  return scanTree(session, fileList, pathList, path, prefixLength, false);
}

int addFileEntry(DynString& fileList, DynString& pathList, const char* path, int prefixLength) {
  return tryFileEntry(fileList, pathList, path, prefixLength) == Added ? 1 : 0;
}

}  // namespace korvex
