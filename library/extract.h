// Extraction to disk: the target directory, safe stored names, entries written or compared and
// put in place once verified, directories and links with their attributes, and files put
// together from a parallel archive's pieces (extract.cpp).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvex/korvex.h"
#include "library/dyn_string.h"
#include "library/platform.h"
#include "library/trailer.h"

namespace korvex {

struct Session;
struct Sink;
struct CallbackState;

// The directories one extraction made, by stored name, and which they are
// (device, inode): only these get their recorded modes and times.
struct MadeDirectories {
  std::map<std::string, std::pair<unsigned long long, unsigned long long>> made;
};

// The directory entries are extracted into: the directory argument when
// there is one, else the archive's own directory; it ends with '/' unless it
// is empty (the working directory).
void targetDirectory(const char* archiveName, const char* directory, DynString& target);

// Opens the target directory, creating it and the directories on the way
// when missing, and checks that files can be made in it; ends the run
// (systemFailure, with the real reason) when they cannot, before anything
// is decoded.
void prepareTarget(Session& session, const char* target);

// Names that would escape the target directory: absolute, or with a ".."
// component. Only '/' separates: "a\\..\\b" and "C:x" are names of one
// component each.
bool isUnsafeStoredName(const char* name);

// How two files compare: the same (no position), different from a position
// (-1 when the second is longer: the first ended), or not compared because
// one could not be opened or read (error, its errno).
struct FileComparison {
  std::optional<long long> position;
  int error = 0;

  static FileComparison differs(long long at) { return {at, 0}; }
  static FileComparison unreadable(int error) { return {std::nullopt, error}; }
};

// Compares files a and b of directory, following no symbolic link.
[[nodiscard]] FileComparison firstDifference(int directory, const char* a, const char* b);

// The files of an archive without checksums: nothing but the end of the
// whole stream can tell that they decoded right, so each stays under its
// temporary name until that end is checked. Then every one is put in
// place; when the run fails first, none is: the destructor removes them.
class DeferredFiles {
 public:
  // The files not put in place are removed with their TemporaryName.
  explicit DeferredFiles(const char* target) : target_(target) {}
  DeferredFiles(const DeferredFiles&) = delete;
  DeferredFiles& operator=(const DeferredFiles&) = delete;

  struct File {
    std::string directory;                                       // its directory's stored name, "" for the target
    std::pair<unsigned long long, unsigned long long> identity;  // of that directory
    TemporaryName temporary;
    std::string leaf;
    std::string path;  // as shown
    int size = 0;
    int notRestored = 0;  // errno of giving it its time and mode, or 0
  };
  void add(File file);
  int count() const { return static_cast<int>(files_.size()); }
  // Puts each file in place under its name, in the order they came, and
  // returns how each ended: Done, or Identical or Differs when a file of
  // that name appeared meanwhile, or LeftOut (reported).
  std::vector<EntryOutcome> putInPlace(Session& session);

 private:
  std::string target_;
  SharedDirectory targetDirectory_;
  std::vector<File> files_;
};

// Where an entry lies among all entries' bytes (for the progress), and
// what is done with a file that exists and differs, or one written anew.
struct EntryPlace {
  long long before = 0;
  long long total = 0;
  bool overwrite = false;  // replace it, once the new content is whole and verified
  // Without checksums: a file written anew is left under its temporary
  // name and handed to it (Deferred) instead of being put in place.
  DeferredFiles* deferred = nullptr;
};

// Extracts or compares one entry stored as name, decoding it in full in any
// case, into a temporary file that is put in place when whole. The stored
// name's directories are created from target down, and no symbolic link
// met on the way or at the name is followed: the entry is skipped with the
// reason. expected is the entry's hash from the trailer (null when the archive
// has none): a new file is put in place only when its content matches it,
// and a mismatch is reported and counted in session.checksumMismatches.
// attributes, when the archive records them, are given to a file written
// anew (never to one compared); made collects the directories created.
// The entry's begin and end are reported as events (EntryOutcome::Damaged:
// the content did not match the archive's checksum).
EntryOutcome extractEntry(Session& session, const char* target, const char* name, int size, const uint64_t* expected,
                          const Attributes* attributes = nullptr, MadeDirectories* made = nullptr,
                          EntryPlace place = EntryPlace());

// Creates a recorded directory and those on the way to it, following no
// symbolic link. False (reported) when it could not be made.
bool extractDirectory(Session& session, const char* target, const std::string& name, MadeDirectories& made);

// Creates a recorded symbolic link as a link with its time, or compares one
// that is there. The link is only text: where it points is never looked at,
// and nothing is written through it (no later entry is; directories on the
// way that are links stop the entry).
EntryOutcome extractLink(Session& session, const char* target, const std::string& name, const std::string& linkTarget,
                         const Attributes& attributes, MadeDirectories& made);

// Gives the directories this run made their recorded modes and times, the
// deepest first, each only while it is still the one made. Runs last: what
// is created in a directory changes its time.
void restoreDirectories(Session& session, const char* target, const std::vector<Metadata::Directory>& directories,
                        const MadeDirectories& made);

// Decodes one entry into sink (null: nowhere) and returns the hash of its
// content. The answers of the sink's write land in answers, and one other
// than Continue ends the run within a block (Cancelled, or IoError naming
// answers->name).
uint64_t decodeEntryInto(Session& session, int size, const Sink* sink, CallbackState* answers = nullptr);

}  // namespace korvex

namespace korvex {

// A file put together from pieces decoded apart (a cut entry of a parallel
// archive), each at its offset: written anew under a temporary name, or
// compared with the file that is there, or skipped with a reason.
struct AssembledFile {
  enum class Mode { Skip, Write, Compare };
  Mode mode = Mode::Skip;
  std::string path;    // target and stored name, as messages show it
  std::string reason;  // why it is skipped
  long long size = 0;
  std::string leaf;         // the name in its directory
  TemporaryName temporary;  // Write: the file being put together
  UniqueFd fd;              // the temporary file, or the one compared
};

// Decides where the pieces of the entry stored as name go, as extractEntry
// would: the same checks of the name and of what is in the way.
void prepareAssembledFile(Session& session, const char* target, const char* name, long long size, AssembledFile& file,
                          MadeDirectories* made);
// Takes count bytes of a piece at offset; may run on several threads at
// once for different pieces. difference receives the first position that
// differs from the file compared, error the errno of a failed write.
void takeAssembledBytes(AssembledFile& file, long long offset, const char* bytes, size_t count, long long& difference,
                        int& error);
// Ends the entry once every piece has been decoded: whole says they all
// decoded and matched their checksums; expected is the whole file's.
EntryOutcome finishAssembledFile(Session& session, AssembledFile& file, bool whole, long long difference, int error,
                                 uint64_t expected, const Attributes* attributes);

}  // namespace korvex
