// The library's operations: each runs one session from start to end and
// turns every way a run can end into a Result.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/errors.h"
#include "driver/container.h"
#include "driver/dyn_string.h"
#include "driver/enumerate.h"
#include "driver/extract.h"
#include "driver/platform.h"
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
};

struct OpenedArchive {
  ArchiveFile archive;
  DynString fileList;
  explicit OpenedArchive(Session& session) : fileList(&session.state.memory) {}
};

// Opens name, checks its header, starts decoding and reads the file list.
// False (with result set) when it is not an archive at all.
bool openArchive(Session& session, const char* name, OpenedArchive& opened, Result& result) {
  if (!opened.archive.open(name, "rb")) systemFailure(name);
  FILE* archive = opened.archive.file;
  long archiveLength = streamLength(archive);
  int level = 5;
  if (!readHeader(archive, level)) {
    say(session.observer, "%s: not a %s file\n", name, "korvex");
    result.status = Status::NotAnArchive;
    return false;
  }
  // The models' tables are made while the file list is decoded, before the
  // sizes are known; the archive's length stands in for them.
  session.state.memory.useHugePages = archiveLength >= 256;
  session.startCoding(level, Decompress, archive);
  opened.fileList.assign("");
  if (!decodeFileList(session, opened.fileList, archiveLength - 8)) {
    say(session.observer, "%s: header corrupted\n", name);
    result.status = Status::NotAnArchive;
    return false;
  }
  return true;
}

// A cut stream can decode to the end with wrong last bits and no error on
// the way; the coder's end state tells.
void checkEnd(Session& session) {
  if (!session.coder->endsCleanly()) archiveDamaged();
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
      result.reason = error.name + ": " + std::strerror(error.error);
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
  return runSession(options, [&](Session& session, Result&) {
    const Observer& observer = session.observer;
    const char* name = archiveName.c_str();
    if (options.level < 0 || options.level > 8) fatalError("Valid levels are 0 through 8");
    MemoryAccount* account = &session.state.memory;
    DynString fileList("", account);
    DynString pathList("", account);
    int added = 0;
    const int count = static_cast<int>(sources.size());
    for (int i = 0; i < count; ++i) {
      DynString path;
      int prefixLength = normaliseInput(sources[i].c_str(), path);
      int found = scanPath(session, fileList, pathList, path.c_str(), prefixLength);
      // In "-N archive input..." the archive's own name need not exist.
      if (found == 0 && !(i == 0 && count > 1 && options.firstSourceNamesArchive))
        sayProblem(observer, "%s: not found, skipping...\n", path.c_str());
      added += found;
    }
    if (added == 0) fatalError("Nothing to compress\n");

    ArchiveFile output;
    if (!output.open(name, "wb+")) systemFailure(name);
    FILE* archive = output.file;
    const int level = options.level;
    writeHeader(archive, level);
    say(observer, "Creating archive %s with %d file(s)...\n", name, added);
    session.state.memory.useHugePages = listedBytes(fileList) >= 1024;
    session.startCoding(level, Compress, archive);
    encodeFileList(session, fileList);
    checkArchiveWrites(archive, name);
    std::vector<FileEntry> entries = parseFileList(fileList, &pathList);
    long total = 0;
    for (const FileEntry& entry : entries) total += entry.size;
    int n = static_cast<int>(entries.size());
    long long before = 0;
    for (int i = 0; i < n; ++i) {
      announceEntry(observer, entries[i].name, before, total);
      before += entries[i].size;
      say(observer, "\n%d/%d  Filename: %s (%ld bytes)\n", i + 1, n, entries[i].name,
          static_cast<long>(entries[i].size));
      compressFile(session, entries[i].name, entries[i].size);
      checkArchiveWrites(archive, name);
    }
    session.coder->flush();
    if (fflush(archive) != 0) systemFailure(name);
    checkArchiveWrites(archive, name);
    say(observer, "\nTotal %ld bytes compressed to %ld bytes.\n", total, ftell(archive));
    output.file = nullptr;
    int error = closeWrittenFile(archive);
    if (error != 0) systemFailure(name, error);
  });
}

Result listArchive(const std::string& archiveName, std::vector<Entry>& entries, std::string* fileListText,
                   const Options& options) {
  entries.clear();
  return runSession(options, [&](Session& session, Result& result) {
    OpenedArchive opened(session);
    if (!openArchive(session, archiveName.c_str(), opened, result)) return;
    if (fileListText) fileListText->assign(opened.fileList.c_str());
    for (const FileEntry& entry : parseFileList(opened.fileList, nullptr))
      entries.push_back(Entry{entry.name, entry.size});
  });
}

