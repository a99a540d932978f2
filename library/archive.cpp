// The library's operations: each runs one session from start to end and
// turns every way a run can end into a Result.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/observer.h"
#include "library/container.h"
#include "library/dyn_string.h"
#include "library/enumerate.h"
#include "library/extract.h"
#include "library/parallel.h"
#include "library/parallel_format.h"
#include "library/platform.h"
#include "library/trailer.h"
#include "korvex/korvex.h"
#include "segment/session.h"

namespace korvex {

namespace {

constexpr size_t archiveBufferSize = 1 << 20;

// Total of the sizes in a file list of "size<TAB>name" lines.
long long listedBytes(const DynString& list) {
  long long total = 0;
  for (const char* line = list.c_str(); line && *line;) {
    total += std::atoll(line);
    line = std::strchr(line, '\n');
    if (line) ++line;
  }
  return total;
}

long streamLength(FILE* f) {
  if (fseek(f, 0, SEEK_END) != 0) return -1;
  long length = ftell(f);
  rewind(f);
  return length;
}

void checkArchiveWrites(FILE* archive, const char* name) {
  if (ferror(archive)) systemFailure(name);
}

// Closes the archive however the run ends.
struct ArchiveFile {
  FILE* file = nullptr;
  std::unique_ptr<char[]> buffer{new char[archiveBufferSize]};
  ~ArchiveFile() {
    if (file) fclose(file);
  }
  bool open(const char* name, const char* mode) {
    file = fopen(name, mode);
    if (file) setvbuf(file, buffer.get(), _IOFBF, archiveBufferSize);
    return file != nullptr;
  }
  bool open(int fd, const char* mode) {
    file = fdopen(fd, mode);
    if (file) setvbuf(file, buffer.get(), _IOFBF, archiveBufferSize);
    return file != nullptr;
  }
};

// A file written under a temporary name, removed unless it was put in place.
struct TemporaryName {
  std::string name;
  ~TemporaryName() {
    if (!name.empty()) unlink(name.c_str());
  }
};

struct OpenedArchive {
  ArchiveFile archive;
  DynString fileList;
  long length = 0;
  bool hasTrailer = false;
  Trailer trailer;
  explicit OpenedArchive(Session& session) : fileList(&session.state.memory) {}

