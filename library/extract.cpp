// How an entry reaches the disk: decoded into a temporary file (or compared with the one there)
// and put in place only when whole and verified, never through a link; then directories, links,
// attributes, the deferred files of an archive without checksums, and the pieces of cut entries.
#include "library/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio_ext.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/content_hash.h"
#include "common/errors.h"
#include "common/observer.h"
#include "common/unique_file.h"
#include "korvex/korvex.h"
#include "library/platform.h"
#include "library/streams.h"
#include "segment/segment.h"
#include "segment/session.h"

namespace korvex {

void targetDirectory(const char* archiveName, const char* directory, DynString& target) {
  if (directory) {
    target.assign(directory);
  } else {
    target.assign(archiveName);
    const char* slash = std::strrchr(target.c_str(), '/');
    if (!slash) {
      target.assign(".");
    } else {
      // "/a.korvex" extracts into "/", not into the working directory.
      const int cut = slash == target.c_str() ? 1 : static_cast<int>(slash - target.c_str());
      target.data()[cut] = '\0';
      target.resize(cut + 1);
    }
  }
  const int n = target.length();
  if (n > 0 && target[n - 1] != '/') target.append("/");
}

bool isUnsafeStoredName(const char* name) {
  if (name[0] == '/') return true;
  const char* component = name;
  for (const char* c = name;; ++c) {
    if (*c == '\0' || *c == '/') {
      if (c - component == 2 && component[0] == '.' && component[1] == '.') return true;
      if (*c == '\0') return false;
      component = c + 1;
    }
  }
}

namespace {

constexpr size_t fileBufferSize = 1 << 20;

// Where one entry's bytes go as they are decoded; every byte is hashed on
// the way, whatever happens to it.
struct EntryOutput {
  enum class Kind { ToFile, AgainstFile, ToSink };
  Kind kind = Kind::ToSink;
  int fd = -1;                       // ToFile, and AgainstFile when it may replace the file
  FILE* existing = nullptr;          // AgainstFile
  const Sink* sink = nullptr;        // ToSink; null drops the bytes
  CallbackState* answers = nullptr;  // ToSink: what the sink's write answered
  ContentHash hash;
  bool breakLineOnDamage = true;  // end the "NAME SIZE -> " line when damage stops the decoding
  long long position = 0;
  long long difference = -1;  // first position where existing differs
  int error = 0;              // errno of the first write that failed
  std::vector<char> scratch;
};

// Writes to out.fd, keeping the first error.
void writeAll(EntryOutput& out, const char* bytes, size_t count) {
  for (size_t done = 0; done < count && out.error == 0;) {
    ssize_t n = write(out.fd, bytes + done, count - done);
    if (n >= 0)
      done += static_cast<size_t>(n);
    else if (errno != EINTR)
      out.error = errno;
  }
}

ssize_t writeOutput(void* cookie, const char* bytes, size_t count) {
  EntryOutput& out = *static_cast<EntryOutput*>(cookie);
  out.hash.update(bytes, count);
  switch (out.kind) {
    case EntryOutput::Kind::ToFile: writeAll(out, bytes, count); break;
    case EntryOutput::Kind::AgainstFile:
      // Written too when it is to replace the file if it differs.
      if (out.fd >= 0) writeAll(out, bytes, count);
      if (out.difference < 0) {
        out.scratch.resize(count);
        size_t got = fread(out.scratch.data(), 1, count, out.existing);
        for (size_t i = 0; i < got; ++i)
          if (out.scratch[i] != bytes[i]) {
            out.difference = out.position + static_cast<long long>(i);
            break;
          }
        if (out.difference < 0 && got < count) out.difference = out.position + static_cast<long long>(got);
      }
      break;
    case EntryOutput::Kind::ToSink:
      // Once the sink said stop or failed, the bytes go nowhere: the run
      // ends at its next event.
      if (out.sink && out.sink->write && out.answers->reply == Reply::Continue) {
        errno = 0;
        out.answers->reply = out.sink->write(out.sink->context, bytes, count);
        if (out.answers->reply == Reply::Failed) out.answers->error = errno;
      }
      break;
  }
  out.position += static_cast<long long>(count);
  return static_cast<ssize_t>(count);
}

// Decodes one entry of size bytes into out, keeping the console line tidy
// when the archive turns out to be damaged.
void decodeInto(Session& session, EntryOutput& out, int size) {
  cookie_io_functions_t functions{nullptr, writeOutput, nullptr, nullptr};
  std::unique_ptr<char[]> buffer(new char[fileBufferSize]);
  UniqueFile file(fopencookie(&out, "w", functions));  // after the buffer: closed before it goes
  if (!file) systemFailure("fopencookie");
  // The stream is this session's alone: no lock per byte.
  __fsetlocking(file.get(), FSETLOCKING_BYCALLER);
  setvbuf(file.get(), buffer.get(), _IOFBF, fileBufferSize);
  try {
    (void)decodeBlocks(session, file.get(), size, OutputMode::Write, 0, 0, 0);
  } catch (ArchiveDamage&) {
    file.reset();
    if (out.breakLineOnDamage) entryEnds(session.observer, EntryOutcome::Damaged);
    throw;
  }
}

// True (and reported) when the decoded content is not what was archived.
bool mismatches(Session& session, const EntryOutput& out, const uint64_t* expected, const char* path) {
  if (!expected || out.hash.digest() == *expected) return false;
  note(session.observer, NoteKind::Damage, "%s: checksum mismatch, archive is damaged\n", shown(path).c_str());
  ++session.checksumMismatches;
  return true;
}

// Decodes an entry that is not written and says why.
EntryOutcome skipFile(Session& session, const char* path, int size, const char* reason, const uint64_t* expected,
                      EntryPlace place) {
  entryBegins(session.observer, EntryAction::Skip, path, size, place.before, place.total);
  EntryOutput out;
  decodeInto(session, out, size);
  entryEnds(session.observer, EntryOutcome::LeftOut, 0, reason);
  mismatches(session, out, expected, path);
  return EntryOutcome::LeftOut;
}

// Why a file or directory cannot be created, for errno.
const char* creationFailure(int error) {
  return error == ENOTDIR ? "a file is in the way of a directory" : std::strerror(error);
}

// What stands at name in directory, as a reason not to write there; null
// when nothing does. Never follows a symbolic link.
const char* inTheWay(int directory, const char* name, bool wantDirectory) {
  struct stat info;
  if (fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return nullptr;
  if (S_ISLNK(info.st_mode)) return "a symbolic link is in the way";
  if (S_ISDIR(info.st_mode)) return wantDirectory ? nullptr : "a directory is in the way";
  if (S_ISREG(info.st_mode)) return wantDirectory ? "a file is in the way of a directory" : nullptr;
  return "something that is not a file is in the way";
}

// Creates every directory on the way to the target directory itself, which
// the user named and which may be reached through links. Returns the errno
// of the first one that could not be made, 0 when none failed.
int makeTargetDirectories(Session& session, const std::string& target) {
  std::string prefix;
  int error = 0;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '/' && i > 0) {
      prefix.assign(target, 0, i);
      if (makeDirectory(prefix.c_str()))
        note(session.observer, NoteKind::Created, "Created directory %s\n", shown(prefix.c_str()).c_str());
      else if (errno != EEXIST && error == 0)
        error = errno;  // the first: those below it follow from it
    }
  }
  return error;
}

// Steps from directory into its child part, creating it when missing and
// following no symbolic link. key is the stored name of the directory left,
// and becomes that of the one entered; shownPath ends in '/'.
bool enterDirectory(Session& session, UniqueFd& directory, const std::string& part, const std::string& shownPath,
                    std::string& key, MadeDirectories* made, std::string& why) {
  if (const char* reason = inTheWay(directory.get(), part.c_str(), true)) {
    why = reason;
    return false;
  }
  key = key.empty() ? part : key + "/" + part;
  bool created = mkdirat(directory.get(), part.c_str(), 0777) == 0;
  const int notMade = created || errno == EEXIST ? 0 : errno;
  if (created) {
    std::string createdPath(shownPath, 0, shownPath.size() - 1);
    note(session.observer, NoteKind::Created, "Created directory %s\n", shown(createdPath.c_str()).c_str());
  }
  UniqueFd entered(openat(directory.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!entered) {
    // Replaced by a link or a file since it was looked at; or it is not
    // there because it could not be made, which says why.
    why = errno == ELOOP ? "a symbolic link is in the way"
                         : creationFailure(errno == ENOENT && notMade ? notMade : errno);
    return false;
  }
  directory = std::move(entered);
  struct stat info;
  if (created && made && fstat(directory.get(), &info) == 0)
    made->made[key] = {static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino)};
  return true;
}

// Opens the target directory, creating it when missing.
bool openTarget(Session& session, const char* target, UniqueFd& directory, std::string& why) {
  std::string start = *target ? target : ".";
  directory.reset(open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory && errno == ENOENT) {
    const int notMade = makeTargetDirectories(session, start);
    directory.reset(open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory && errno == ENOENT && notMade) errno = notMade;
  }
  if (!directory) {
    why = creationFailure(errno);
    return false;
  }
  return true;
}

// Opens the directory an entry goes into, from the target directory down
// the stored name's directories, creating the missing ones and following no
// symbolic link on the way. Sets leaf to the last component and key to the
// directory's stored name; on failure returns false with why set.
bool openEntryDirectory(Session& session, const char* target, const char* name, UniqueFd& directory, std::string& leaf,
                        std::string& why, std::string& key, MadeDirectories* made) {
  if (!openTarget(session, target, directory, why)) return false;
  std::string shownPath = target;
  const char* component = name;
  key.clear();
  for (const char* slash; (slash = std::strchr(component, '/')) != nullptr; component = slash + 1) {
    std::string part(component, static_cast<size_t>(slash - component));
    shownPath += part;
    shownPath += '/';
    if (part.empty() || part == ".") continue;
    if (!enterDirectory(session, directory, part, shownPath, key, made, why)) return false;
  }
  leaf = component;
  if (leaf.empty() || leaf == ".") {
    why = "the name is not a file name";
    return false;
  }
  return true;
}

}  // namespace