Result extractArchive(const std::string& archiveName, const std::string& directory, const Options& options) {
  return runSession(options, [&](Session& session, Result& result) {
    OpenedArchive opened(session);
    const char* name = archiveName.c_str();
    if (!openArchive(session, name, opened, result)) return;
    std::vector<FileEntry> entries = parseFileList(opened.fileList, nullptr);
    DynString target;
    targetDirectory(name, directory.empty() ? nullptr : directory.c_str(), target);
    Result::EntryCounts& counts = result.counts;
    counts.files = static_cast<int>(entries.size());
    const long long total = entryBytes(entries);
    long long before = 0;
    int* last = nullptr;  // the count the last entry went to
    for (const FileEntry& entry : entries) {
      announceEntry(session.observer, entry.name, before, total);
      before += entry.size;
      last = nullptr;
      switch (extractEntry(session, target.c_str(), entry.name, entry.size)) {
        case EntryOutcome::Extracted: last = &counts.extracted; break;
        case EntryOutcome::Identical: last = &counts.identical; break;
        case EntryOutcome::Differ: last = &counts.differ; break;
        case EntryOutcome::Skipped: break;
      }
      if (last) ++*last;
      if (last != &counts.extracted && last != &counts.identical) session.noteProblem();
    }
    // A stream that does not end cleanly leaves the last entry in doubt.
    try {
      checkEnd(session);
    } catch (ArchiveDamage&) {
      if (last) --*last;
      throw;
    }
  });
}

namespace {

// Decodes one entry to nothing; the last one is sound only when the coded
// stream ends cleanly after it. Damage throws.
Verdict testEntry(Session& session, const FileEntry& entry, bool last) {
  decodeBlocks(session, nullptr, entry.size, Discard, 0, 0, 0);
  if (last) checkEnd(session);
  return Verdict::Ok;
}

}  // namespace

Result testArchive(const std::string& archiveName, std::vector<TestedEntry>& tested, const Options& options) {
  tested.clear();
  return runSession(options, [&](Session& session, Result& result) {
    OpenedArchive opened(session);
    const Observer& observer = session.observer;
    if (!openArchive(session, archiveName.c_str(), opened, result)) return;
    std::vector<FileEntry> entries = parseFileList(opened.fileList, nullptr);
    for (const FileEntry& entry : entries) tested.push_back(TestedEntry{entry.name, entry.size, Verdict::NotReached});
    const long long total = entryBytes(entries);
    long long before = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      const FileEntry& entry = entries[i];
      announceEntry(observer, entry.name, before, total);
      before += entry.size;
      say(observer, "Testing %s %ld -> ", entry.name, static_cast<long>(entry.size));
      try {
        tested[i].verdict = testEntry(session, entry, i + 1 == entries.size());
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
  });
}

namespace {

ssize_t writeToSink(void* cookie, const char* bytes, size_t count) {
  const Sink& sink = *static_cast<const Sink*>(cookie);
  if (sink.write) sink.write(sink.context, bytes, count);
  return static_cast<ssize_t>(count);
}

}  // namespace

Result extractEntry(const std::string& archiveName, const std::string& wanted, const Sink& sink,
                    const Options& options) {
  return runSession(options, [&](Session& session, Result& result) {
    OpenedArchive opened(session);
    if (!openArchive(session, archiveName.c_str(), opened, result)) return;
    bool found = false;
    for (const FileEntry& entry : parseFileList(opened.fileList, nullptr)) {
      // Every entry is decoded in full whatever happens to its bytes: all
      // share one coded stream.
      if (!found && wanted == entry.name) {
        found = true;
        cookie_io_functions_t functions{nullptr, writeToSink, nullptr, nullptr};
        FILE* out = fopencookie(const_cast<Sink*>(&sink), "w", functions);
        if (!out) systemFailure("fopencookie");
        try {
          decodeBlocks(session, out, entry.size, Write, 0, 0, 0);
        } catch (...) {
          fclose(out);
          throw;
        }
        fclose(out);
      } else {
        decodeBlocks(session, nullptr, entry.size, Discard, 0, 0, 0);
      }
    }
    checkEnd(session);
    if (!found) {
      result.status = Status::Failed;
      result.reason = wanted + ": not in the archive";
    }
  });
}

const char* version() { return "korvex 0.9.0"; }

}  // namespace korvex
