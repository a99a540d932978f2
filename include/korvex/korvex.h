#pragma once
// korvex as a library: create, list and extract archives from a program.
//
// Every call runs in a session of its own: nothing is shared between calls,
// so calls may run at the same time in different threads and give exactly
// the archives separate processes give. Nothing is printed; what a run has
// to say (the block report, progress, notes) reaches the caller's observer.
#include <cstddef>
#include <string>
#include <vector>

#include "korvex/version.h"  // KORVEX_VERSION_MAJOR/MINOR/PATCH, KORVEX_VERSION_STRING

// Exported from the shared library; everything else stays inside it.
#if defined(KORVEX_BUILDING_SHARED)
#define KORVEX_API __attribute__((visibility("default")))
#else
#define KORVEX_API
#endif

namespace korvex {

// ---- What a run tells its caller ----

enum class EventKind {
  Message,        // report lines, notes, results, complete with line breaks
  Problem,        // a note about something asked for and not done
  SystemError,    // "name: reason" of a failed system call, no line break
  ProgressBegin,  // text is the label ("Compressing... ")
  Progress,       // position of total bytes
  ProgressEnd,
  EntryBegin,     // an entry starts: text is its name, position the bytes of
                  // the entries before it, total the bytes of all entries
};

struct Event {
  EventKind kind;
  const char* text;  // valid during the callback only
  long long position;
  long long total;
};

// A plain callback and its context; a null callback drops every event.
struct Observer {
  void (*callback)(void* context, const Event& event) = nullptr;
  void* context = nullptr;

  void emit(const Event& event) const {
    if (callback) callback(context, event);
  }
};

// ---- Results ----

enum class Status {
  Ok,            // the run did its job
  Incomplete,    // it finished, but something asked for was not done
  NotAnArchive,  // the file is not a korvex archive (or its header is corrupted)
  Damaged,       // the archive is damaged
  OutOfMemory,
  IoError,       // a system call failed; reason says which and why
  Failed,        // another error; reason says what
  Unverified,    // the run finished, but the archive has no checksums: what
                 // was decoded could not be checked (unverified is set)
};

struct Result {
  Status status = Status::Ok;
  std::string reason;  // for IoError ("name: reason") and Failed; never ends in a line break
  int problems = 0;    // things not done (files left out, entries not written, differences)
  // The archive has no checksums (an older one, another program's, or one
  // cut where its trailer began): its contents were decoded unchecked. Set
  // whatever the status; Unverified when nothing else went wrong.
  bool unverified = false;
  long long memoryPeak = 0;  // bytes the run's tables took at most
  double seconds = 0;
  // How the entries of an extraction ended. Entries a run did not reach (it
  // stopped at damage or an error) count as failed.
  struct EntryCounts {
    int files = 0;      // entries in the archive (0 when its list was not read)
    int extracted = 0;  // written anew
    int identical = 0;  // existed and compared equal
    int differ = 0;     // existed and compared different
    int failed = 0;     // skipped, not written or not decoded
  } counts;