FileComparison firstDifference(int directory, const char* a, const char* b) {
  UniqueFd da(openat(directory, a, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!da) return FileComparison::unreadable(errno);
  UniqueFd db(openat(directory, b, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!db) return FileComparison::unreadable(errno);
  UniqueFile fa = UniqueFile::adopt(da, "rb");
  if (!fa) return FileComparison::unreadable(errno);
  UniqueFile fb = UniqueFile::adopt(db, "rb");
  if (!fb) return FileComparison::unreadable(errno);
  for (long long i = 0;; ++i) {
    const int ca = getc_unlocked(fa.get());
    if (ca == EOF && ferror(fa.get())) return FileComparison::unreadable(errno);
    const int cb = getc_unlocked(fb.get());
    // A directory opens as a file and fails only here (EISDIR).
    if (cb == EOF && ferror(fb.get())) return FileComparison::unreadable(errno);
    if (ca != cb) return FileComparison::differs(ca == EOF ? -1 : i);
    if (ca == EOF) return FileComparison{};
  }
}

namespace {

// Reports how a file that appeared meanwhile compared with the decoded one.
EntryOutcome reportComparison(const Observer& observer, const FileComparison& comparison) {
  if (comparison.error != 0) {
    entryEnds(observer, EntryOutcome::NotCompared, 0, std::strerror(comparison.error));
    return EntryOutcome::NotCompared;
  }
  if (!comparison.position) {
    entryEnds(observer, EntryOutcome::Identical);
    return EntryOutcome::Identical;
  }
  entryEnds(observer, EntryOutcome::Differs, *comparison.position);
  return EntryOutcome::Differs;
}

int restoreAttributes(int fd, const Attributes& a);
void notRestoredProblem(Session& session, const char* path, int error);

// Puts a whole, verified file in place under leaf; when another run put a
// file there meanwhile, it is compared instead.
EntryOutcome placeOrCompare(Session& session, TemporaryName& temporary, const std::string& leaf, const char* path,
                            int notRestored) {
  const Observer& observer = session.observer;
  if (temporary.placeIfAbsent(leaf.c_str())) {
    entryEnds(observer, EntryOutcome::Done);
    if (notRestored != 0) notRestoredProblem(session, path, notRestored);
    return EntryOutcome::Done;
  }
  if (errno != EEXIST) {
    int failure = errno;
    entryEnds(observer, EntryOutcome::Damaged);
    systemFailure(path, failure);
  }
  return reportComparison(observer, firstDifference(temporary.directory(), temporary.name(), leaf.c_str()));
}

// The entry's file exists: it is compared while the entry decodes, and
// with place.overwrite a file that differs is replaced by the new content,
// written beside it and renamed over it only when whole and verified.
EntryOutcome compareFile(Session& session, int directory, const char* leaf, const char* path, int size,
                         const uint64_t* expected, const Attributes* attributes, EntryPlace place) {
  const Observer& observer = session.observer;
  UniqueFd fd(openat(directory, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  if (fd && (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))) {
    fd.reset();
    return skipFile(session, path, size, "something that is not a file is in the way", expected, place);
  }
  std::unique_ptr<char[]> buffer(new char[fileBufferSize]);
  UniqueFile file = UniqueFile::adopt(fd, "rb");  // after the buffer: closed before it goes
  if (!file) {
    int error = errno;
    fd.reset();
    return skipFile(session, path, size, error == ELOOP ? "a symbolic link is in the way" : std::strerror(error),
                    expected, place);
  }
  setvbuf(file.get(), buffer.get(), _IOFBF, fileBufferSize);
  TemporaryName temporary;
  UniqueFd replacement;
  if (place.overwrite) {
    temporary = TemporaryName(UniqueFd(fcntl(directory, F_DUPFD_CLOEXEC, 0)));
    replacement = temporary.directory() >= 0 ? temporary.createFile() : UniqueFd();
    if (!replacement) return skipFile(session, path, size, creationFailure(errno), expected, place);
  }
  entryBegins(observer, EntryAction::Compare, path, size, place.before, place.total);
  EntryOutput out;
  out.kind = EntryOutput::Kind::AgainstFile;
  out.existing = file.get();
  out.fd = replacement ? replacement.get() : -1;
  decodeInto(session, out, size);
  bool longer = out.difference < 0 && getc_unlocked(file.get()) != EOF;
  file.reset();
  if (expected && out.hash.digest() != *expected) {
    entryEnds(observer, EntryOutcome::Damaged);
    mismatches(session, out, expected, path);
    return EntryOutcome::Damaged;
  }
  const long long at = out.difference >= 0 ? out.difference : -1;
  if (out.difference < 0 && !longer) {
    entryEnds(observer, EntryOutcome::Identical);
    return EntryOutcome::Identical;
  }
  if (!place.overwrite) {
    entryEnds(observer, EntryOutcome::Differs, at);
    return EntryOutcome::Differs;
  }
  // Replaced only with content the archive vouches for.
  int error = out.error;
  if (error == 0 && !expected) {
    entryEnds(observer, EntryOutcome::Differs, at);
    note(observer, NoteKind::Skipped, "%s: not replaced: the archive has no checksums to verify it\n",
         shown(path).c_str());
    return EntryOutcome::Differs;
  }
  int notRestored = error == 0 && attributes ? restoreAttributes(replacement.get(), *attributes) : 0;
  int closed = replacement.close();
  if (error == 0) error = closed;
  if (error == 0 && !temporary.place(leaf)) error = errno;
  if (error != 0) {
    entryEnds(observer, EntryOutcome::Differs, at);
    systemFailure(path, error);
  }
  entryEnds(observer, EntryOutcome::Replaced, at);
  if (notRestored != 0) notRestoredProblem(session, path, notRestored);
  return EntryOutcome::Replaced;
}

// The bits restored: permissions and the sticky bit, never set-user-ID or
// set-group-ID, which would hand the file's owner's rights to whoever runs
// it.
const uint32_t restoredModeBits = 01777;

timespec modificationTime(const Attributes& a) {
  timespec t;
  t.tv_sec = static_cast<time_t>(a.seconds);
  t.tv_nsec = static_cast<long>(a.nanoseconds);
  return t;
}

// Gives the open file or directory its recorded time and mode; 0 or errno.
int restoreAttributes(int fd, const Attributes& a) {
  const timespec times[2] = {{0, UTIME_OMIT}, modificationTime(a)};
  if (futimens(fd, times) != 0) return errno;
  if (fchmod(fd, static_cast<mode_t>(a.mode & restoredModeBits)) != 0) return errno;
  return 0;
}

void notRestoredProblem(Session& session, const char* path, int error) {
  note(session.observer, NoteKind::NotRestored, "%s: time and mode not restored: %s\n", shown(path).c_str(),
       std::strerror(error));
  session.noteProblem();
}

}  // namespace

uint64_t decodeEntryInto(Session& session, int size, const Sink* sink, CallbackState* answers) {
  EntryOutput out;
  out.sink = sink;
  CallbackState unused;
  out.answers = answers ? answers : &unused;
  out.breakLineOnDamage = false;
  {
    ObserverGuard guard(session, *out.answers);
    decodeInto(session, out, size);
  }
  // The last bytes reached the sink as the stream closed.
  out.answers->check();
  return out.hash.digest();
}

EntryOutcome extractEntry(Session& session, const char* target, const char* name, int size, const uint64_t* expected,
                          const Attributes* attributes, MadeDirectories* made, EntryPlace place) {
  const Observer& observer = session.observer;
  std::string pathText = std::string(target) + name;
  const char* path = pathText.c_str();
  if (isUnsafeStoredName(name))
    return skipFile(session, path, size, "the name leaves the target directory", expected, place);
  UniqueFd directory;
  std::string leaf, why, key;
  if (!openEntryDirectory(session, target, name, directory, leaf, why, key, made))
    return skipFile(session, path, size, why.c_str(), expected, place);
  // What is there is compared, never followed.
  struct stat info;
  if (fstatat(directory.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(info.st_mode))
      return compareFile(session, directory.get(), leaf.c_str(), path, size, expected, attributes, place);
    return skipFile(session, path, size, inTheWay(directory.get(), leaf.c_str(), false), expected, place);
  }
  // The file is written under a short name of its own, so the name it is
  // put in place under is checked here, before the entry is decoded.
  if (errno != ENOENT) return skipFile(session, path, size, creationFailure(errno), expected, place);
  TemporaryName temporary(std::move(directory));
  UniqueFd file = temporary.createFile();
  if (!file) return skipFile(session, path, size, creationFailure(errno), expected, place);
  entryBegins(observer, EntryAction::Extract, path, size, place.before, place.total);
  EntryOutput out;
  out.kind = EntryOutput::Kind::ToFile;
  out.fd = file.get();
  decodeInto(session, out, size);
  int error = out.error;
  // After the last write, which would move the time.
  int notRestored = error == 0 && attributes ? restoreAttributes(file.get(), *attributes) : 0;
  int closed = file.close();
  if (error == 0) error = closed;
  if (error != 0) {
    entryEnds(observer, EntryOutcome::Damaged);
    systemFailure(path, error);
  }
  if (expected && out.hash.digest() != *expected) {
    entryEnds(observer, EntryOutcome::Damaged);
    mismatches(session, out, expected, path);
    return EntryOutcome::Damaged;
  }
  if (place.deferred) {
    struct stat here;
    if (fstat(temporary.directory(), &here) != 0) systemFailure(path);
    place.deferred->add(DeferredFiles::File{
        key,
        {static_cast<unsigned long long>(here.st_dev), static_cast<unsigned long long>(here.st_ino)},
        std::move(temporary),
        leaf,
        pathText,
        size,
        notRestored});
    entryEnds(observer, EntryOutcome::Deferred);
    return EntryOutcome::Deferred;
  }
  return placeOrCompare(session, temporary, leaf, path, notRestored);
}

namespace {

// The components of a stored name between its '/' separators, empty ones
// and "." left out.
std::vector<std::string> components(const std::string& name) {
  std::vector<std::string> parts;
  for (size_t from = 0; from <= name.size();) {
    size_t slash = std::min(name.find('/', from), name.size());
    std::string part = name.substr(from, slash - from);
    from = slash + 1;
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

// Opens the directory stored as key below target, which exists, following
// no symbolic link; false when it cannot be reached.
bool reopenDirectory(const std::string& target, const std::string& key, UniqueFd& directory) {
  directory.reset(open(target.empty() ? "." : target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return false;
  for (const std::string& part : components(key)) {
    directory.reset(openat(directory.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) return false;
  }
  return true;
}

bool isTheDirectory(int fd, const std::pair<unsigned long long, unsigned long long>& identity) {
  struct stat info;
  return fstat(fd, &info) == 0 && identity == std::make_pair(static_cast<unsigned long long>(info.st_dev),
                                                             static_cast<unsigned long long>(info.st_ino));
}

// The directory of one deferred file after another; files of one
// directory come together, so it is opened again only when it changes.
struct DeferredDirectory {
  explicit DeferredDirectory(const std::string& t) : target(t) {}
  const std::string& target;
  UniqueFd directory;
  const DeferredFiles::File* last = nullptr;
  bool reached = false;

  // The directory file went to, while it is still the one it went to.
  bool reach(const DeferredFiles::File& file) {
    if (!last || last->directory != file.directory || last->identity != file.identity)
      reached = reopenDirectory(target, file.directory, directory) && isTheDirectory(directory.get(), file.identity);
    last = &file;
    return reached;
  }
};

}  // namespace

void DeferredFiles::add(File file) {
  // Held through a path from the target: one descriptor for them all,
  // however many directories they are in.
  if (!targetDirectory_)
    targetDirectory_ = std::make_shared<const UniqueFd>(
        open(target_.empty() ? "." : target_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (*targetDirectory_) file.temporary.holdThrough(targetDirectory_, file.directory);
  files_.push_back(std::move(file));
}

std::vector<EntryOutcome> DeferredFiles::putInPlace(Session& session) {
  const Observer& observer = session.observer;
  std::vector<EntryOutcome> outcomes;
  DeferredDirectory at(target_);
  // A file that cannot go in place is reported as an entry left out.
  auto leftOut = [&](const File& file, const char* reason) {
    entryBegins(observer, EntryAction::Skip, file.path, file.size);
    entryEnds(observer, EntryOutcome::LeftOut, 0, reason);
    outcomes.push_back(EntryOutcome::LeftOut);
  };
  for (File& file : files_) {
    const char* path = file.path.c_str();
    if (!at.reach(file)) {
      leftOut(file, "its directory was moved or replaced");
      continue;
    }
    const int directory = at.directory.get();
    if (file.temporary.placeIfAbsentIn(directory, file.leaf.c_str())) {
      if (file.notRestored != 0) notRestoredProblem(session, path, file.notRestored);
      outcomes.push_back(EntryOutcome::Done);
      continue;
    }
    const int error = errno;
    if (error != EEXIST) systemFailure(path, error);
    // Something was put there since the file was decoded: a later entry's
    // directory, or a file that is compared instead.
    if (const char* reason = inTheWay(directory, file.leaf.c_str(), false)) {
      leftOut(file, reason);
      continue;
    }
    const FileComparison comparison = firstDifference(directory, file.temporary.name(), file.leaf.c_str());
    entryBegins(observer, EntryAction::Compare, file.path, file.size);
    outcomes.push_back(reportComparison(observer, comparison));
  }
  return outcomes;
}

void prepareTarget(Session& session, const char* target) {
  UniqueFd directory;
  std::string why;
  std::string path = *target ? target : ".";
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!openTarget(session, target, directory, why)) systemFailure(path.c_str());
  // Known before decoding: each entry would fail the same way.
  if (faccessat(directory.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) systemFailure(path.c_str());
}

bool extractDirectory(Session& session, const char* target, const std::string& name, MadeDirectories& made) {
  const std::string path = target + name;
  UniqueFd directory;
  std::string why = isUnsafeStoredName(name.c_str()) ? "the name leaves the target directory" : "";
  if (why.empty() && openTarget(session, target, directory, why)) {
    std::string shownPath = target, key;
    for (const std::string& part : components(name)) {
      shownPath += part + '/';
      if (!enterDirectory(session, directory, part, shownPath, key, &made, why)) break;
    }
    if (why.empty()) return true;
  }
  entryBegins(session.observer, EntryAction::SkipDirectory, path, 0);
  entryEnds(session.observer, EntryOutcome::LeftOut, 0, why.c_str());
  return false;
}

namespace {

// The text of the link at name in directory; false when it is not a link.
bool linkText(int directory, const char* name, std::string& text) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = readlinkat(directory, name, buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buffer.size()) {
      text.assign(buffer.data(), static_cast<size_t>(n));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Reports a link entry, begun and ended at once.
EntryOutcome linkEntry(const Observer& observer, EntryAction action, const std::string& path,
                       const std::string& linkTarget, EntryOutcome outcome, const char* detail = "") {
  entryBegins(observer, action, path, 0, 0, 0, linkTarget.c_str());
  entryEnds(observer, outcome, 0, detail);
  return outcome;
}

// A link found where a recorded one goes: the same text or not.
EntryOutcome compareLink(Session& session, int directory, const char* leaf, const std::string& path,
                         const std::string& linkTarget) {
  std::string text;
  if (!linkText(directory, leaf, text)) {
    const char* reason = inTheWay(directory, leaf, false);
    return linkEntry(session.observer, EntryAction::SkipLink, path, linkTarget, EntryOutcome::LeftOut,
                     reason ? reason : "a file is in the way");
  }
  if (text == linkTarget)
    return linkEntry(session.observer, EntryAction::CompareLink, path, linkTarget, EntryOutcome::Identical);
  return linkEntry(session.observer, EntryAction::CompareLink, path, linkTarget, EntryOutcome::Differs, text.c_str());
}

}  // namespace

EntryOutcome extractLink(Session& session, const char* target, const std::string& name, const std::string& linkTarget,
                         const Attributes& attributes, MadeDirectories& made) {
  const std::string path = target + name;
  auto skip = [&](const char* reason) {
    return linkEntry(session.observer, EntryAction::SkipLink, path, linkTarget, EntryOutcome::LeftOut, reason);
  };
  if (isUnsafeStoredName(name.c_str())) return skip("the name leaves the target directory");
  UniqueFd directory;
  std::string leaf, why, key;
  if (!openEntryDirectory(session, target, name.c_str(), directory, leaf, why, key, &made)) return skip(why.c_str());
  struct stat info;
  if (fstatat(directory.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
    return compareLink(session, directory.get(), leaf.c_str(), path, linkTarget);
  if (errno != ENOENT) return skip(creationFailure(errno));
  TemporaryName temporary(std::move(directory));
  if (!temporary.createLink(linkTarget.c_str())) return skip(creationFailure(errno));
  // The link's own time; a link has no mode of its own to set.
  const timespec times[2] = {{0, UTIME_OMIT}, modificationTime(attributes)};
  int notRestored = utimensat(temporary.directory(), temporary.name(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  if (temporary.placeIfAbsent(leaf.c_str())) {
    linkEntry(session.observer, EntryAction::Link, path, linkTarget, EntryOutcome::Done);
    if (notRestored != 0) notRestoredProblem(session, path.c_str(), notRestored);
    return EntryOutcome::Done;
  }
  int error = errno;
  temporary.remove();
  // Another run put something there meanwhile: it is compared instead.
  if (error == EEXIST) return compareLink(session, temporary.directory(), leaf.c_str(), path, linkTarget);
  return skip(std::strerror(error));
}

void restoreDirectories(Session& session, const char* target, const std::vector<Metadata::Directory>& directories,
                        const MadeDirectories& made) {
  // By stored name as the walk builds it; a child sorts after its parent.
  std::map<std::string, const Attributes*> wanted;
  for (const Metadata::Directory& d : directories) {
    std::string key;
    for (const std::string& part : components(d.name)) key += (key.empty() ? "" : "/") + part;
    if (made.made.count(key)) wanted[key] = &d.attributes;
  }
  for (auto it = wanted.rbegin(); it != wanted.rend(); ++it) {
    UniqueFd directory;
    // Gone or replaced since it was made: no longer this run's to change.
    if (!reopenDirectory(target, it->first, directory) || !isTheDirectory(directory.get(), made.made.at(it->first)))
      continue;
    int error = restoreAttributes(directory.get(), *it->second);
    if (error != 0) notRestoredProblem(session, (target + it->first).c_str(), error);
  }
}

}  // namespace korvex

namespace korvex {

void prepareAssembledFile(Session& session, const char* target, const char* name, long long size, AssembledFile& file,
                          MadeDirectories* made) {
  file.path = std::string(target) + name;
  file.size = size;
  if (isUnsafeStoredName(name)) {
    file.reason = "the name leaves the target directory";
    return;
  }
  UniqueFd directory;
  std::string key;
  if (!openEntryDirectory(session, target, name, directory, file.leaf, file.reason, key, made)) return;
  struct stat info;
  if (fstatat(directory.get(), file.leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(info.st_mode)) {
      file.reason = inTheWay(directory.get(), file.leaf.c_str(), false);
      return;
    }
    UniqueFd fd(openat(directory.get(), file.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      file.reason = errno == ELOOP ? "a symbolic link is in the way" : std::strerror(errno);
      return;
    }
    file.fd = std::move(fd);
    file.mode = AssembledFile::Mode::Compare;
    return;
  }
  if (errno != ENOENT) {
    file.reason = creationFailure(errno);
    return;
  }
  file.temporary = TemporaryName(std::move(directory));
  file.fd = file.temporary.createFile();
  if (!file.fd) {
    file.reason = creationFailure(errno);
    return;
  }
  file.mode = AssembledFile::Mode::Write;
}

void takeAssembledBytes(AssembledFile& file, long long offset, const char* bytes, size_t count, long long& difference,
                        int& error) {
  if (file.mode == AssembledFile::Mode::Write) {
    for (size_t done = 0; done < count && error == 0;) {
      ssize_t n = pwrite(file.fd.get(), bytes + done, count - done, static_cast<off_t>(offset + done));
      if (n >= 0)
        done += static_cast<size_t>(n);
      else if (errno != EINTR)
        error = errno;
    }
  } else if (file.mode == AssembledFile::Mode::Compare && difference < 0) {
    std::vector<char> there(count);
    ssize_t got = pread(file.fd.get(), there.data(), count, static_cast<off_t>(offset));
    size_t same = 0;
    while (same < count && got > 0 && same < static_cast<size_t>(got) && there[same] == bytes[same]) ++same;
    if (same < count) difference = offset + static_cast<long long>(same);
  }
}

namespace {

// XXH3-64 of the first size bytes of fd.
uint64_t hashOfFile(int fd, long long size) {
  ContentHash hash;
  std::vector<char> chunk(fileBufferSize);
  for (long long at = 0; at < size;) {
    size_t want = static_cast<size_t>(std::min<long long>(size - at, static_cast<long long>(chunk.size())));
    ssize_t got = pread(fd, chunk.data(), want, static_cast<off_t>(at));
    if (got <= 0) break;
    hash.update(chunk.data(), static_cast<size_t>(got));
    at += got;
  }
  return hash.digest();
}

}  // namespace

EntryOutcome finishAssembledFile(Session& session, AssembledFile& file, bool whole, long long difference, int error,
                                 uint64_t expected, const Attributes* attributes) {
  const Observer& observer = session.observer;
  const char* path = file.path.c_str();
  switch (file.mode) {
    case AssembledFile::Mode::Skip:
      entryBegins(observer, EntryAction::Skip, path, file.size);
      entryEnds(observer, whole ? EntryOutcome::LeftOut : EntryOutcome::Damaged, 0, file.reason.c_str());
      return whole ? EntryOutcome::LeftOut : EntryOutcome::Damaged;
    case AssembledFile::Mode::Compare: {
      if (!whole) return EntryOutcome::Damaged;
      entryBegins(observer, EntryAction::Compare, path, file.size);
      struct stat info;
      if (difference >= 0 || (fstat(file.fd.get(), &info) == 0 && info.st_size > file.size)) {
        entryEnds(observer, EntryOutcome::Differs, difference >= 0 ? difference : -1);
        return EntryOutcome::Differs;
      }
      entryEnds(observer, EntryOutcome::Identical);
      return EntryOutcome::Identical;
    }
    case AssembledFile::Mode::Write: break;
  }
  if (!whole) return EntryOutcome::Damaged;
  entryBegins(observer, EntryAction::Extract, path, file.size);
  if (error != 0) {
    entryEnds(observer, EntryOutcome::Damaged);
    systemFailure(path, error);
  }
  if (hashOfFile(file.fd.get(), file.size) != expected) {
    entryEnds(observer, EntryOutcome::Damaged);
    note(observer, NoteKind::Damage, "%s: checksum mismatch, archive is damaged\n", shown(path).c_str());
    ++session.checksumMismatches;
    return EntryOutcome::Damaged;
  }
  int notRestored = attributes ? restoreAttributes(file.fd.get(), *attributes) : 0;
  int closed = file.fd.close();
  if (closed != 0) {
    entryEnds(observer, EntryOutcome::Damaged);
    systemFailure(path, closed);
  }
  return placeOrCompare(session, file.temporary, file.leaf, path, notRestored);
}

}  // namespace korvex