  // The checksum of entry i, or null when the archive carries none.
  const uint64_t* expected(size_t i) const { return hasTrailer ? &trailer.entryHashes[i] : nullptr; }
  // The time and mode of entry i, or null when the archive records none.
  const Attributes* attributes(size_t i) const {
    return i < trailer.metadata.entries.size() ? &trailer.metadata.entries[i] : nullptr;
  }
};

// Opens name, checks its header and trailer, starts decoding and reads the
// file list. False (with result set) when it is not an archive at all.
bool openArchive(Session& session, const char* name, OpenedArchive& opened, Result& result) {
  if (!opened.archive.open(name, "rb")) systemFailure(name);
  FILE* archive = opened.archive.file;
  long archiveLength = streamLength(archive);
  opened.length = archiveLength;
  TrailerSearch search = find_trailer(archive, archiveLength, opened.trailer);
  rewind(archive);
  int level = 5;
  if (!readHeader(archive, level)) {
    say(session.observer, "%s: not a %s file\n", name, "korvex");
    result.status = Status::NotAnArchive;
    return false;
  }
  if (level < 0 || search == TrailerSearch::Damaged) archiveDamaged();
  opened.hasTrailer = search == TrailerSearch::Found;
  // The models' tables are made while the file list is decoded, before the
  // sizes are known; the archive's length stands in for them.
  session.state.memory.useHugePages = archiveLength >= 256;
  session.startCoding(level, Decompress, archive);
  opened.fileList.assign("");
  long listBound = (opened.hasTrailer ? opened.trailer.start : archiveLength) - 8;
  if (!decodeFileList(session, opened.fileList, listBound)) {
    say(session.observer, "%s: header corrupted\n", name);
    result.status = Status::NotAnArchive;
    return false;
  }
  if (opened.hasTrailer) {
    size_t entries = 0;
    for (const char* c = opened.fileList.c_str(); *c; ++c) entries += *c == '\n';
    if (opened.trailer.entryCount != entries ||
        opened.trailer.listHash != list_hash(level, opened.fileList.data(), opened.fileList.size()))
      archiveDamaged();
  }
  return true;
}

// Everything the archive holds has been decoded: the stream must end where
// the trailer starts, or at the end of the file when there is none, with
// every byte of the stream consumed and none more. A cut stream can decode
// to the end with wrong last bits; the coder's window tells.
void checkEnd(Session& session, const OpenedArchive& opened) {
  ArithmeticCoder& coder = *session.coder;
  FILE* archive = opened.archive.file;
  long end = opened.hasTrailer ? opened.trailer.start : opened.length;
  // Above level 0 the decoder has read three bytes past the stream: those
  // of the trailer, or three past the end of the file.
  int pastEnd = session.state.level > 0 && !opened.hasTrailer ? 3 : 0;
  if (coder.bytesPastEnd() != pastEnd || (session.state.level > 0 && !coder.windowIsFlushed()) ||
      ftell(archive) != end)
    archiveDamaged();
}

// Marks the result of a run whose decoded content failed its checksum.
void checkMismatches(const Session& session, Result& result) {
  if (session.checksumMismatches > 0) result.status = Status::Damaged;
}

// Where the archive is written: a temporary file beside the target, moved
// onto it when the run succeeded. A target that is a device (/dev/null)
// is written as it is; a link to a file is followed, so that the link
// stays.
std::string archiveDestination(const char* name, bool& direct) {
  direct = false;
  struct stat info;
  if (stat(name, &info) == 0 && !S_ISREG(info.st_mode)) {
    direct = true;
    return name;
  }
  if (lstat(name, &info) == 0 && S_ISLNK(info.st_mode)) {
    char* resolved = realpath(name, nullptr);
    if (resolved) {
      std::string path(resolved);
      free(resolved);
      return path;
    }
  }
  return name;
}

// Runs body in a fresh session and maps how it ended onto the result.
template <typename Body>
Result runSession(const Options& options, Body body) {
  Result result;
  std::unique_ptr<Session> session;
  try {
    session = std::make_unique<Session>(options.observer);
    body(*session, result);
  } catch (FatalError& error) {
    if (!error.name.empty()) {
      result.status = Status::IoError;
      result.reason = shown(error.name.c_str()) + ": " + std::strerror(error.error);
    } else if (error.message && std::strcmp(error.message, "Out of memory") == 0) {
      result.status = Status::OutOfMemory;
      result.reason = error.message;
    } else {
        result.status = Status::Failed;
        result.reason = error.message ? error.message : "";
    }
  } catch (ArchiveDamage&) {
    result.status = Status::Damaged;
  } catch (std::bad_alloc&) {
    result.status = Status::OutOfMemory;
    result.reason = "Out of memory";
  }
  Result::EntryCounts& counts = result.counts;
  if (counts.files > 0)
    counts.failed = counts.files - counts.extracted - counts.identical - counts.differ;
  if (session) {
    result.problems = session->problems;
    result.memoryPeak = session->state.memory.peak;
    result.seconds = session->secondsElapsed();
  }
  if (result.status == Status::Ok && result.problems > 0) result.status = Status::Incomplete;
  if (result.status == Status::Ok && result.unverified) result.status = Status::Unverified;
  return result;
}

// Tells the observer an entry starts, where it lies among all entries' bytes.
void announceEntry(const Observer& observer, const char* name, long long before, long long total) {
  observer.emit(Event{EventKind::EntryBegin, name, before, total});
}

long long entryBytes(const std::vector<FileEntry>& entries) {
  long long total = 0;
  for (const FileEntry& entry : entries) total += entry.size;
  return total;
}

}  // namespace

Result createArchive(const std::string& archiveName, const std::vector<std::string>& sources,
                     const Options& options) {
  return runSession(options, [&](Session& session, Result& result) {
    const Observer& observer = session.observer;
    const char* name = archiveName.c_str();
    if (options.level < 0 || options.level > 8) fatalError("Valid levels are 0 through 8");
    const int threads = resolveThreads(options.threads);
    MemoryAccount* account = &session.state.memory;
    DynString fileList("", account);
    DynString pathList("", account);
    bool direct = false;
    const std::string destination = archiveDestination(name, direct);
    // An archive from an earlier run inside a tree being archived is left out.
    FileIdentity self;
    struct stat info;
    if (stat(destination.c_str(), &info) == 0) {
      self.known = true;
      self.device = static_cast<unsigned long long>(info.st_dev);
      self.inode = static_cast<unsigned long long>(info.st_ino);
    }
    Metadata metadata;
    StoredNames names;
    int added = 0;
    const int count = static_cast<int>(sources.size());
    for (int i = 0; i < count; ++i) {
      DynString path;
      int prefixLength = normaliseInput(sources[i].c_str(), path);
      // In "-N archive input..." the archive's own name need not exist.
      bool quiet = i == 0 && count > 1 && options.firstSourceNamesArchive;
      added += scanPath(session, fileList, pathList, path.c_str(), prefixLength, self, quiet, &metadata, &names);
    }
    if (added == 0 && metadata.directories.empty() && metadata.links.empty()) {
      std::string names;
      for (int i = 0; i < count; ++i) {
        // Not the archive's own name, when it only named the archive.
        struct stat seen;
        if (i == 0 && count > 1 && options.firstSourceNamesArchive && stat(sources[0].c_str(), &seen) != 0) continue;
        names += (names.empty() ? "" : ", ") + shown(sources[i].c_str());
      }
      // The message the program has always printed comes first, for
      // scripts that look for it.
      result.status = Status::Failed;
      result.reason = "Nothing to compress in " + names;
      return;
    }
    // One part per thread when the input is large enough to gain; the
    // memory limit then says how many run at once.
    const Plan plan = threads > 1 ? planArchive(fileList, pathList, options.level, threads) : Plan();
    const int parts = plan.parts.empty() ? 1 : static_cast<int>(plan.parts.size());
    const int atOnce = partsAtOnce(session, parts, parts, options.level, options.memoryLimit, result);
    if (atOnce == 0) return;

    ArchiveFile output;
    TemporaryName temporary;
    if (direct) {
      if (!output.open(name, "wb+")) systemFailure(name);
    } else {
      int fd = createFileBeside(destination.c_str(), temporary.name);
      if (fd < 0) systemFailure(name);
      // An archive that is replaced keeps its permissions.
      struct stat earlier;
      if (stat(destination.c_str(), &earlier) == 0) fchmod(fd, earlier.st_mode & 07777);
      if (!output.open(fd, "wb+")) {
        int error = errno;
        close(fd);
        systemFailure(name, error);
      }
    }
    FILE* archive = output.file;
    const int level = options.level;
    if (!plan.parts.empty()) {
      writeParallelArchive(session, archive, name, level, plan, fileList, pathList, metadata, atOnce);
      checkArchiveWrites(archive, name);
    } else {
    writeHeader(archive, level);
    say(observer, "Creating archive %s with %d file(s)...\n", name, added);
    session.state.memory.useHugePages = listedBytes(fileList) >= 1024;
    session.startCoding(level, Compress, archive);
    encodeFileList(session, fileList);
    checkArchiveWrites(archive, name);
    const uint64_t listHash = list_hash(level, fileList.data(), fileList.size());
    std::vector<FileEntry> entries = parseFileList(fileList, &pathList);
    long total = 0;
    for (const FileEntry& entry : entries) total += entry.size;
    int n = static_cast<int>(entries.size());
    std::vector<uint64_t> hashes;
    long long before = 0;
    for (int i = 0; i < n; ++i) {
      announceEntry(observer, entries[i].name, before, total);
      before += entries[i].size;
      say(observer, "\n%d/%d  Filename: %s (%ld bytes)\n", i + 1, n, shown(entries[i].name).c_str(),
          static_cast<long>(entries[i].size));
      hashes.push_back(compressFile(session, entries[i].name, entries[i].size));
      checkArchiveWrites(archive, name);
    }
    session.coder->flush();
    const std::string trailer = trailer_bytes(level, listHash, hashes, &metadata);
    fwrite(trailer.data(), 1, trailer.size(), archive);
    if (fflush(archive) != 0) systemFailure(name);
    checkArchiveWrites(archive, name);
    say(observer, "\nTotal %ld bytes compressed to %ld bytes.\n", total, ftell(archive));
    }
    output.file = nullptr;
    int error = closeWrittenFile(archive);
    if (error != 0) systemFailure(name, error);
    if (!direct) {
      if (rename(temporary.name.c_str(), destination.c_str()) != 0) systemFailure(name);
      temporary.name.clear();
    }
  });
}

Result listArchive(const std::string& archiveName, std::vector<Entry>& entries, std::string* fileListText,
                   const Options& options) {
  entries.clear();
  return runSession(options, [&](Session& session, Result& result) {
    if (isParallelArchive(archiveName.c_str())) return listParallel(session, archiveName.c_str(), entries, fileListText, result);
    OpenedArchive opened(session);
    if (!openArchive(session, archiveName.c_str(), opened, result)) return;
    if (fileListText) fileListText->assign(opened.fileList.c_str());
    const Metadata& metadata = opened.trailer.metadata;
    auto add = [&](const char* name, long long size, EntryKind kind, const Attributes* a) -> Entry& {
      entries.emplace_back();
      Entry& e = entries.back();
      e.name = name;
      e.size = size;
      e.kind = kind;
      if (a) {
        e.hasAttributes = true;
        e.mode = a->mode;
        e.seconds = a->seconds;
        e.nanoseconds = static_cast<int>(a->nanoseconds);
      }
      return e;
    };
    std::vector<FileEntry> files = parseFileList(opened.fileList, nullptr);
    for (size_t i = 0; i < files.size(); ++i) add(files[i].name, files[i].size, EntryKind::File, opened.attributes(i));
    for (const Metadata::Directory& d : metadata.directories)
      add(d.name.c_str(), 0, EntryKind::Directory, &d.attributes);
    for (const Metadata::Link& l : metadata.links)
      add(l.name.c_str(), 0, EntryKind::Link, &l.attributes).target = l.target;
  });
}

Result extractArchive(const std::string& archiveName, const std::string& directory, const Options& options) {
  return runSession(options, [&](Session& session, Result& result) {
    if (isParallelArchive(archiveName.c_str())) return extractParallel(session, archiveName.c_str(), directory, options, result);
    OpenedArchive opened(session);
    const char* name = archiveName.c_str();
    if (!openArchive(session, name, opened, result)) return;
    // Written by a program that adds no trailer, or cut where it began.
    result.unverified = !opened.hasTrailer;
    if (!opened.hasTrailer) say(session.observer, "%s: no checksums in this archive, contents not verified\n", name);
    std::vector<FileEntry> entries = parseFileList(opened.fileList, nullptr);
    DynString target;
    targetDirectory(name, directory.empty() ? nullptr : directory.c_str(), target);
    prepareTarget(session, target.c_str());
    Result::EntryCounts& counts = result.counts;
    const Metadata& metadata = opened.trailer.metadata;
    // Links count as entries; directories are made on the way.
    counts.files = static_cast<int>(entries.size() + metadata.links.size());
    MadeDirectories made;
    // Without checksums only the end of the stream can tell that the files
    // decoded right: they wait for it under their temporary names.
    DeferredFiles deferred(target.c_str());
    DeferredFiles* waiting = opened.hasTrailer ? nullptr : &deferred;
    const long long total = entryBytes(entries);
    long long before = 0;
    int* last = nullptr;  // the count the last entry went to
    auto count = [&](EntryOutcome outcome) {
      last = nullptr;
      switch (outcome) {
        case EntryOutcome::Extracted: last = &counts.extracted; break;
        case EntryOutcome::Identical: last = &counts.identical; break;
        case EntryOutcome::Differ: last = &counts.differ; break;
        case EntryOutcome::Deferred: return;
        case EntryOutcome::Skipped:
        case EntryOutcome::Damaged: break;
      }
      if (last) ++*last;
      if (last != &counts.extracted && last != &counts.identical) session.noteProblem();
    };
    try {
      for (size_t i = 0; i < entries.size(); ++i) {
        const FileEntry& entry = entries[i];
        announceEntry(session.observer, entry.name, before, total);
        before += entry.size;
        count(extractEntry(session, target.c_str(), entry.name, entry.size, opened.expected(i),
                           opened.attributes(i), &made, waiting));
      }
      // Without checksums, a stream that does not end cleanly leaves what
      // was compared last in doubt; with them, every entry counted was
      // verified.
      try {
        checkEnd(session, opened);
      } catch (ArchiveDamage&) {
        if (last && !opened.hasTrailer) --*last;
        throw;
      }
    } catch (...) {
      // However the run fails, no file decoded without a check is put in
      // place (deferred removes them).
      if (deferred.count() > 0)
        sayProblem(session.observer, "The %d decoded file(s) were not put in place.\n", deferred.count());
      throw;
    }
    for (EntryOutcome outcome : deferred.putInPlace(session)) count(outcome);
    // Only once the stream is known whole. Links come after every file, so
    // that no file of this run is written through one.
    for (const Metadata::Directory& d : metadata.directories)
      if (!extractDirectory(session, target.c_str(), d.name, made)) session.noteProblem();
    for (const Metadata::Link& l : metadata.links)
      count(extractLink(session, target.c_str(), l.name, l.target, l.attributes, made));
    restoreDirectories(session, target.c_str(), metadata.directories, made);
    checkMismatches(session, result);
  });
}

namespace {

// Decodes one entry to nothing and checks its content against the trailer;
// the last one is sound only when the coded stream ends cleanly after it.
// Damage that stops the decoding throws.
Verdict testEntry(Session& session, const OpenedArchive& opened, size_t i, const FileEntry& entry, bool last) {
  uint64_t hash = decodeEntryInto(session, entry.size, nullptr);
  if (last) checkEnd(session, opened);
  const uint64_t* expected = opened.expected(i);
  return expected && hash != *expected ? Verdict::Damaged : Verdict::Ok;
}

}  // namespace

Result testArchive(const std::string& archiveName, std::vector<TestedEntry>& tested, const Options& options) {
  tested.clear();
  return runSession(options, [&](Session& session, Result& result) {
    if (isParallelArchive(archiveName.c_str())) return testParallel(session, archiveName.c_str(), tested, options, result);
    OpenedArchive opened(session);
    const Observer& observer = session.observer;
    const char* name = archiveName.c_str();
    if (!openArchive(session, name, opened, result)) return;
    result.unverified = !opened.hasTrailer;
    if (!opened.hasTrailer) say(observer, "%s: no checksums in this archive, contents not verified\n", name);
    std::vector<FileEntry> entries = parseFileList(opened.fileList, nullptr);
    for (const FileEntry& entry : entries) tested.push_back(TestedEntry{entry.name, entry.size, Verdict::NotReached});
    const long long total = entryBytes(entries);
    long long before = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      const FileEntry& entry = entries[i];
      announceEntry(observer, entry.name, before, total);
      before += entry.size;
      say(observer, "Testing %s %ld -> ", shown(entry.name).c_str(), static_cast<long>(entry.size));
      try {
        tested[i].verdict = testEntry(session, opened, i, entry, i + 1 == entries.size());
      } catch (ArchiveDamage&) {
        // Past this point the stream cannot be followed: the rest stays
        // not reached.
        tested[i].verdict = Verdict::Damaged;
        say(observer, "damaged\n");
        throw;
      }
      // An entry can decode and still be found wrong; the stream goes on.
      if (tested[i].verdict == Verdict::Ok) {
        say(observer, "ok\n");
      } else {
        say(observer, "damaged\n");
        result.status = Status::Damaged;
      }
    }
    // Only directories and links: the stream ends after the file list.
    if (entries.empty()) checkEnd(session, opened);
  });
}

