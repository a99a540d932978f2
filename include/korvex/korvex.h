// korvex as a library: create, list, test and extract archives from a program (the public
// C++ header; korvex_c.h is the C interface over it).
#pragma once
// Every call runs in a session of its own: nothing is shared between calls,
// so calls may run at the same time in different threads and give exactly
// the archives separate processes give. Nothing is printed; what a run has
// to say (the block report, progress, notes) reaches the caller's observer.
//
// The structs may grow with a new minor version, which changes the shared
// library's SONAME (see the README's ABI promise). The two a caller fills
// in and the library keeps reading, Options and Sink, begin with their
// size, so that a field added at the end within a minor version is read
// only from callers that know it. Structs the library fills in (Result,
// Entry, Event, TestedEntry) change only with the minor version.
#include <cstddef>
#include <cstdint>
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
  EntryBegin,  // an entry starts: text is its name (as shown: the target path
               // when extracting), size its bytes, action what is done with it;
               // position the bytes of the entries before it, total the bytes of
               // all entries; index of count when creating (from 1). A parallel
               // archive's run begins with one of no name (text ""), which
               // gives the total of all its parts before their entries come
  EntryEnd,    // the entry begun last ended: outcome says how; position is the
               // first differing byte for Differs; detail the reason for LeftOut
  Block,       // one block of the segmentation: text its label ("0", "1-2"),
               // detail its kind ("default", "jpeg"), extra what the kind adds
               // ("(width: 64)" or ""), size its bytes, position..total its first
               // and last byte
};

// What a note is about; the program decides where each kind goes.
enum class NoteKind {
  Created,       // a directory made on the way
  Skipped,       // an input or an entry left out: text gives the reason
  Unverified,    // the archive carries no checksums
  NotAnArchive,  // the file is not an archive, or its header is corrupted
  Damage,        // a checksum mismatch: the archive is damaged
  NotRestored,   // a time or mode could not be set
  Changed,       // an input changed while it was read
  Info,          // anything else worth knowing (a link not followed, the archive
                 // itself left out, a transform that failed)
};

// What is done with an entry.
enum class EntryAction { Create, Extract, Compare, Skip, Test, Link, CompareLink, SkipLink, SkipDirectory };

// How an entry ended.
enum class EntryOutcome {
  Done,         // stored, written, linked or tested sound
  Identical,    // existed and compared equal
  Differs,      // existed and differs, from byte position (-1: the file is longer)
  Replaced,     // differed and was replaced (--overwrite)
  LeftOut,      // not written: detail is the reason
  Damaged,      // the content failed its checksum, or damage stopped the decoding
  Deferred,     // decoded whole under a temporary name, put in place (or not)
                // once the end of the stream is checked: an archive without checksums
  NotCompared,  // existed, but could not be opened or read: detail is the system's reason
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

// What a callback answers: go on, or end the run. A run told to stop ends
// within one block with Status::Cancelled and leaves nothing behind (its
// temporary files are removed; an earlier archive of the name is kept).
// Failed, from a sink's write, ends the run with IoError naming the entry
// or the archive written (errno, when the callback set it, gives the
// reason); from an observer it counts as Stop.
// Callbacks must not throw: they are called from inside the library's
// streams.
enum class Reply { Continue, Stop, Failed };

// A plain callback and its context; a null callback drops every event.
//   callback(context, event): event and its text are valid during the call
//   only; the answer may stop the run.
struct Observer {
  Reply (*callback)(void* context, const Event& event) = nullptr;
  void* context = nullptr;

  Reply emit(const Event& event) const { return callback ? callback(context, event) : Reply::Continue; }
};

// ---- Results ----

enum class Status {
  Ok,            // the run did its job
  Incomplete,    // it finished, but something asked for was not done
  NotAnArchive,  // the file is not a korvex archive (or its header is corrupted)
  Damaged,       // the archive is damaged
  OutOfMemory,
  IoError,     // a system call, a reader or a sink failed; reason says which and why
  Failed,      // another error; reason says what
  NotFound,    // the entry asked for is not in the archive
  Cancelled,   // a callback answered Stop
  Unverified,  // the run finished, but the archive has no checksums: what
               // was decoded could not be checked (unverified is set)
};

struct Result {
  Status status = Status::Ok;
  std::string reason;  // for IoError ("name: reason"), Failed and NotFound; never ends in a line break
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
  size_t size = sizeof(Options);  // as the caller was compiled; leave it
  int level = 5;                  // 0..8, for creating; an archive keeps its own
  Observer observer;              // hears the report of the run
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
};

// ---- Where archives and entries come from and go ----

// Reads up to count bytes into buffer: returns how many it read, 0 at the
// end, -1 on an error (errno, when set, says why).
using ReadFunction = ptrdiff_t (*)(void* context, void* buffer, size_t count);
// Takes count bytes; the answer may stop the run (Reply).
using WriteFunction = Reply (*)(void* context, const void* bytes, size_t count);

// Bytes read once from the start to the end.
struct Reader {
  ReadFunction read = nullptr;
  void* context = nullptr;
};

// An archive read through callbacks, which must be able to go anywhere in it.
// The parts of a parallel archive call them from threads of their own, but
// never two calls at once.
//   seek(context, offset): moves to offset bytes from the start; 0 when done, -1 on error.
//   size(context): the archive's length in bytes, -1 on error.
struct SeekableReader {
  ReadFunction read = nullptr;
  int (*seek)(void* context, long long offset) = nullptr;
  long long (*size)(void* context) = nullptr;
  void* context = nullptr;
};

// The times and mode an entry is stored with.
struct EntryAttributes {
  unsigned mode = 0644;   // permission bits, as stat gives them
  long long seconds = 0;  // modification time since 1970
  int nanoseconds = 0;
};

// One entry to archive: the name it is stored under ('/' separators) and
// where its bytes come from.
//   Path: the file at path (its size, times and mode are read from it).
//   Memory: size bytes at data, which stay valid during the run.
//   Reader: exactly size bytes from reader; more or fewer end the run with
//     IoError naming the entry. They are read once, into a temporary file,
//     when the entry's turn comes; with threads (Options), every reader
//     before anything is coded, since the division into parts reads them.
// attributes, when given, are stored with it. When any entry of a run has
// attributes (a path entry always has), those without get mode 0644 and
// the time of the run; when none has, the archive records none.
struct EntrySource {
  enum class Kind { Path, Memory, Reader };
  Kind kind = Kind::Path;
  std::string name;
  std::string path;
  const void* data = nullptr;
  long long size = 0;
  Reader reader;
  bool hasAttributes = false;
  EntryAttributes attributes;

