#include "cli/run.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <set>
#include <string>
#include <vector>

#include "cli/console.h"
#include "korvex/korvex.h"

// The command-line program: parses the arguments, runs one library call,
// prints what the run reports and decides the exit status.
namespace {

using korvex::Result;
using korvex::Status;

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
      "To test: korvex -t archive.korvex  (decodes everything, writes nothing)\n"
      "\n"
      "To view contents: korvex -l archive.korvex\n"
      "\n"
      "Before these: -T N or --threads=N codes N parts at once (a parallel\n"
      "archive; 0: one per core, so the archive depends on the machine; 1: a\n"
      "single stream, the default), and decodes N parts at once (default: one\n"
      "per core). --memory=SIZE caps the memory of the parts in flight (bytes,\n"
      "K, M, G, or a percentage of the physical memory; default 50%%).\n"
      "\n"
      "korvex -h or --help shows this text, korvex -V or --version the version.\n"
      "\n",
      defaultLevel);
}

bool namesArchive(const char* name) {
  size_t n = std::strlen(name);
  return n >= 8 && name[n - 7] == '.' && strcasecmp(name + n - 6, "korvex") == 0;
}

// -T and --memory, as given before the action; threads -1 when not given.
struct Resources {
  int threads = -1;
  long long memoryLimit = 0;
};
Resources resources;

