// What an archive being made stores: the inputs walked into the file and path lists, their
// directories and links as metadata, and one thing for each stored name.
#pragma once
#include <map>
#include <string>

#include "library/dyn_string.h"

namespace korvex {

struct Session;
struct Metadata;
class Selection;

// Turns one command-line input into its normalised path ('/' separators, no
// trailing '/') and returns how many leading characters of every path found
// under it are left out of the stored names.
int normaliseInput(const char* argument, DynString& path);

// A file as the file system knows it, to recognise it under another name.
struct FileIdentity {
  bool known = false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
};

// The names an archive being made holds so far, by the name as extraction
// resolves it ("./a//b" is "a/b"), and what holds each: one name never
// stands for two different things.
struct StoredNames {
  enum class Kind { File, Directory, Link };
  struct Holder {
    Kind kind;
    FileIdentity identity;
    std::string path;  // as the input named it
  };
  std::map<std::string, Holder> taken;
};

// Adds one FileList line ("size\tstored name\n") and one PathList line
// ("path\n") per file at or below path; returns the number of files added.
// A file that cannot be archived is reported with the reason and counted
// as a problem of the run, except a missing path when missingIsQuiet. The
// file that is the archive is left out with a note. With metadata, every
// listed file's attributes are added to it, and so are the directories
// (those with nothing kept in them too, but not a named directory that is
// empty) and the symbolic links met inside a directory, kept as links and
// never followed. Without it, such links are followed only to files.
// With names, shared by the inputs of one archive: a directory whose name
// is taken by a directory is merged into it (one record), and anything else
// whose name is taken is left out with a note naming both, unless it is
// the same file (or link) named again, which is listed again. With
// selection, what it does not select is left out without a note, and an
// excluded directory is not entered.
int scanPath(Session& session, DynString& fileList, DynString& pathList, const char* path, int prefixLength,
             const FileIdentity& archive = FileIdentity(), bool missingIsQuiet = false, Metadata* metadata = nullptr,
             StoredNames* names = nullptr, Selection* selection = nullptr);

// Adds the one file path; returns 1 when it was added, 0 otherwise.
int addFileEntry(DynString& fileList, DynString& pathList, const char* path, int prefixLength);

}  // namespace korvex