  static EntrySource fromPath(const std::string& name, const std::string& path) {
    EntrySource e;
    e.name = name;
    e.path = path;
    return e;
  }
  static EntrySource fromMemory(const std::string& name, const void* data, size_t size) {
    EntrySource e;
    e.kind = Kind::Memory;
    e.name = name;
    e.data = data;
    e.size = static_cast<long long>(size);
    return e;
  }
  static EntrySource fromReader(const std::string& name, Reader reader, long long size) {
    EntrySource e;
    e.kind = Kind::Reader;
    e.name = name;
    e.reader = reader;
    e.size = size;
    return e;
  }
};

// The archive a call reads: a file (a path converts to one), size bytes in
// memory that stay valid during the call, or a seekable reader. label names
// the archive in messages and reasons; a path is its own label.
struct ArchiveInput {
  enum class Kind { Path, Memory, Reader };
  Kind kind = Kind::Path;
  std::string path;
  const void* data = nullptr;
  size_t size = 0;
  SeekableReader reader;
  std::string label;

  ArchiveInput() = default;
  ArchiveInput(const std::string& file) : path(file), label(file) {}  // NOLINT: a path is an archive
  ArchiveInput(const char* file) : path(file), label(file) {}         // NOLINT
  static ArchiveInput fromMemory(const void* data, size_t size, const std::string& label = "archive in memory") {
    ArchiveInput a;
    a.kind = Kind::Memory;
    a.data = data;
    a.size = size;
    a.label = label;
    return a;
  }
  static ArchiveInput fromReader(SeekableReader reader, const std::string& label = "archive from a reader") {
    ArchiveInput a;
    a.kind = Kind::Reader;
    a.reader = reader;
    a.label = label;
    return a;
  }
};

// Where a created archive goes: a file (a path converts to one), a string
// that receives its bytes (emptied first), or a write callback that gets
// them in order. label names it in messages and reasons.
// Only a file is written under a temporary name and put in place when the
// run succeeded; the bytes given to a string or a callback by a run that
// did not end Ok (or Incomplete) are no archive and must be discarded.
struct ArchiveOutput {
  enum class Kind { Path, Memory, Writer };
  Kind kind = Kind::Path;
  std::string path;
  std::string* memory = nullptr;
  WriteFunction write = nullptr;
  void* context = nullptr;
  std::string label;

