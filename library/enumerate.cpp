// The walk of the inputs: files listed with their sizes and stored names, directories and links
// recorded, and what cannot be archived, or whose name is taken, left out with the reason.
#include "library/enumerate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/unique_file.h"
#include "library/platform.h"
#include "library/selection.h"
#include "library/trailer.h"
#include "segment/session.h"

namespace korvex {

// Only '/' separates: a backslash or a colon is a byte of a Linux name.
int normaliseInput(const char* argument, DynString& path) {
  path.assign(argument);
  char* p = path.data();
  int n = path.length();
  while (n > 0 && p[n - 1] == '/') p[--n] = '\0';
  path.resize(n + 1);
  const char* slash = std::strrchr(p, '/');
  return slash ? static_cast<int>(slash - p) + 1 : 0;
}

namespace {

enum class EntryStatus { Added, CannotOpen, NotRegular, TooLarge, BadName, IsTheArchive, NameTaken };

FileIdentity identityOf(const struct stat& info) {
  FileIdentity identity;
  identity.known = true;
  identity.device = static_cast<unsigned long long>(info.st_dev);
  identity.inode = static_cast<unsigned long long>(info.st_ino);
  return identity;
}

// A stored name as extraction resolves it: empty and "." components left
// out. Empty for the target directory itself.
std::string resolvedName(const char* name) {
  std::string key;
  for (const char* part = name; *part;) {
    const char* end = std::strchr(part, '/');
    size_t length = end ? static_cast<size_t>(end - part) : std::strlen(part);
    if (length > 0 && !(length == 1 && part[0] == '.')) {
      if (!key.empty()) key += '/';
      key.append(part, length);
    }
    part += length + (end ? 1 : 0);
  }
  return key;
}

enum class Claim {
  New,    // the name was free and is now the item's
  Again,  // the same file or link named again, or a directory of that name
  Taken,  // held by something else: holder says what
};

// Takes the stored name for the item at path, unless it is taken.
Claim claimName(StoredNames* names, const char* stored, StoredNames::Kind kind, const struct stat& info,
                const char* path, std::string& holder) {
  if (!names) return Claim::New;
  const std::string key = resolvedName(stored);
  if (key.empty()) return Claim::New;
  const FileIdentity identity = identityOf(info);
  auto found = names->taken.find(key);
  if (found == names->taken.end()) {
    names->taken.emplace(key, StoredNames::Holder{kind, identity, path});
    return Claim::New;
  }
  const StoredNames::Holder& h = found->second;
  if (h.kind == kind && (kind == StoredNames::Kind::Directory ||
                         (h.identity.device == identity.device && h.identity.inode == identity.inode)))
    return Claim::Again;
  holder = h.path;
  return Claim::Taken;
}

std::string takenReason(const char* stored, const std::string& holder) {
  return "the archive already holds " + shown(stored) + ", from " + shown(holder.c_str());
}

Attributes attributesOf(const struct stat& info) {
  Attributes a;
  a.mode = static_cast<uint32_t>(info.st_mode & 07777);
  a.seconds = static_cast<int64_t>(info.st_mtim.tv_sec);
  a.nanoseconds = static_cast<uint32_t>(info.st_mtim.tv_nsec);
  return a;
}

const char* storedName(const char* path, int prefixLength) {
  int pathLength = static_cast<int>(std::strlen(path));
  return path + (prefixLength < pathLength ? prefixLength : pathLength);
}

// The text of a symbolic link; false with errno set.
bool readLink(const char* path, off_t sizeHint, std::string& target) {
  size_t size = sizeHint > 0 ? static_cast<size_t>(sizeHint) + 1 : 256;
  for (;;) {
    std::vector<char> buffer(size);
    ssize_t n = readlink(path, buffer.data(), size);
    if (n < 0) return false;
    if (static_cast<size_t>(n) < size) {
      target.assign(buffer.data(), static_cast<size_t>(n));
      return true;
    }
    size *= 2;  // it grew since it was looked at
  }
}

EntryStatus tryFileEntry(DynString& fileList, DynString& pathList, const char* path, int prefixLength,
                         const FileIdentity& archive, int& error, Metadata* metadata, StoredNames* names,
                         std::string& holder) {
  // A line break in a name would split its FileList line and make the
  // archive unreadable.
  if (std::strchr(path, '\n')) return EntryStatus::BadName;
  // Without O_NONBLOCK opening a FIFO would wait for a writer.
  UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  if (!fd || fstat(fd.get(), &info) != 0) {
    error = errno;
    return EntryStatus::CannotOpen;
  }
  fd.reset();
  if (!S_ISREG(info.st_mode)) return EntryStatus::NotRegular;
  if (archive.known && static_cast<unsigned long long>(info.st_dev) == archive.device &&
      static_cast<unsigned long long>(info.st_ino) == archive.inode)
    return EntryStatus::IsTheArchive;
  // Sizes are signed 32-bit in the archive.
  if (info.st_size < 0 || info.st_size > INT_MAX) return EntryStatus::TooLarge;
  if (claimName(names, storedName(path, prefixLength), StoredNames::Kind::File, info, path, holder) == Claim::Taken)
    return EntryStatus::NameTaken;
  char number[32];
  snprintf(number, sizeof number, "%ld\t", static_cast<long>(info.st_size));
  fileList.append(number);
  fileList.append(storedName(path, prefixLength));
  fileList.append("\n");
  pathList.append(path);
  pathList.append("\n");
  if (metadata) metadata->entries.push_back(attributesOf(info));
  return EntryStatus::Added;
}

struct Scan {
  Session& session;
  DynString& fileList;
  DynString& pathList;
  int prefixLength;
  const FileIdentity& archive;
  bool missingIsQuiet;
  Metadata* metadata;        // null: links are followed to files, directories not kept
  StoredNames* storedNames;  // null: names are not checked
  Selection* selection;      // null: everything
  int files = 0;

