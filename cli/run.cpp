// run(): the usage text, the action the command line asks for, standard input and output as
// archives, the library call, the summary lines and the exit status.
#include "cli/run.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/console.h"
#include "cli/listing.h"
#include "cli/pipes.h"
#include "korvex/korvex.h"

// The command-line program: parses the arguments, runs the library calls
// they ask for, prints what the runs report and decides the exit status.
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
      "korvex -h or --help shows this text, korvex -V or --version the version.\n"
      "\n"
      "Options (anywhere among the names; -- ends them, - is standard input or output):\n"
      "  -0 .. -8, --level=N      level of a new archive (default %d)\n"
      "  -d, --extract            extract ARCHIVE [DIRECTORY]\n"
      "  -l, --list               list ARCHIVE... as \"size TAB name\"; with -v a table\n"
      "                           of kind and mode, size, time, name and link target\n"
      "  -t, --test               decode ARCHIVE... in full, write nothing\n"
      "  -c, --stdout             with -d, write the contents to standard output;\n"
      "                           when creating, write the archive there\n"
      "  -i, --include=PATTERN    only names matching PATTERN (repeatable)\n"
      "  -x, --exclude=PATTERN    leave out names matching PATTERN (repeatable)\n"
      "      --overwrite          replace files that differ when extracting\n"
      "      --name=NAME          stored name of standard input (default stdin)\n"
      "  -T, --threads=N          parts coded at once: N of 2 or more writes a parallel\n"
      "                           archive (0: one part per core, so the archive depends\n"
      "                           on the machine; 1, the default: a single stream);\n"
      "                           reading, parts decoded at once (default: one per core)\n"
      "      --memory=SIZE        memory for the tables: bytes, K, M, G, or N%%\n"
      "  -q, --quiet              print errors and warnings only\n"
      "  -v, --verbose            more detail (the listing)\n"
      "  -h, --help               this text\n"
      "  -V, --version            the version\n"
      "\n",
      defaultLevel, defaultLevel);
}

void usageHint(const std::string& error) {
  fflush(stdout);
  fprintf(stderr, "korvex: %s\n%sTry korvex --help for the usage.\n", error.c_str(), validOptions);
}

bool namesArchive(const std::string& name) {
  size_t n = name.size();
  return n >= 8 && name[n - 7] == '.' && strcasecmp(name.c_str() + n - 6, "korvex") == 0;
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

// The worse of two exit statuses: an error (1) before a warning (2).
int worse(int a, int b) {
  if (a == 1 || b == 1) return 1;
  return a > b ? a : b;
}

// Standard output carries data: the archive, or extracted contents.
bool dataToStandardOutput(const Arguments& a) {
  if (a.action == Action::Extract) return a.toStdout;
  if (a.action != Action::Create) return false;
  return a.toStdout || a.operands[0] == "-";
}

const char* const standardInput = "standard input";
const char* const standardOutput = "standard output";

korvex::Reply writeContents(void*, const void* bytes, size_t count) {
  writeStandardOutput(bytes, count);
  return korvex::Reply::Continue;
}

class Program {
 public:
  explicit Program(const Arguments& arguments)
      : a_(arguments), console_(arguments.quiet, dataToStandardOutput(arguments)) {}

  int run();

 private:
  korvex::Options options() {
    korvex::Options o;
    o.level = a_.level;
    o.observer = console_.observer();
    // A parallel archive is decoded on every core unless -T says otherwise;
    // creating writes the single stream unless it asks for parts.
    o.threads = a_.threads >= 0 ? a_.threads : a_.action == Action::Create ? 1 : 0;
    o.memoryLimit = a_.memoryLimit;
    o.include = a_.include;
    o.exclude = a_.exclude;
    o.overwrite = a_.overwrite;
    return o;
  }

  // An archive operand to read: "-" is standard input, spooled unless it
  // is a file already. False (reported) when it cannot be had.
  bool archiveToRead(const std::string& operand, korvex::ArchiveInput& input);
  int failed(const std::string& error) {
    console_.error(error);
    return 1;
  }

  int create();
  int list(const std::string& archive);
  int test(const std::string& archive);
  int extract(const std::string& archive, const std::string& directory);

  // What a run says of its entries at the end.
  enum class Summary { None, Extraction, Test };
  int finish(const Result& result, const std::string& archive, bool timed, Summary summary = Summary::None,
             const std::vector<korvex::TestedEntry>& tested = {});
  void printSummary(const Result& result, Summary summary, const std::vector<korvex::TestedEntry>& tested);

  const Arguments& a_;
  Console console_;
  Scratch scratch_;
  bool stdinTaken_ = false;
};

bool Program::archiveToRead(const std::string& operand, korvex::ArchiveInput& input) {
  input = korvex::ArchiveInput(operand);
  if (operand != "-") return true;
  std::string& path = input.path;
  std::string error;
  if (stdinTaken_) {
    failed("-: standard input can be read once only");
    return false;
  }
  stdinTaken_ = true;
  input.label = standardInput;
  struct stat info;
  if (isatty(STDIN_FILENO) == 1) {
    failed("-: standard input is a terminal, not an archive");
    return false;
  }
  if (fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode) && lseek(STDIN_FILENO, 0, SEEK_CUR) == 0) {
    path = "/dev/stdin";
    return true;
  }
  path = scratch_.path("archive.korvex", error);
  if (path.empty() || !spoolStandardInput(path, error)) {
    failed(error);
    return false;
  }
  return true;
}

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

