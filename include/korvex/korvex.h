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
  Message,        // report lines (the run's headings and totals), complete with line breaks
  Note,           // something to tell about the run: note says what, text is the line
  Problem,        // no longer sent (notes are Note events); kept so that callers
                  // that name it still build
  SystemError,    // "name: reason" of a failed system call, no line break
  ProgressBegin,  // text is the label ("Compressing... ")
  Progress,       // position of total bytes
  ProgressEnd,
  EntryBegin,     // an entry starts: text is its name (as shown: the target path
                  // when extracting), size its bytes, action what is done with it;
                  // position the bytes of the entries before it, total the bytes of
                  // all entries; index of count when creating (from 1)
  EntryEnd,       // the entry begun last ended: outcome says how; position is the
                  // first differing byte for Differs; detail the reason for LeftOut
  Block,          // one block of the segmentation: text its label ("0", "1-2"),
                  // detail its kind ("default", "jpeg"), extra what the kind adds
                  // ("(width: 64)" or ""), size its bytes, position..total its first
                  // and last byte
};

// What a note is about; the program decides where each kind goes.
enum class NoteKind {
  Created,      // a directory made on the way
  Skipped,      // an input or an entry left out: text gives the reason
  Unverified,   // the archive carries no checksums
  NotAnArchive, // the file is not an archive, or its header is corrupted
  Damage,       // a checksum mismatch: the archive is damaged
  NotRestored,  // a time or mode could not be set
  Changed,      // an input changed while it was read
  Info,         // anything else worth knowing (a link not followed, the archive
                // itself left out, a transform that failed)
};

// What is done with an entry.
enum class EntryAction { Create, Extract, Compare, Skip, Test, Link, CompareLink, SkipLink, SkipDirectory };

// How an entry ended.
enum class EntryOutcome {
  Done,       // stored, written, linked or tested sound
  Identical,  // existed and compared equal
  Differs,    // existed and differs, from byte position (-1: the file is longer)
  Replaced,   // differed and was replaced (--overwrite)
  LeftOut,    // not written: detail is the reason
  Damaged,    // the content failed its checksum, or damage stopped the decoding
  Deferred,   // decoded whole under a temporary name, put in place (or not)
              // once the end of the stream is checked: an archive without checksums
};

struct Event {
  EventKind kind;
  const char* text;  // valid during the callback only
  long long position;
  long long total;
  NoteKind note = NoteKind::Info;
  EntryAction action = EntryAction::Create;
  EntryOutcome outcome = EntryOutcome::Done;
  long long size = 0;
  const char* detail = "";
  const char* extra = "";
  int index = 0;
  int count = 0;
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

// Receives the bytes of one entry as they are decoded.
struct Sink {
  void (*write)(void* context, const void* bytes, size_t count) = nullptr;
  void* context = nullptr;
};

struct Options {
  int level = 5;      // 0..8, for creating; an archive keeps its own
  Observer observer;  // hears the report of the run
  // Parts coded at once: 1 gives the single-stream archive, 2 or more a
  // parallel archive, 0 one part per core.
  int threads = 1;
  // Bytes the tables of the parts in flight may take together; 0 means half
  // of the physical memory.
  long long memoryLimit = 0;
  // Extraction replaces a file that differs from its entry (written beside
  // it and renamed over it once whole and verified); by default such a
  // file is only compared.
  bool overwrite = false;
  // Shell globs (fnmatch) that choose the entries a run takes: when creating,
  // what is stored; when extracting, testing and listing, what is written,
  // checked and listed (the stream is still decoded up to the last entry
  // chosen). A pattern with a '/' matches the whole name, '*' not crossing
  // '/'; one without matches the name or any of its components, '*'
  // crossing '/'; a pattern that matches a directory covers everything under
  // it. Taken: no include pattern, or one matches; and no exclude pattern
  // matches. A pattern that matches nothing fails the run (Failed, reason
  // "PATTERN: no entry matches this pattern") before anything is written.
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  // When its write is set, extraction hands the chosen files' contents to
  // it, one after another, and writes nothing to disk. The bytes go out as
  // they are decoded, before their checksum is checked: only an Ok result
  // vouches for them.
  Sink output;
  // How messages name the archive, when not by its file name (one read
  // from or written to a pipe, through a temporary file).
  std::string archiveLabel;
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