  void problem(const char* path, const char* why) {
    note(session.observer, NoteKind::Skipped, "%s: %s, skipping...\n", shown(path).c_str(), why);
    session.noteProblem();
  }

  // Returns how many entries were kept: files, links and directories.
  int directory(const char* path, bool top, const struct stat& info) {
    std::vector<std::string> names;
    if (!listDirectory(path, names)) {
      problem(path, "directory cannot be read");
      return 0;
    }
    // Before what is inside, so that a reader meets a directory before its
    // contents. A directory named "." or ".." is the target itself or
    // beyond it.
    const char* name = storedName(path, prefixLength);
    std::string holder;
    const Claim claim = claimName(storedNames, name, StoredNames::Kind::Directory, info, path, holder);
    if (claim == Claim::Taken) {
      problem(path, takenReason(name, holder).c_str());
      return 0;
    }
    // A directory of that name is there already: this one's contents join
    // it, under its record.
    const bool kept = metadata && claim == Claim::New && *name && std::strcmp(name, ".") != 0 &&
                      std::strcmp(name, "..") != 0 && (!selection || selection->included(name));
    if (kept) metadata->directories.push_back(Metadata::Directory{name, attributesOf(info)});
    int added = 0;
    for (const std::string& name : names) {
      if (equalsIgnoreCase(name.c_str(), ".") || equalsIgnoreCase(name.c_str(), "..")) continue;
      DynString child(path);
      child.append("/");
      child.append(name.c_str());
      added += tree(child.c_str(), false);
    }
    if (top && added == 0) {
      // Nothing was kept after it: it is the last one.
      if (kept) metadata->directories.pop_back();
      if (storedNames && claim == Claim::New) storedNames->taken.erase(resolvedName(name));
      note(session.observer, NoteKind::Skipped, "%s: no files in it, skipping...\n", shown(path).c_str());
      return 0;
    }
    return added + (kept ? 1 : 0);
  }