void Program::printSummary(const Result& result, Summary summary, const std::vector<korvex::TestedEntry>& tested) {
  const Result::EntryCounts& c = result.counts;
  if (summary == Summary::Extraction && c.files > 0)
    console_.print(format("%d files: %d extracted, %d identical, %d differ, %d failed\n", c.files, c.extracted,
                          c.identical, c.differ, c.failed)
                       .c_str());
  if (summary == Summary::Test && !tested.empty()) console_.print(testSummary(tested).c_str());
}

// Prints how the run ended; returns the exit status: 0 done, 1 error, 2 a
// warning only (the archive has no checksums).
int Program::finish(const Result& result, const std::string& archive, bool timed, Summary summary,
                    const std::vector<korvex::TestedEntry>& tested) {
  switch (result.status) {
    case Status::Ok:
    case Status::Incomplete:
    case Status::Unverified:
      printSummary(result, summary, tested);
      if (timed)
        console_.print(
            format("Time %1.2f sec, used %lld bytes of memory\n", result.seconds, result.memoryPeak).c_str());
      if (result.unverified)
        console_.error(korvex::printableName(archive) +
                       ": the contents were not verified: the archive has no checksums");
      return result.ok() ? 0 : result.status == Status::Unverified ? 2 : 1;
    case Status::NotAnArchive: break;
    case Status::Damaged: console_.error(korvex::printableName(archive) + ": archive is damaged"); break;
    case Status::IoError: console_.error(result.reason); break;
    case Status::OutOfMemory:
    case Status::Failed:
    case Status::NotFound:
    case Status::Cancelled:
      if (!result.reason.empty()) console_.print(Stream::Warning, result.reason + "\n");
      break;
  }
  printSummary(result, summary, tested);
  return 1;
}

int Program::list(const std::string& archive) {
  std::vector<korvex::Entry> entries;
  korvex::ArchiveInput input;
  if (!archiveToRead(archive, input)) return 1;
  Result result = korvex::listArchive(input, entries, nullptr, options());
  if (result.ok()) {
    console_.print(Stream::Report, listingHeading(input.label));
    console_.print(Stream::Data, listingText(entries, a_.verbose));
  }
  return finish(result, input.label, false);
}

int Program::test(const std::string& archive) {
  std::vector<korvex::TestedEntry> tested;
  korvex::ArchiveInput input;
  if (!archiveToRead(archive, input)) return 1;
  Result result = korvex::testArchive(input, tested, options());
  return finish(result, input.label, true, Summary::Test, tested);
}

int Program::extract(const std::string& archive, const std::string& directory) {
  korvex::ArchiveInput input;
  if (!archiveToRead(archive, input)) return 1;
  Result result;
  if (a_.toStdout) {
    // The files' contents, one after another; directories and links have none.
    korvex::Sink sink;
    sink.write = writeContents;
    onOutputFailure(
        [](void* console, const std::string& reason) { static_cast<Console*>(console)->error("korvex: " + reason); },
        &console_);
    result = korvex::extractArchive(input, sink, options());
    // Only the files count here.
    result.counts.files = result.counts.extracted = 0;
  } else {
    // An archive from standard input extracts into the working directory,
    // not beside its temporary copy.
    result = korvex::extractArchive(input, directory.empty() && archive == "-" ? "." : directory, options());
  }
  return finish(result, input.label, true, Summary::Extraction);
}