  ArchiveOutput() = default;
  ArchiveOutput(const std::string& file) : path(file), label(file) {}  // NOLINT: a path is an archive
  ArchiveOutput(const char* file) : path(file), label(file) {}         // NOLINT
  static ArchiveOutput toMemory(std::string* bytes, const std::string& label = "archive in memory") {
    ArchiveOutput a;
    a.kind = Kind::Memory;
    a.memory = bytes;
    a.label = label;
    return a;
  }
  static ArchiveOutput toWriter(WriteFunction write, void* context, const std::string& label = "archive to a writer") {
    ArchiveOutput a;
    a.kind = Kind::Writer;
    a.write = write;
    a.context = context;
    a.label = label;
    return a;
  }
};

// Archives the files and directory trees named by sources into archive (the
// file name as given, ".korvex" is not added). Names are stored relative to
// the directory of each source. The archive is written under a temporary
// name beside it and moved into place only when the run succeeded, so a
// failed run leaves an earlier archive of that name as it was.
//   archive: the archive's file (a path converts to one; its label names
//     it in messages).
//   sources: files and directories, as the command line names them.
//   options: level, observer and the rest (Options).
KORVEX_API Result createArchive(const ArchiveOutput& archive, const std::vector<std::string>& sources,
                                const Options& options = Options());

// Archives entries, in their order, into archive. The archive equals the
// one the call above makes of the same files with the same names and
// attributes, byte for byte.
//   archive: a file, a string or a write callback (ArchiveOutput).
//   entries: each one's stored name and source (EntrySource).
//   options: level, observer and the rest (Options).
KORVEX_API Result createArchive(const ArchiveOutput& archive, const std::vector<EntrySource>& entries,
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
  unsigned mode = 0;      // permission bits, as stat gives them
  long long seconds = 0;  // modification time since 1970
  int nanoseconds = 0;
};

// The entries of archive: the files in the order they are stored, then the
// directories and the links the archive records.
//   archive: a file, memory or a seekable reader (ArchiveInput).
//   entries: receives them (emptied first).
//   storedList: when given, receives the file list exactly as the archive
//     holds it ("size<TAB>name<LF>" lines).
//   options: the observer (the level is the archive's own).
KORVEX_API Result listArchive(const ArchiveInput& archive, std::vector<Entry>& entries,
                              std::string* storedList = nullptr, const Options& options = Options());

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
//   archive: a file, memory or a seekable reader (ArchiveInput); for one
//     that is not a file, an empty directory means the current one.
//   directory: where the entries go.
//   options: the observer (the level is the archive's own).
KORVEX_API Result extractArchive(const ArchiveInput& archive, const std::string& directory,
                                 const Options& options = Options());

// How an entry given to a sink turned out.
enum class EntryVerdict {
  Verified,    // its content matches the archive's checksum
  Unverified,  // decoded without a fault, but the archive has no checksums
  Damaged,     // it does not match, or the stream broke in it: discard what was received
};

// Receives entries as they are decoded. For each one: begin with its
// metadata, write with its bytes in order (none for a directory or a link),
// then end with the verdict. Every callback may be null; each answer may
// stop the run (Reply), and Failed from write ends it with IoError naming
// the entry.
//   begin(context, entry): entry is valid during the call only.
//   write(context, bytes, count): the next count bytes of the entry.
//   end(context, entry, verdict): the entry is complete (or broken).
struct Sink {
  size_t size = sizeof(Sink);  // as the caller was compiled; leave it
  Reply (*begin)(void* context, const Entry& entry) = nullptr;
  WriteFunction write = nullptr;
  Reply (*end)(void* context, const Entry& entry, EntryVerdict verdict) = nullptr;
  void* context = nullptr;
};

// Hands every entry of archive to sink: the files in the order they are
// stored, then, once the stream is known whole, the directories and the
// links the archive records. Nothing is written to the file system.
//   archive: a file, memory or a seekable reader (ArchiveInput).
//   sink: the callbacks (Sink).
//   options: the observer (the level is the archive's own).
KORVEX_API Result extractArchive(const ArchiveInput& archive, const Sink& sink, const Options& options = Options());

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
// and writes nothing. Ok when every entry is sound. Each entry is reported
// as a line "Testing NAME SIZE -> ok" (or "-> damaged").
//   archive: a file, memory or a seekable reader (ArchiveInput).
//   entries: a verdict for every stored entry, in the order they are
//     stored (empty when the file list was not read).
//   options: the observer (the level is the archive's own).
KORVEX_API Result testArchive(const ArchiveInput& archive, std::vector<TestedEntry>& entries,
                              const Options& options = Options());

// Decodes the entry stored as name and hands it to sink, as extractArchive
// does. When the archive carries checksums the decoding stops as soon as
// the entry is complete and checked; without them it goes on to the end of
// the stream, which alone tells the entry is whole. NotFound (reason
// "name: not in the archive") when no entry has that name; nothing is
// decoded then.
//   archive: a file, memory or a seekable reader (ArchiveInput).
//   name: the stored name, as listArchive gives it.
//   sink: the callbacks (Sink); its end callback gives the verdict.
//   options: the observer (the level is the archive's own).
KORVEX_API Result extractEntry(const ArchiveInput& archive, const std::string& name, const Sink& sink,
                               const Options& options = Options());

// Removes the temporary files of every call in progress in this process
// (archives being written, entries being extracted) and makes the calls
// still running fail instead of writing new ones. It uses async-signal-safe
// calls only, for a handler of SIGINT, SIGTERM and the like that then ends
// the process, for example by restoring the signal's default action and
// raising it again. The library installs no handler of its own. Install
// the handler with the signals that call it in its sa_mask: it must not
// interrupt itself. Ignore SIGXFSZ too, so that a write past the file size
// limit fails and is reported, and the run cleans up, as on a full disk.
KORVEX_API void removeTemporaryFiles() noexcept;

// name as it may be shown on a terminal: control characters, bytes that are
// not UTF-8 and the C1 controls are written as \xNN, so that a name from an
// archive cannot send escape sequences to the terminal.
//   name: a stored name, as listArchive gives it.
KORVEX_API std::string printableName(const std::string& name);

// "korvex " and the version of this library (KORVEX_VERSION_STRING of the
// build that made it); static text. Compare it with KORVEX_VERSION_STRING
// to learn whether the header and the library agree.
KORVEX_API const char* version();

}  // namespace korvex