  int link(const char* path, const struct stat& info) {
    std::string target;
    if (!readLink(path, info.st_size, target)) {
      problem(path, std::strerror(errno));
      return 0;
    }
    const char* name = storedName(path, prefixLength);
    std::string holder;
    if (claimName(storedNames, name, StoredNames::Kind::Link, info, path, holder) == Claim::Taken) {
      problem(path, takenReason(name, holder).c_str());
      return 0;
    }
    metadata->links.push_back(Metadata::Link{name, target, attributesOf(info)});
    return 1;
  }

  int tree(const char* path, bool top) {
    struct stat info;
    // A path named by the user is followed wherever it leads; inside a
    // tree a link to a directory is not, or a link to "." would repeat the
    // tree without end.
    if ((top ? stat(path, &info) : lstat(path, &info)) != 0) {
      int error = errno;
      if (!(top && missingIsQuiet && error == ENOENT)) problem(path, std::strerror(error));
      return 0;
    }
    // Left out on purpose: not entered, nothing said.
    const char* stored = storedName(path, prefixLength);
    if (selection && *stored && selection->excluded(stored)) return 0;
    if (S_ISDIR(info.st_mode)) return directory(path, top, info);
    if (selection && *stored && !selection->included(stored)) return 0;
    // Inside a tree a link is kept as a link, whatever it points to.
    if (S_ISLNK(info.st_mode) && metadata) return link(path, info);
    struct stat followed = info;
    if (S_ISLNK(info.st_mode)) {
      if (stat(path, &followed) != 0) {
        problem(path, errno == ENOENT ? "dangling symbolic link" : std::strerror(errno));
        return 0;
      }
      if (S_ISDIR(followed.st_mode)) {
        note(session.observer, NoteKind::Info, "%s: symbolic link to a directory, not followed\n", shown(path).c_str());
        return 0;
      }
    }
    // Before opening it: a socket cannot be opened at all (ENXIO), which
    // would hide the reason.
    if (!S_ISREG(followed.st_mode)) {
      problem(path, "not a regular file");
      return 0;
    }
    int error = 0;
    std::string holder;
    EntryStatus status =
        tryFileEntry(fileList, pathList, path, prefixLength, archive, error, metadata, storedNames, holder);
    switch (status) {
      case EntryStatus::Added: ++files; return 1;
      case EntryStatus::IsTheArchive:
        note(session.observer, NoteKind::Info, "%s: file is the archive, not stored\n", shown(path).c_str());
        return 0;
      case EntryStatus::CannotOpen: problem(path, std::strerror(error)); return 0;
      case EntryStatus::NotRegular: problem(path, "not a regular file"); return 0;
      case EntryStatus::TooLarge: problem(path, "too large: the format holds files below 2 GiB"); return 0;
      case EntryStatus::BadName: problem(path, "has a line break in its name"); return 0;
      case EntryStatus::NameTaken: problem(path, takenReason(storedName(path, prefixLength), holder).c_str()); return 0;
    }
    return 0;
  }
};

}  // namespace

int scanPath(Session& session, DynString& fileList, DynString& pathList, const char* path, int prefixLength,
             const FileIdentity& archive, bool missingIsQuiet, Metadata* metadata, StoredNames* names,
             Selection* selection) {
  Scan scan{session, fileList, pathList, prefixLength, archive, missingIsQuiet, metadata, names, selection};
  scan.tree(path, true);
  return scan.files;
}

int addFileEntry(DynString& fileList, DynString& pathList, const char* path, int prefixLength) {
  int error = 0;
  std::string holder;
  return tryFileEntry(fileList, pathList, path, prefixLength, FileIdentity(), error, nullptr, nullptr, holder) ==
                 EntryStatus::Added
             ? 1
             : 0;
}

}  // namespace korvex