Result extractEntry(const std::string& archiveName, const std::string& wanted, const Sink& sink,
                    const Options& options) {
  return runSession(options, [&](Session& session, Result& result) {
    if (isParallelArchive(archiveName.c_str())) return extractEntryParallel(session, archiveName.c_str(), wanted, sink, options, result);
    OpenedArchive opened(session);
    if (!openArchive(session, archiveName.c_str(), opened, result)) return;
    result.unverified = !opened.hasTrailer;
    bool found = false;
    std::vector<FileEntry> entries = parseFileList(opened.fileList, nullptr);
    for (size_t i = 0; i < entries.size(); ++i) {
      // Every entry is decoded in full whatever happens to its bytes: all
      // share one coded stream.
      bool wantedOne = !found && wanted == entries[i].name;
      found = found || wantedOne;
      uint64_t hash = decodeEntryInto(session, entries[i].size, wantedOne ? &sink : nullptr);
      const uint64_t* expected = opened.expected(i);
      if (expected && hash != *expected) {
        sayProblem(session.observer, "%s: checksum mismatch, archive is damaged\n", shown(entries[i].name).c_str());
        ++session.checksumMismatches;
      }
    }
    checkEnd(session, opened);
    checkMismatches(session, result);
    if (!found && result.status != Status::Damaged) {
      result.status = Status::Failed;
      result.reason = wanted + ": not in the archive";
    }
  });
}

const char* version() { return "korvex " KORVEX_VERSION_STRING; }

}  // namespace korvex
