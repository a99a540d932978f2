#include "driver/extract.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/failure.h"
#include "driver/fatal.h"
#include "driver/platform.h"
#include "segment/segment.h"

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
static void makeDirectories(const char* path) {
  DynString copy(path);
  char* text = copy.data();
  for (int i = 0; text[i]; ++i) {
    if (!isSeparator(text[i])) continue;
    char separator = text[i];
    text[i] = '\0';
    if (makeDirectory(text)) printf("Created directory %s\n", text);
    text[i] = separator;
  }
}

static char fileBuffer[1 << 20];

// Decodes one entry into (or against) file, keeping the console line tidy
// when the archive turns out to be damaged.
static int decodeEntry(FILE* file, int size, ArithmeticCoder& coder, OutputMode mode) {
  try {
    return decodeBlocks(file, size, coder, mode, 0, 0, 0);
  } catch (ArchiveDamage&) {
    printf("\n");
    if (file) fclose(file);
    throw;
  }
}

static void skipFile(const char* path, int size, ArithmeticCoder& coder) {
  printf("Skipping %s %ld -> ", path, static_cast<long>(size));
  decodeEntry(nullptr, size, coder, Discard);
  printf("done   \n");
}

bool extractFile(const char* path, int size, ArithmeticCoder& coder) {
  // A directory is neither compared nor overwritten.
  bool directory = isDirectory(path);
  FILE* file = directory ? nullptr : fopen(path, "rb");
  if (file) {
    setvbuf(file, fileBuffer, _IOFBF, sizeof fileBuffer);
    printf("Comparing %s %ld -> ", path, static_cast<long>(size));
    int diff = decodeEntry(file, size, coder, Compare);
    bool same = false;
    if (diff != 0) {
      printf("differ at %d\n", diff - 1);
    } else if (getc_unlocked(file) == EOF) {
      printf("identical\n");
      same = true;
    } else {
      printf("file is longer\n");
    }
    fclose(file);
    return same;
  }
  if (!directory) {
    file = fopen(path, "wb");
    if (!file) {
      makeDirectories(path);
      file = fopen(path, "wb");
    }
  }
  if (!file) {
    skipFile(path, size, coder);
    return false;
  }
  setvbuf(file, fileBuffer, _IOFBF, sizeof fileBuffer);
  printf("Extracting %s %ld -> ", path, static_cast<long>(size));
  decodeEntry(file, size, coder, Write);
  int error = closeWrittenFile(file);
  if (error != 0) {
    printf("\n");
    reportSystemError(path, error);
    fatalError();
  }
  printf("done   \n");
  return true;
}

bool extractEntry(const char* target, const char* name, int size, ArithmeticCoder& coder) {
  DynString path(target);
  path.append(name);
  if (isUnsafeStoredName(name)) {
    skipFile(path.c_str(), size, coder);
    return false;
  }
  return extractFile(path.c_str(), size, coder);
}
