/*
 * Puts entries on disk as the stream yields them: the stored name is joined to the target and
 * checked, then the entry is compared with a file that can be read there, written as a new one, or
 * decoded to nowhere. Each route goes through decodeEntry, because the entries follow one another
 * in one stream and the next is reached only by decoding this one.
 */
#include "driver/extract.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <memory>

#include "common/errors.h"
#include "driver/platform.h"
#include "segment/segment.h"
#include "segment/session.h"

namespace korvex {

static bool isSeparator(char c) { return c == '/' || c == '\\'; }

void targetDirectory(const char* archiveName, const char* directory, DynString& target) {
  if (directory) {
    target.assign(directory);
  } else {
    target.assign(archiveName);
    char* text = target.data();
    int cut = -1;
    for (int i = target.length() - 1; i >= 0; --i)
      if (isSeparator(text[i])) {
        cut = i;
        break;
      }
    if (cut >= 0) {
      // resize counts the terminating NUL: "dir/a.korvex" gives cut 3, so "dir" is kept by
      // resize(4).
      text[cut] = '\0';
      target.resize(cut + 1);
    } else if (target.length() >= 2 && text[1] == ':') {
      text[2] = '\0';
      target.resize(3);
    } else {
      target.assign(".");
    }
  }
  int n = target.length();
  // A slash after "C:" would change the drive's current directory into its root.
  bool bareDrive = n == 2 && target[1] == ':';
  if (n > 0 && !bareDrive) target.append("/");
}

bool isUnsafeStoredName(const char* name) {
  if (isSeparator(name[0])) return true;
  if (name[0] != '\0' && name[1] == ':') return true;
  const char* component = name;
  for (const char* c = name;; ++c) {
    if (*c == '\0' || isSeparator(*c)) {
      // Exactly two dots are refused, so "a/../b" fails and "..a" passes. Testing before the NUL
      // check also catches a ".." at the very end.
      if (c - component == 2 && component[0] == '.' && component[1] == '.') return true;
      if (*c == '\0') return false;
      component = c + 1;
    }
  }
}

// Creates every directory on the way to path, reporting the new ones.
static void makeDirectories(Session& session, const char* path) {
  DynString copy(path);
  char* text = copy.data();
  // For "a/b/c.txt" this tries "a", then "a/b"; the last component has no separator after it and
  // is left for the file.
  for (int i = 0; text[i]; ++i) {
    if (!isSeparator(text[i])) continue;
    char separator = text[i];
    text[i] = '\0';
    if (makeDirectory(text)) say(session.observer, "Created directory %s\n", text);
    text[i] = separator;
  }
}

namespace {

constexpr size_t fileBufferSize = 1 << 20;

// Decodes one entry into (or against) file, keeping the console line tidy
// when the archive turns out to be damaged.
int decodeEntry(Session& session, FILE* file, int size, OutputMode mode) {
  try {
    return decodeBlocks(session, file, size, mode, 0, 0, 0);
  } catch (ArchiveDamage&) {
    say(session.observer, "\n");
    // The rethrow skips the caller's own fclose, and the stream must be closed before unwinding
    // frees its buffer.
    if (file) fclose(file);
    throw;
  }
}

void skipFile(Session& session, const char* path, int size) {
  say(session.observer, "Skipping %s %ld -> ", path, static_cast<long>(size));
  decodeEntry(session, nullptr, size, Discard);
  say(session.observer, "done   \n");
}

}  // namespace

EntryOutcome extractFile(Session& session, const char* path, int size) {
  const Observer& observer = session.observer;
  // A directory is neither compared nor overwritten.
  bool directory = isDirectory(path);
  // On Linux fopen can open a directory for reading, so it is ruled out first; file then stays
  // null down to skipFile.
  FILE* file = directory ? nullptr : fopen(path, "rb");
  // Must outlive the stream that uses it, so both paths close the file before returning.
  std::unique_ptr<char[]> buffer(new char[fileBufferSize]);
  if (file) {
    setvbuf(file, buffer.get(), _IOFBF, fileBufferSize);
    say(observer, "Comparing %s %ld -> ", path, static_cast<long>(size));
    int diff = decodeEntry(session, file, size, Compare);
    EntryOutcome outcome = EntryOutcome::Differ;
    // diff is the position plus one, leaving 0 for no difference: 1 prints "differ at 0".
    if (diff != 0) {
      say(observer, "differ at %d\n", diff - 1);
    } else if (getc_unlocked(file) == EOF) {
      say(observer, "identical\n");
      outcome = EntryOutcome::Identical;
    } else {
      say(observer, "file is longer\n");
    }
    fclose(file);
    return outcome;
  }
  if (!directory) {
    file = fopen(path, "wb");
    // Directories are made only after a first open fails; if the cause was something else, the
    // second open fails too and the entry is skipped.
    if (!file) {
      makeDirectories(session, path);
      file = fopen(path, "wb");
    }
  }
  if (!file) {
    skipFile(session, path, size);
    return EntryOutcome::Skipped;
  }
  setvbuf(file, buffer.get(), _IOFBF, fileBufferSize);
  say(observer, "Extracting %s %ld -> ", path, static_cast<long>(size));
  decodeEntry(session, file, size, Write);
  // Buffered data may fail to reach the disk only at the flush or close, so success is reported
  // after both.
  int error = closeWrittenFile(file);
  if (error != 0) {
    say(observer, "\n");
    systemFailure(path, error);
  }
  say(observer, "done   \n");
  return EntryOutcome::Extracted;
}

EntryOutcome extractEntry(Session& session, const char* target, const char* name, int size) {
  DynString path(target);
  path.append(name);
  // The stored name is tested, not the joined path, since the user's target may itself be absolute
  // or contain "..".
  if (isUnsafeStoredName(name)) {
    skipFile(session, path.c_str(), size);
    return EntryOutcome::Skipped;
  }
  return extractFile(session, path.c_str(), size);
}

}  // namespace korvex