korvex::Options options(Console& console, int level) {
  korvex::Options o;
  o.level = level;
  o.memoryLimit = resources.memoryLimit;
  o.observer = console.observer();
  return o;
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  char text[1024];
  va_list args;
  va_start(args, pattern);
  vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

// Reading decodes the parts of a parallel archive on every core unless -T
// says otherwise.
korvex::Options readingOptions(Console& console) {
  korvex::Options o = options(console, defaultLevel);
  o.threads = resources.threads < 0 ? 0 : resources.threads;
  return o;
}

// A count of threads, or a size: bytes with K, M or G, or a percentage of
// the physical memory. False when the text is not one.
bool parseCount(const char* text, int& value) {
  char* end = nullptr;
  long n = std::strtol(text, &end, 10);
  if (end == text || *end || n < 0 || n > 4096) return false;
  value = static_cast<int>(n);
  return true;
}

bool parseSize(const char* text, long long& value) {
  char* end = nullptr;
  double n = std::strtod(text, &end);
  if (end == text || n <= 0 || !(text[0] >= '0' && text[0] <= '9')) return false;
  double bytes = n;
  if (std::strcmp(end, "%") == 0) {
    if (n > 100) return false;
    bytes = n / 100 * static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
  } else if (*end) {
    const char* units = "KMG";
    const char* unit = std::strchr(units, end[0] & ~0x20);
    if (!unit || end[1] != '\0') return false;
    for (const char* u = units; u <= unit; ++u) bytes *= 1024;
  }
  if (bytes < 1 || bytes > 9e18) return false;
  value = static_cast<long long>(bytes);
  return true;
}

// What a run says of its entries at the end.
enum class Summary { None, Extraction, Test };

// "N files: X ok, Y damaged, Z not reached", leaving out the kinds none
// fell into (but ok).
std::string testSummary(const std::vector<korvex::TestedEntry>& tested) {
  int ok = 0, damaged = 0, notReached = 0;
  for (const korvex::TestedEntry& entry : tested) {
    switch (entry.verdict) {
      case korvex::Verdict::Ok: ++ok; break;
      case korvex::Verdict::Damaged: ++damaged; break;
      case korvex::Verdict::NotReached: ++notReached; break;
    }
  }
  std::string line = format("%d files: %d ok", static_cast<int>(tested.size()), ok);
  if (damaged > 0) line += format(", %d damaged", damaged);
  if (notReached > 0) line += format(", %d not reached", notReached);
  return line + "\n";
}

void printSummary(Console& console, const Result& result, Summary summary,
                  const std::vector<korvex::TestedEntry>& tested) {
  const Result::EntryCounts& c = result.counts;
  if (summary == Summary::Extraction && c.files > 0)
    console.print(format("%d files: %d extracted, %d identical, %d differ, %d failed\n", c.files, c.extracted,
                         c.identical, c.differ, c.failed)
                      .c_str());
  if (summary == Summary::Test && !tested.empty()) console.print(testSummary(tested).c_str());
}

// Prints how the run ended; returns the exit status: 0 done, 1 error, 2 a
// warning only (the archive has no checksums).
int finish(Console& console, const Result& result, const char* archiveName, bool timed,
           Summary summary = Summary::None, const std::vector<korvex::TestedEntry>& tested = {}) {
  switch (result.status) {
    case Status::Ok:
    case Status::Incomplete:
    case Status::Unverified:
      printSummary(console, result, summary, tested);
      if (timed)
        console.print(format("Time %1.2f sec, used %lld bytes of memory\n", result.seconds, result.memoryPeak).c_str());
      if (result.unverified)
        console.error(format("%s: the contents were not verified: the archive has no checksums", archiveName).c_str());
      return result.ok() ? 0 : result.status == Status::Unverified ? 2 : 1;
    case Status::NotAnArchive:
      break;
    case Status::Damaged:
      console.print(format("%s: archive is damaged\n", archiveName).c_str());
      break;
    case Status::IoError:
      console.error(result.reason.c_str());
      break;
    case Status::OutOfMemory:
    case Status::Failed:
    case Status::NotFound:
    case Status::Cancelled:
      if (!result.reason.empty()) console.print((result.reason + "\n").c_str());
      break;
  }
  printSummary(console, result, summary, tested);
  return 1;
}

enum class Action { Create, Extract, List, Test };

int readArchive(Console& console, const char* name, const char* directory, Action action) {
  if (action == Action::List) {
    std::vector<korvex::Entry> entries;
    std::string text;
    Result result = korvex::listArchive(name, entries, &text, options(console, defaultLevel));
    if (result.ok()) {
      // The stored list line by line, names made safe for the terminal.
      console.print(format("File list of %s archive:\n", name).c_str());
      // Then the links, and the directories that hold nothing else listed.
      std::set<std::string> holding;
      for (const korvex::Entry& entry : entries)
        for (size_t slash = entry.name.find('/'); slash != std::string::npos; slash = entry.name.find('/', slash + 1))
          holding.insert(entry.name.substr(0, slash));
      for (const korvex::Entry& entry : entries) {
        std::string line;
        switch (entry.kind) {
          case korvex::EntryKind::File:
            line = format("%lld\t", entry.size) + korvex::printableName(entry.name);
            break;
          case korvex::EntryKind::Link:
            line = "link\t" + korvex::printableName(entry.name) + " -> " + korvex::printableName(entry.target);
            break;
          case korvex::EntryKind::Directory:
            if (holding.count(entry.name)) continue;
            line = "dir\t" + korvex::printableName(entry.name) + "/";
            break;
        }
        console.print((line + "\n").c_str());
      }
    }
    return finish(console, result, name, false);
  }
  if (action == Action::Test) {
    std::vector<korvex::TestedEntry> tested;
    Result result = korvex::testArchive(name, tested, readingOptions(console));
    return finish(console, result, name, true, Summary::Test, tested);
  }
  Result result = korvex::extractArchive(name, directory ? directory : "", readingOptions(console));
  return finish(console, result, name, true, Summary::Extraction);
}

int createArchive(Console& console, const char* name, char** inputs, int count, int level) {
  std::vector<std::string> sources(inputs, inputs + count);
  korvex::Options o = options(console, level);
  o.firstSourceNamesArchive = true;
  o.threads = resources.threads < 0 ? 1 : resources.threads;
  Result result = korvex::createArchive(name, sources, o);
  return finish(console, result, name, true);
}

bool is(const char* arg, const char* shortForm, const char* longForm) {
  return std::strcmp(arg, shortForm) == 0 || std::strcmp(arg, longForm) == 0;
}

int runOnce(int argc, char** argv, bool& pauseAtEnd) {
  char** args = argv + 1;
  int count = argc - 1;
  if (count == 0) {
    printUsage();
    return 0;
  }
  // Asked for from a command window: no pause.
  if (is(args[0], "-h", "--help")) {
    pauseAtEnd = false;
    printUsage();
    return 0;
  }
  if (is(args[0], "-V", "--version")) {
    pauseAtEnd = false;
    printf("%s\n", korvex::version());
    return 0;
  }
  // -T N, --threads=N and --memory=SIZE come before the action.
  while (count > 0) {
    const char* arg = args[0];
    bool ok = true;
    int used = 1;
    if (std::strcmp(arg, "-T") == 0) {
      ok = count >= 2 && parseCount(args[1], resources.threads);
      used = 2;
    } else if (std::strncmp(arg, "--threads=", 10) == 0) {
      ok = parseCount(arg + 10, resources.threads);
    } else if (std::strncmp(arg, "--memory=", 9) == 0) {
      ok = parseSize(arg + 9, resources.memoryLimit);
    } else {
      break;
    }
    pauseAtEnd = false;
    if (!ok) {
      fprintf(stderr, "korvex: %s: %s\n", arg,
              arg[1] == 'T' || arg[2] == 't' ? "N must be a number from 0 to 4096"
                                             : "SIZE must be bytes with K, M or G, or a percentage");
      return 1;
    }
    args += used;
    count -= used;
  }
  if (count == 0) {
    printUsage();
    return 1;
  }
  int level = defaultLevel;
  Action action = Action::Create;
  // Only two-character options: "--d", "-" or "-10" are names.
  if (std::strlen(args[0]) == 2 && args[0][0] == '-') {
    const char option = args[0][1];
    pauseAtEnd = false;
    if (option >= '0' && option <= '8') {
      level = option - '0';
    } else if (option == 'd') {
      action = Action::Extract;
    } else if (option == 'l') {
      action = Action::List;
    } else if (option == 't') {
      action = Action::Test;
    } else {
      puts("Valid options are -0 through -8, -d, -l, -t, -T N, --threads=N, --memory=SIZE\n");
      return 1;
    }
    ++args;
    --count;
    if (count == 0) {
      printUsage();
      return 1;
    }
  }
  Console console(isatty(STDOUT_FILENO) == 1);
  std::string archiveName = args[0];
  if (action == Action::Create && namesArchive(args[0])) action = Action::Extract;
  if (action != Action::Create)
    return readArchive(console, archiveName.c_str(), count >= 2 ? args[1] : nullptr, action);
  archiveName += ".korvex";
  return createArchive(console, archiveName.c_str(), args, count, level);
}

}  // namespace

int run(int argc, char** argv) {
  bool pauseAtEnd = argc <= 2;
  int status = runOnce(argc, argv, pauseAtEnd);
  if (pauseAtEnd) {
    printf("\nClose this window or press ENTER to continue...\n");
    fflush(stdout);
    getchar();
  }
  fflush(stdout);
  return status;
}
