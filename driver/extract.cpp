#include "driver/extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/content_hash.h"
#include "common/errors.h"
#include "driver/platform.h"
#include "segment/segment.h"
#include "segment/session.h"
#include "korvex/korvex.h"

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
  bool bareDrive = n == 2 && target[1] == ':';
  if (n > 0 && !bareDrive) target.append("/");
}

bool isUnsafeStoredName(const char* name) {
  if (isSeparator(name[0])) return true;
  if (name[0] != '\0' && name[1] == ':') return true;
  const char* component = name;
  for (const char* c = name;; ++c) {
    if (*c == '\0' || isSeparator(*c)) {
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

// Where one entry's bytes go as they are decoded; every byte is hashed on
// the way, whatever happens to it.
struct EntryOutput {
  enum Kind { ToFile, AgainstFile, ToSink };
  Kind kind = ToSink;
  int fd = -1;                // ToFile
  FILE* existing = nullptr;   // AgainstFile
  const Sink* sink = nullptr; // ToSink; null drops the bytes
  ContentHash hash;
  long long position = 0;
  long long difference = -1;  // first position where existing differs
  int error = 0;              // errno of the first write that failed
  std::vector<char> scratch;
};

ssize_t writeOutput(void* cookie, const char* bytes, size_t count) {
  EntryOutput& out = *static_cast<EntryOutput*>(cookie);
  out.hash.update(bytes, count);
  switch (out.kind) {
    case EntryOutput::ToFile:
      for (size_t done = 0; done < count && out.error == 0;) {
        ssize_t n = write(out.fd, bytes + done, count - done);
        if (n >= 0)
          done += static_cast<size_t>(n);
        else if (errno != EINTR)
          out.error = errno;
      }
      break;
    case EntryOutput::AgainstFile:
      if (out.difference < 0) {
        out.scratch.resize(count);
        size_t got = fread(out.scratch.data(), 1, count, out.existing);
        for (size_t i = 0; i < got; ++i)
          if (out.scratch[i] != bytes[i]) {
            out.difference = out.position + static_cast<long long>(i);
            break;
          }
        if (out.difference < 0 && got < count) out.difference = out.position + static_cast<long long>(got);
      }
      break;
    case EntryOutput::ToSink:
      if (out.sink && out.sink->write) out.sink->write(out.sink->context, bytes, count);
      break;
  }
  out.position += static_cast<long long>(count);
  return static_cast<ssize_t>(count);
}

// Decodes one entry of size bytes into out, keeping the console line tidy
// when the archive turns out to be damaged.
void decodeInto(Session& session, EntryOutput& out, int size) {
  cookie_io_functions_t functions{nullptr, writeOutput, nullptr, nullptr};
  FILE* file = fopencookie(&out, "w", functions);
  if (!file) systemFailure("fopencookie");
  std::unique_ptr<char[]> buffer(new char[fileBufferSize]);
  setvbuf(file, buffer.get(), _IOFBF, fileBufferSize);
  try {
    decodeBlocks(session, file, size, Write, 0, 0, 0);
  } catch (ArchiveDamage&) {
    fclose(file);
    say(session.observer, "\n");
    throw;
  } catch (...) {
    fclose(file);
    throw;
  }
  fclose(file);
}

// True (and reported) when the decoded content is not what was archived.
bool mismatches(Session& session, const EntryOutput& out, const uint64_t* expected, const char* path) {
  if (!expected || out.hash.digest() == *expected) return false;
  sayProblem(session.observer, "%s: checksum mismatch, archive is damaged\n", path);
  ++session.checksumMismatches;
  return true;
}

// Decodes an entry that is not written and says why.
void skipFile(Session& session, const char* path, int size, const char* reason, const uint64_t* expected) {
  say(session.observer, "Skipping %s %ld -> ", path, static_cast<long>(size));
  EntryOutput out;
  decodeInto(session, out, size);
  say(session.observer, "not extracted: %s\n", reason);
  mismatches(session, out, expected, path);
}

// A file being written under a temporary name, removed unless kept.
struct TemporaryFile {
  std::string name;
  int fd = -1;
  ~TemporaryFile() {
    if (fd >= 0) close(fd);
    if (!name.empty()) unlink(name.c_str());
  }
};

// Why a file cannot be created at path, for errno.
const char* creationFailure(int error) {
  return error == ENOTDIR ? "a file is in the way of a directory" : std::strerror(error);
}

// Position of the first byte where the files differ, -1 when they are the
// same, -2 when b is longer.
long long firstDifference(const char* a, const char* b) {
  FILE* fa = fopen(a, "rb");
  FILE* fb = fopen(b, "rb");
  long long result = 0;
  if (fa && fb) {
    for (long long i = 0;; ++i) {
      int ca = getc_unlocked(fa), cb = getc_unlocked(fb);
      if (ca != cb) {
        result = ca == EOF ? -2 : i;
        break;
      }
      if (ca == EOF) {
        result = -1;
        break;
      }
    }
  }
  if (fa) fclose(fa);
  if (fb) fclose(fb);
  return result;
}

bool compareFile(Session& session, const char* path, int size, const uint64_t* expected) {
  const Observer& observer = session.observer;
  FILE* file = fopen(path, "rb");
  if (!file) {
    skipFile(session, path, size, std::strerror(errno), expected);
    return false;
  }
  std::unique_ptr<char[]> buffer(new char[fileBufferSize]);
  setvbuf(file, buffer.get(), _IOFBF, fileBufferSize);
  say(observer, "Comparing %s %ld -> ", path, static_cast<long>(size));
  EntryOutput out;
  out.kind = EntryOutput::AgainstFile;
  out.existing = file;
  try {
    decodeInto(session, out, size);
  } catch (...) {
    fclose(file);
    throw;
  }
  bool longer = out.difference < 0 && getc_unlocked(file) != EOF;
  fclose(file);
  if (expected && out.hash.digest() != *expected) {
    say(observer, "\n");
    mismatches(session, out, expected, path);
    return false;
  }
  if (out.difference >= 0) {
    say(observer, "differ at %lld\n", out.difference);
    return false;
  }
  if (longer) {
    say(observer, "file is longer\n");
    return false;
  }
  say(observer, "identical\n");
  return true;
}

}  // namespace

uint64_t decodeEntryInto(Session& session, int size, const Sink* sink) {
  EntryOutput out;
  out.sink = sink;
  decodeInto(session, out, size);
  return out.hash.digest();
}

bool extractFile(Session& session, const char* path, int size, const uint64_t* expected) {
  const Observer& observer = session.observer;
  struct stat info;
  if (lstat(path, &info) == 0) {
    // What is there is compared, never overwritten or followed.
    if (S_ISREG(info.st_mode)) return compareFile(session, path, size, expected);
    skipFile(session, path, size,
             S_ISDIR(info.st_mode)   ? "a directory is in the way"
             : S_ISLNK(info.st_mode) ? "a symbolic link is in the way"
                                     : "something that is not a file is in the way",
             expected);
    return false;
  }
  TemporaryFile temporary;
  temporary.fd = createFileBeside(path, temporary.name);
  if (temporary.fd < 0 && errno == ENOENT) {
    makeDirectories(session, path);
    temporary.fd = createFileBeside(path, temporary.name);
  }
  if (temporary.fd < 0) {
    temporary.name.clear();
    skipFile(session, path, size, creationFailure(errno), expected);
    return false;
  }
  say(observer, "Extracting %s %ld -> ", path, static_cast<long>(size));
  EntryOutput out;
  out.kind = EntryOutput::ToFile;
  out.fd = temporary.fd;
  decodeInto(session, out, size);
  int error = out.error;
  if (close(temporary.fd) != 0 && error == 0) error = errno;
  temporary.fd = -1;
  if (error != 0) {
    say(observer, "\n");
    systemFailure(path, error);
  }
  if (expected && out.hash.digest() != *expected) {
    say(observer, "\n");
    mismatches(session, out, expected, path);
    return false;
  }
  if (renameIfAbsent(temporary.name.c_str(), path)) {
    temporary.name.clear();
    say(observer, "done   \n");
    return true;
  }
  if (errno != EEXIST) {
    int failure = errno;
    say(observer, "\n");
    systemFailure(path, failure);
  }
  // Another run put the file there meanwhile: it is compared instead.
  long long difference = firstDifference(temporary.name.c_str(), path);
  if (difference == -1) {
    say(observer, "identical\n");
    return true;
  }
  if (difference == -2)
    say(observer, "file is longer\n");
  else
    say(observer, "differ at %lld\n", difference);
  return false;
}

bool extractEntry(Session& session, const char* target, const char* name, int size, const uint64_t* expected) {
  DynString path(target);
  path.append(name);
  if (isUnsafeStoredName(name)) {
    skipFile(session, path.c_str(), size, "the name leaves the target directory", expected);
    return false;
  }
  return extractFile(session, path.c_str(), size, expected);
}

}  // namespace korvex
