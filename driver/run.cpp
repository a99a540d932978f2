#include "driver/run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "driver/container.h"
#include "driver/dyn_string.h"
#include "driver/enumerate.h"
#include "driver/extract.h"
#include "driver/failure.h"
#include "driver/fatal.h"
#include "driver/platform.h"
#include "engine/arithmetic_coder.h"
#include "engine/coding_state.h"
#include "engine/numeric.h"
#include "segment/segment.h"

namespace {

const int defaultLevel = 5;

char archiveBuffer[1 << 20];

// Total of the sizes in a file list of "size<TAB>name" lines.
long long listedBytes(const DynString& list) {
  long long total = 0;
  for (const char* line = list.c_str(); line && *line;) {
    total += std::atoll(line);
    line = std::strchr(line, '\n');
    if (line) ++line;
  }
  return total;
}

void printUsage() {
  printf(
      "korvex: a context-mixing file archiver\n"
      "\n"
      "To compress or extract, drop a file or folder on the korvex icon.\n"
      "The output will be put in the same folder as the input.\n"
      "\n"
      "Or from a command window: To compress:\n"
      "  korvex -level file               (compresses to file.korvex)\n"
      "  korvex -level archive files...   (creates archive.korvex)\n"
      "  korvex file                      (level -%d, pause when done)\n"
      "level: -0 = store, -1 -2 -3 = faster (uses 35, 48, 59 MB)\n"
      "-4 -5 -6 -7 -8 = smaller (uses 133, 233, 435, 837, 1643 MB)\n"
      "You may also compress directories.\n"
      "\n"
      "To extract or compare:\n"
      "  korvex -d dir1/archive.korvex      (extract to dir1)\n"
      "  korvex -d dir1/archive.korvex dir2 (extract to dir2)\n"
      "  korvex archive.korvex              (extract, pause when done)\n"
      "\n"
      "To view contents: korvex -l archive.korvex\n"
      "\n",
      defaultLevel);
}

bool namesArchive(const char* name) {
  size_t n = std::strlen(name);
  return n >= 8 && name[n - 7] == '.' && equalsIgnoreCase(name + n - 6, "korvex");
}

long streamLength(FILE* f) {
  if (fseek(f, 0, SEEK_END) != 0) return -1;
  long length = ftell(f);
  rewind(f);
  return length;
}

void printTime() {
  printf("Time %1.2f sec, used %d bytes of memory\n", secondsSinceStart(), memoryPeak);
}

void checkArchiveWrites(FILE* archive, const char* name) {
  if (ferror(archive)) {
    reportSystemError(name);
    fatalError();
  }
}

int readArchive(const char* name, const char* directory, bool listOnly) {
  FILE* archive = fopen(name, "rb");
  if (!archive) {
    reportSystemError(name);
    return 1;
  }
  setvbuf(archive, archiveBuffer, _IOFBF, sizeof archiveBuffer);
  long archiveLength = streamLength(archive);
  int level = defaultLevel;
  if (!readHeader(archive, level)) {
    printf("%s: not a %s file\n", name, "korvex");
    fclose(archive);
    return 1;
  }
  codingState.level = level;
  // The models' tables are made while the file list is decoded, before the
  // sizes are known; the archive's length stands in for them.
  useHugePages = archiveLength >= 256;
  codingState.history.resize(0x80000 << level);
  ArithmeticCoder coder(Decompress, archive);
  DynString fileList("");
  if (!decodeFileList(fileList, coder, archiveLength - 8)) {
    printf("%s: header corrupted\n", name);
    fclose(archive);
    return 1;
  }
  if (listOnly) {
    printf("File list of %s archive:\n%s", name, fileList.c_str());
    fclose(archive);
    return 0;
  }
  std::vector<FileEntry> entries = parseFileList(fileList, nullptr);
  DynString target;
  targetDirectory(name, directory, target);
  for (const FileEntry& entry : entries)
    if (!extractEntry(target.c_str(), entry.name, entry.size, coder)) noteProblem();
  // A cut stream can decode to the end with wrong last bits and no error on
  // the way; the coder's end state tells.
  if (!coder.endsCleanly()) archiveDamaged();
  fclose(archive);
  printTime();
  return 0;
}

int createArchive(const char* name, char** inputs, int count) {
  DynString fileList("");
  DynString pathList("");
  int added = 0;
  for (int i = 0; i < count; ++i) {
    DynString path;
    int prefixLength = normaliseInput(inputs[i], path);
    int found = scanPath(fileList, pathList, path.c_str(), prefixLength);
    // In "-N archive input..." the archive's own name need not exist.
    if (found == 0 && !(i == 0 && count > 1)) printf("%s: not found, skipping...\n", path.c_str());
    added += found;
  }
  if (added == 0) fatalError("Nothing to compress\n");

  FILE* archive = fopen(name, "wb+");
  if (!archive) {
    reportSystemError(name);
    return 1;
  }
  setvbuf(archive, archiveBuffer, _IOFBF, sizeof archiveBuffer);
  int level = codingState.level;
  writeHeader(archive, level);
  printf("Creating archive %s with %d file(s)...\n", name, added);
  useHugePages = listedBytes(fileList) >= 1024;
  codingState.history.resize(0x80000 << level);
  ArithmeticCoder coder(Compress, archive);
  encodeFileList(fileList, coder);
  checkArchiveWrites(archive, name);
  std::vector<FileEntry> entries = parseFileList(fileList, &pathList);
  long total = 0;
  for (const FileEntry& entry : entries) total += entry.size;
  int n = static_cast<int>(entries.size());
  for (int i = 0; i < n; ++i) {
    printf("\n%d/%d  Filename: %s (%ld bytes)\n", i + 1, n, entries[i].name,
           static_cast<long>(entries[i].size));
    compressFile(entries[i].name, entries[i].size, coder);
    checkArchiveWrites(archive, name);
  }
  coder.flush();
  if (fflush(archive) != 0) {
    reportSystemError(name);
    fatalError();
  }
  checkArchiveWrites(archive, name);
  printf("\nTotal %ld bytes compressed to %ld bytes.\n", total, ftell(archive));
  int error = closeWrittenFile(archive);
  if (error != 0) {
    reportSystemError(name, error);
    fatalError();
  }
  printTime();
  return 0;
}

int runOnce(int argc, char** argv, bool& pauseAtEnd, DynString& archiveName) {
  char** args = argv + 1;
  int count = argc - 1;
  if (count == 0) {
    printUsage();
    return 0;
  }
  bool extract = false;
  bool listOnly = false;
  if (std::strlen(args[0]) == 2 && args[0][0] == '-') {
    char option = args[0][1];
    if (option >= '0' && option <= '8')
      codingState.level = option - '0';
    else if (option == 'd')
      extract = true;
    else if (option == 'l')
      listOnly = true;
    else
      fatalError("Valid options are -0 through -8, -d, -l\n");
    ++args;
    --count;
    pauseAtEnd = false;
    if (count == 0) {
      printUsage();
      return 0;
    }
  }
  archiveName.assign(args[0]);
  if (namesArchive(args[0]) || extract || listOnly)
    return readArchive(archiveName.c_str(), count >= 2 ? args[1] : nullptr, listOnly);
  archiveName.append(".korvex");
  return createArchive(archiveName.c_str(), args, count);
}

}  // namespace

int run(int argc, char** argv) {
  runProblems = 0;
  bool pauseAtEnd = argc <= 2;
  DynString archiveName;
  int status = 0;
  try {
    status = runOnce(argc, argv, pauseAtEnd, archiveName);
  } catch (FatalError& error) {
    if (error.message) puts(error.message);
    status = 1;
  } catch (ArchiveDamage&) {
    printf("%s: archive is damaged\n", archiveName.c_str());
    status = 1;
  } catch (std::bad_alloc&) {
    puts("Out of memory");
    status = 1;
  }
  if (runProblems > 0) status = 1;
  if (pauseAtEnd) {
    printf("\nClose this window or press ENTER to continue...\n");
    fflush(stdout);
    getchar();
  }
  fflush(stdout);
  return status;
}