  bool ok() const { return status == Status::Ok; }
};

// ---- Operations ----

struct Options {
  int level = 5;      // 0..8, for creating; an archive keeps its own
  Observer observer;  // hears the report of the run
  // The command line's "korvex -N archive inputs..." names the archive
  // first among the inputs: that first source may be missing silently.
  bool firstSourceNamesArchive = false;
  // Creating: 1 gives the single-stream archive; N of 2 or more a parallel
  // archive of N parts of about equal work (fewer for a small input, and
  // the single stream below 2 MiB), coded N at a time; 0 takes one part per
  // core (sched_getaffinity), so the archive depends on the machine. The
  // division depends only on the inputs, N and the level. Reading a
  // parallel archive: the parts decoded at once, 0 one per core.
  int threads = 1;
  // Bytes the tables of the parts in flight may take together; 0 means half
  // of the physical memory. Fewer parts run at once when they would not
  // fit (a note says so); a level whose one part does not fit is an error
  // (Failed, its reason naming both figures), at one thread too.
  long long memoryLimit = 0;
};

// Archives the files and directory trees named by sources into archive (the
// file name as given, ".korvex" is not added). Names are stored relative to
// the directory of each source. The archive is written under a temporary
// name beside it and moved into place only when the run succeeded, so a
// failed run leaves an earlier archive of that name as it was.
KORVEX_API Result createArchive(const std::string& archive, const std::vector<std::string>& sources,
                     const Options& options = Options());

enum class EntryKind { File, Directory, Link };

struct Entry {
  std::string name;  // as stored, with '/' separators
  long long size;    // 0 for a directory or a link
  // Kept beside the file list in the archive's trailer; an archive without
  // those records (an older one, or another program's) has files only, and
  // no times or modes.
  EntryKind kind = EntryKind::File;
  std::string target;  // a link's target, as text
  bool hasAttributes = false;
  unsigned mode = 0;  // permission bits, as stat gives them
  long long seconds = 0;  // modification time since 1970
  int nanoseconds = 0;
};

// The entries of archive: the files in the order they are stored, then the
// directories and the links the archive records; storedList, when
// given, receives the file list exactly as the archive holds it
// ("size<TAB>name<LF>" lines).
KORVEX_API Result listArchive(const std::string& archive, std::vector<Entry>& entries, std::string* storedList = nullptr,
                   const Options& options = Options());

// Extracts every entry into directory (empty: the archive's own directory),
// creating directories on the way. When the archive records them, files
// written anew get their modification times and permission bits (never
// set-user-ID or set-group-ID), recorded directories are created (those
// this run made get their times and modes last), and symbolic links are
// created as links, after every file, never followed and never written
// through. An entry whose file exists is compared
// with it and never overwritten. Each file is written under a temporary name
// beside it and put in place only when complete and, when the archive
// carries checksums, verified; an entry that fails its checksum is reported
// and the result is Damaged. Without checksums every file stays under its
// temporary name until the whole stream has been decoded and its end
// checked, and only then are they put in place (none when the run fails);
// the result is then Unverified.
KORVEX_API Result extractArchive(const std::string& archive, const std::string& directory,
                      const Options& options = Options());

// How one entry of a tested archive fared.
enum class Verdict {
  Ok,          // decoded in full without a fault
  Damaged,     // the damage was found while decoding this entry
  NotReached,  // it lies past damage: the coded stream cannot be followed there
};

struct TestedEntry {
  std::string name;  // as stored
  long long size;
  Verdict verdict;
};

// Decodes every entry of archive in full, through the inverse transforms,
// and writes nothing. entries receives a verdict for every stored entry, in
// the order they are stored (empty when the file list was not read). Ok when
// every entry is sound. Each entry is reported as a line
// "Testing NAME SIZE -> ok" (or "-> damaged").
KORVEX_API Result testArchive(const std::string& archive, std::vector<TestedEntry>& entries,
                              const Options& options = Options());

// Receives the bytes of one entry as they are decoded.
struct Sink {
  void (*write)(void* context, const void* bytes, size_t count) = nullptr;
  void* context = nullptr;
};

// Decodes archive in full and hands the content of the entry stored as name
// to sink. NotFound is reported as Failed with reason "name: not in the
// archive". The bytes reach sink as they are decoded, before the checksum
// can be checked: unless the result is Ok they must not be trusted.
KORVEX_API Result extractEntry(const std::string& archive, const std::string& name, const Sink& sink,
                    const Options& options = Options());

// name as it may be shown on a terminal: control characters, bytes that are
// not UTF-8 and the C1 controls are written as \xNN, so that a name from an
// archive cannot send escape sequences to the terminal.
KORVEX_API std::string printableName(const std::string& name);

// "korvex " and the version of this library (KORVEX_VERSION_STRING of the
// build that made it).
KORVEX_API const char* version();

}  // namespace korvex