int Program::create() {
  const std::vector<std::string>& operands = a_.operands;
  korvex::Options o = options();
  // "korvex -" and "korvex -c inputs...": the archive goes to standard
  // output; "korvex - inputs..." too. Otherwise the first name gives the
  // archive's.
  const bool toOutput = a_.toStdout || operands[0] == "-";
  std::vector<std::string> sources(operands.begin(), operands.end());
  std::string archive;
  if (!toOutput) {
    archive = operands[0] + ".korvex";
    // In "korvex archive inputs..." the first name is the archive's; it is
    // archived too when it exists, and need not.
    struct stat info;
    if (sources.size() > 1 && stat(sources[0].c_str(), &info) != 0 && errno == ENOENT) sources.erase(sources.begin());
  } else if (!a_.toStdout && sources.size() > 1) {
    sources.erase(sources.begin());
  }
  std::string error;
  if (toOutput) {
    if (isatty(STDOUT_FILENO) == 1)
      return failed(
          "-: standard output is a terminal: an archive is not written there (redirect it, or name the "
          "archive)");
    archive = scratch_.path("archive.korvex", error);
    if (archive.empty()) return failed(error);
  }
  // The input "-" is standard input, stored under --name.
  for (std::string& source : sources) {
    if (source != "-") continue;
    if (stdinTaken_) return failed("-: standard input can be read once only");
    stdinTaken_ = true;
    std::string spool = scratch_.path("input/" + a_.name, error);
    if (spool.empty() || !spoolStandardInput(spool, error)) return failed(error);
    // Named by its first part, so that a name with directories is stored whole.
    source = spool.substr(0, spool.size() - a_.name.size()) + a_.name.substr(0, a_.name.find('/'));
    console_.lines().showAs(spool.substr(0, spool.size() - a_.name.size()), "");
  }
  korvex::ArchiveOutput output(archive);
  if (toOutput) output.label = standardOutput;
  Result result = korvex::createArchive(output, sources, o);
  int status = finish(result, toOutput ? standardOutput : archive, true);
  // Complete, though something may have been left out: it goes out.
  const bool written = result.status == Status::Ok || result.status == Status::Incomplete;
  if (toOutput && written && !copyToStandardOutput(archive, error)) return failed(error);
  return status;
}

int Program::run() {
  const std::vector<std::string>& operands = a_.operands;
  switch (a_.action) {
    case Action::List: {
      int status = 0;
      for (const std::string& archive : operands) status = worse(status, list(archive));
      return status;
    }
    case Action::Test: {
      int status = 0;
      for (const std::string& archive : operands) status = worse(status, test(archive));
      return status;
    }
    case Action::Extract: return extract(operands[0], operands.size() > 1 ? operands[1] : "");
    default: return create();
  }
}

}  // namespace

int run(int argc, char** argv) {
  // A closed pipe is an error to report, not a silent death.
  signal(SIGPIPE, SIG_IGN);
  Arguments arguments;
  std::string error;
  if (!parseArguments(argc, argv, arguments, error)) {
    usageHint(error);
    return 1;
  }
  // A name ending in .korvex, with no action asked for, is extracted.
  if (arguments.action == Action::Default)
    arguments.action =
        !arguments.operands.empty() && namesArchive(arguments.operands[0]) ? Action::Extract : Action::Create;
  if (!checkOperands(arguments, error)) {
    usageHint(error);
    return 1;
  }
  // The pause is for a person who dropped a file on the icon: one name or
  // none, and a terminal to read ENTER from and show the prompt on.
  const bool pause = argc <= 2 && (argc == 1 || arguments.operands.size() == 1) && isatty(STDIN_FILENO) == 1 &&
                     isatty(STDOUT_FILENO) == 1;
  int status = 0;
  if (arguments.action == Action::Help || argc == 1) {
    printUsage();
  } else if (arguments.action == Action::Version) {
    printf("%s\n", korvex::version());
  } else if (arguments.operands.empty()) {
    printUsage();
    status = 1;
  } else {
    status = Program(arguments).run();
  }
  if (pause) {
    printf("\nClose this window or press ENTER to continue...\n");
    fflush(stdout);
    getchar();
  }
  if (!standardOutputWritten(error)) {
    fprintf(stderr, "korvex: %s\n", error.c_str());
    status = 1;
  }
  return status;
}
