/*
 * Turns the arguments into one listing, extraction or creation and its result into an exit status.
 * run sets the pause flag from the argument count, and runOnce may clear it through its reference
 * before choosing readArchive or createArchive. Both hand the library an observer that prints
 * events while the call is running, then let finish print the closing lines and pick the status.
 */
#include "driver/run.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "korvex/korvex.h"

// The command-line program: parses the arguments, runs one library call,
// prints what the run reports and decides the exit status.
namespace {

using korvex::Event;
using korvex::EventKind;
using korvex::Result;
using korvex::Status;

// Also passed when listing or extracting, where the command line's level is not used.
const int defaultLevel = 5;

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
  // The suffix with its dot takes 7 characters, so at least one must come before it: "a.korvex"
  // matches, ".korvex" alone does not. The length test comes first because n - 7 would wrap around
  // for shorter names.
  return n >= 8 && name[n - 7] == '.' && strcasecmp(name + n - 6, "korvex") == 0;
}

// Prints every event as the console has always shown it.
void printEvent(void*, const Event& event) {
  switch (event.kind) {
    case EventKind::Message:
    case EventKind::Problem:
      fputs(event.text, stdout);
      break;
    case EventKind::SystemError:
      // Standard output is flushed first so that the error appears after the text that led to it.
      fflush(stdout);
      fprintf(stderr, "%s\n", event.text);
      fflush(stderr);
      break;
    case EventKind::ProgressBegin:
      fputs(event.text, stdout);
      break;
    case EventKind::Progress:
      // The number and percent sign fill 7 columns and the 7 backspaces return to their start, so
      // the next update overwrites them. Adding 1 to the total avoids dividing by zero for empty
      // input; position 50 of 99 shows 50.00%.
      printf("%6.2f%%\b\b\b\b\b\b\b", 100.0 * static_cast<double>(event.position) /
                                             static_cast<double>(event.total + 1));
      // No newline is printed, so a line-buffered terminal would hold the text back.
      fflush(stdout);
      break;
    case EventKind::ProgressEnd:
      // Backspaces move the cursor without erasing, so the text printed next has to cover the old
      // progress.
      fputs("\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b", stdout);
      break;
  }
}

korvex::Options options(int level) {
  korvex::Options o;
  o.level = level;
  o.observer.callback = printEvent;
  return o;
}

void printTime(const Result& result) {
  printf("Time %1.2f sec, used %lld bytes of memory\n", result.seconds, result.memoryPeak);
}

// Prints how the run ended; returns the exit status.
int finish(const Result& result, const char* archiveName, bool timed) {
  switch (result.status) {
    case Status::Ok:
    case Status::Incomplete:
      if (timed) printTime(result);
      // Both statuses get here, and ok() alone decides between 0 and 1.
      return result.ok() ? 0 : 1;
    case Status::NotAnArchive:
      // Nothing is printed here for this status, not even the time.
      return 1;
    case Status::Damaged:
      printf("%s: archive is damaged\n", archiveName);
      return 1;
    case Status::IoError:
      fflush(stdout);
      fprintf(stderr, "%s\n", result.reason.c_str());
      fflush(stderr);
      return 1;
    case Status::OutOfMemory:
    case Status::Failed:
      if (!result.reason.empty()) puts(result.reason.c_str());
      return 1;
  }
  // Reached only if status holds a value outside the cases above.
  return 1;
}

int readArchive(const char* name, const char* directory, bool listOnly) {
  if (listOnly) {
    std::vector<korvex::Entry> entries;
    std::string text;
    Result result = korvex::listArchive(name, entries, &text, options(defaultLevel));
    if (result.ok()) {
      // The stored list line by line, names made safe for the terminal.
      printf("File list of %s archive:\n", name);
      for (const korvex::Entry& entry : entries)
        printf("%ld\t%s\n", static_cast<long>(entry.size), korvex::printableName(entry.name).c_str());
    }
    // Listing is the one call that leaves out the time and memory line.
    return finish(result, name, false);
  }
  Result result = korvex::extractArchive(name, directory ? directory : "", options(defaultLevel));
  return finish(result, name, true);
}

int createArchive(const char* name, char** inputs, int count, int level) {
  std::vector<std::string> sources(inputs, inputs + count);
  korvex::Options o = options(level);
  // The first input is also the name the archive was derived from: "-5 arc a b" creates arc.korvex
  // with arc, a and b as sources. This flag tells the library about that double role.
  o.firstSourceNamesArchive = true;
  Result result = korvex::createArchive(name, sources, o);
  return finish(result, name, true);
}

int runOnce(int argc, char** argv, bool& pauseAtEnd) {
  char** args = argv + 1;
  int count = argc - 1;
  if (count == 0) {
    printUsage();
    return 0;
  }
  int level = defaultLevel;
  bool extract = false;
  bool listOnly = false;
  // Only a dash and one character form an option; "-10" is taken as a file name.
  if (std::strlen(args[0]) == 2 && args[0][0] == '-') {
    char option = args[0][1];
    if (option >= '0' && option <= '8') {
      // '7' - '0' gives level 7; '9' is outside the range and ends in the message below.
      level = option - '0';
    } else if (option == 'd') {
      extract = true;
    } else if (option == 'l') {
      listOnly = true;
    } else {
      puts("Valid options are -0 through -8, -d, -l\n");
      return 1;
    }
    ++args;
    --count;
    // "korvex -d" has an argc of 2, which run takes as a reason to pause; an option cancels that,
    // even when the name after it is missing.
    pauseAtEnd = false;
    // An option without the name it needs did nothing.
    if (count == 0) {
      printUsage();
      return 1;
    }
  }
  std::string archiveName = args[0];
  // The suffix decides even after a level option, so "-3 a.korvex" reads the archive instead of
  // creating one.
  if (namesArchive(args[0]) || extract || listOnly)
    return readArchive(archiveName.c_str(), count >= 2 ? args[1] : nullptr, listOnly);
  // The suffix is added to the whole name, so notes.txt gives notes.txt.korvex; args still begins
  // with the plain name.
  archiveName += ".korvex";
  return createArchive(archiveName.c_str(), args, count, level);
}

}  // namespace

int run(int argc, char** argv) {
  // At most one argument, as when a file is dropped on the icon, where the window could close
  // before the output is read.
  bool pauseAtEnd = argc <= 2;
  int status = runOnce(argc, argv, pauseAtEnd);
  if (pauseAtEnd) {
    printf("\nClose this window or press ENTER to continue...\n");
    // The prompt has to be visible before getchar blocks.
    fflush(stdout);
    getchar();
  }
  fflush(stdout);
  return status;
}
