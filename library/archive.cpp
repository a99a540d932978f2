// The library's operations: each runs one session from start to end and
// turns every way a run can end into a Result.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/observer.h"
#include "common/stream_format.h"
#include "common/unique_file.h"
#include "korvex/korvex.h"
#include "library/container.h"
#include "library/dyn_string.h"
#include "library/enumerate.h"
#include "library/extract.h"
#include "library/parallel.h"
#include "library/parallel_format.h"
#include "library/platform.h"
#include "library/selection.h"
#include "library/streams.h"
#include "library/trailer.h"
#include "segment/session.h"

namespace korvex {

namespace {

constexpr size_t archiveBufferSize = 1 << 20;
// A caller's reader is asked for this much at a time: a call that needs
// part of an archive reads little more than that part.
constexpr size_t callbackBufferSize = 1 << 16;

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

// A write callback's answer comes first: it says why the stream failed.
void checkArchiveWrites(FILE* archive, const char* name, const CallbackState* answers = nullptr) {
  if (answers) answers->check();
  if (ferror(archive)) systemFailure(name);
}

// The archive's stream and its buffer, closed however the run ends.
struct ArchiveFile {
  std::unique_ptr<char[]> buffer{new char[archiveBufferSize]};
  UniqueFile file;  // after the buffer: closed before it goes
  bool open(const char* name, const char* mode) {
    file.reset(fopen(name, mode));
    if (file) setvbuf(file.get(), buffer.get(), _IOFBF, archiveBufferSize);
    return bool(file);
  }
  // The stream takes the descriptor over; false (fd keeps it) when it cannot.
  bool open(UniqueFd& fd, const char* mode) {
    file = UniqueFile::adopt(fd, mode);
    if (file) setvbuf(file.get(), buffer.get(), _IOFBF, archiveBufferSize);
    return bool(file);
  }
  bool open(const ArchiveInput& input, int* readError) {
    if (input.kind == ArchiveInput::Kind::Path) return open(input.path.c_str(), "rb");
    file = openArchiveInput(input, readError);
    if (file) setvbuf(file.get(), buffer.get(), _IOFBF, callbackBufferSize);
    return bool(file);
  }
  bool open(const ArchiveOutput& output, CallbackState* answers) {
    file = openArchiveOutput(output, answers);
    if (file) setvbuf(file.get(), buffer.get(), _IOFBF, callbackBufferSize);
    return bool(file);
  }
};

// How a read of a caller's archive failed, for the result: decoding sees
// only the end of the stream.
struct InputFailure {
  explicit InputFailure(const ArchiveInput& input) : label(input.label) {}
  int error = 0;
  std::string label;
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
bool openArchive(Session& session, const ArchiveInput& input, OpenedArchive& opened, Result& result,
                 InputFailure& failure) {
  const char* name = input.label.c_str();
  if (!opened.archive.open(input, &failure.error)) systemFailure(name);
  FILE* archive = opened.archive.file.get();
  long archiveLength = streamLength(archive);
  opened.length = archiveLength;
  TrailerSearch search = findTrailer(archive, archiveLength, opened.trailer);
  rewind(archive);
  int level = 5;
  if (!readHeader(archive, level)) {
    note(session.observer, NoteKind::NotAnArchive, "%s: not a %s file\n", shown(name).c_str(), "korvex");
    result.status = Status::NotAnArchive;
    return false;
  }
  if (level < 0 || search == TrailerSearch::Damaged) archiveDamaged();
  opened.hasTrailer = search == TrailerSearch::Found;
  // The models' tables are made while the file list is decoded, before the
  // sizes are known; the archive's length stands in for them.
  session.state.memory.useHugePages = archiveLength >= 256;
  session.startCoding(level, CoderMode::Decompress, archive);
  opened.fileList.assign("");
  long listBound = (opened.hasTrailer ? opened.trailer.start : archiveLength) - 8;
  if (!decodeFileList(session, opened.fileList, listBound)) {
    note(session.observer, NoteKind::NotAnArchive, "%s: header corrupted\n", shown(name).c_str());
    result.status = Status::NotAnArchive;
    return false;
  }
  if (opened.hasTrailer) {
    size_t entries = 0;
    for (const char* c = opened.fileList.c_str(); *c; ++c) entries += *c == '\n';
    if (opened.trailer.entryCount != entries ||
        opened.trailer.listHash != fileListHash(level, opened.fileList.data(), opened.fileList.size()))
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
  FILE* archive = opened.archive.file.get();
  long end = opened.hasTrailer ? opened.trailer.start : opened.length;
  // Above level 0 the decoder has read three bytes past the stream: those
  // of the trailer, or three past the end of the file.
  int pastEnd = session.state.level > 0 && !opened.hasTrailer ? 3 : 0;
  if (coder.bytesPastEnd() != pastEnd || (session.state.level > 0 && !coder.windowIsFlushed()) || ftell(archive) != end)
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
Result runSession(const Options& options, Body body, const InputFailure* input = nullptr) {
  Result result;
  std::unique_ptr<Session> session;
  try {
    session = std::make_unique<Session>(options.observer);
    body(*session, result);
  } catch (FatalError& error) {
    switch (error.kind) {
      case FatalError::Kind::System:
        result.status = Status::IoError;
        result.reason = shown(error.name.c_str()) + ": " + std::strerror(error.error);
        break;
      case FatalError::Kind::OutOfMemory:
        result.status = Status::OutOfMemory;
        result.reason = error.message;
        break;
      case FatalError::Kind::BadRequest:
      case FatalError::Kind::Failed:
        result.status = Status::Failed;
        result.reason = error.message ? error.message : "";
        break;
    }
  } catch (ArchiveDamage&) {
    result.status = Status::Damaged;
  } catch (Refusal& refusal) {
    result.status = Status::Failed;
    result.reason = refusal.reason;
  } catch (std::bad_alloc&) {
    result.status = Status::OutOfMemory;
    result.reason = "Out of memory";
  } catch (CallerIoError& error) {
    result.status = Status::IoError;
    result.reason = error.reason;
  } catch (RunCancelled&) {
    result.status = Status::Cancelled;
  }
  // A caller's reader that failed looks like the end of the archive to
  // the decoder: the failure is the reason, not damage.
  if (input && input->error != 0 && result.status != Status::Ok && result.status != Status::Cancelled) {
    result.status = Status::IoError;
    result.reason = shown(input->label.c_str()) + ": " + std::strerror(input->error);
  }
  Result::EntryCounts& counts = result.counts;
  if (counts.files > 0) counts.failed = counts.files - counts.extracted - counts.identical - counts.differ;
  if (session) {
    result.problems = session->problems;
    result.memoryPeak = session->state.memory.peak;
    result.seconds = session->secondsElapsed();
  }
  if (result.status == Status::Ok && result.problems > 0) result.status = Status::Incomplete;
  if (result.status == Status::Ok && result.unverified) result.status = Status::Unverified;
  return result;
}

// The bytes of the first count entries.
long long entryBytes(const std::vector<FileEntry>& entries, size_t count) {
  long long total = 0;
  for (size_t i = 0; i < count; ++i) total += entries[i].size;
  return total;
}

// Fails the run, before anything is written, when a pattern chose nothing.
void checkPatterns(const Selection& selection, const char* what) {
  if (const std::string* pattern = selection.unmatched())
    throw Refusal{shown(pattern->c_str()) + ": no " + what + " matches this pattern"};
}

// The entries of an opened archive a run takes: each file by its index,
// then the directories and links; every pattern is tried on every name, so
// that one which matched nothing is known before decoding.
struct Chosen {
  std::vector<bool> files, directories, links;
  size_t end = 0;  // files from here on are not taken: the decoding may stop
};

Chosen choose(const Options& options, const std::vector<FileEntry>& entries, const Metadata& metadata) {
  Selection selection(options.include, options.exclude);
  Chosen chosen;
  for (size_t i = 0; i < entries.size(); ++i) {
    chosen.files.push_back(selection.selects(entries[i].name));
    if (chosen.files.back()) chosen.end = i + 1;
  }
  for (const Metadata::Directory& d : metadata.directories) chosen.directories.push_back(selection.selects(d.name));
  for (const Metadata::Link& l : metadata.links) chosen.links.push_back(selection.selects(l.name));
  checkPatterns(selection, "entry");
  return chosen;
}

int countOf(const std::vector<bool>& taken) {
  int n = 0;
  for (bool t : taken) n += t;
  return n;
}

// What one archive is made of, however its entries were found: the file
// list, beside it the name each entry is shown by, and how to code entry i.
struct ArchivePlan {
  DynString fileList;
  DynString shownList;  // one line per entry
  int added = 0;
  Metadata metadata;
  bool withMetadata = true;
  std::function<uint64_t(int index, const FileEntry& entry)> code;
  std::vector<PartSource> sources;  // each entry's bytes, for a parallel archive
  explicit ArchivePlan(MemoryAccount* account) : fileList("", account), shownList("", account) {}
};

// The single-stream archive of plan: header, coded stream, trailer.
void writeSingleStream(Session& session, FILE* archive, const char* name, ArchivePlan& plan, int level,
                       CallbackState& answers) {
  writeHeader(archive, level);
  say(session.observer, "Creating archive %s with %d file(s)...\n", name, plan.added);
  session.state.memory.useHugePages = listedBytes(plan.fileList) >= 1024;
  session.startCoding(level, CoderMode::Compress, archive);
  encodeFileList(session, plan.fileList);
  checkArchiveWrites(archive, name, &answers);
  const uint64_t listHash = fileListHash(level, plan.fileList.data(), plan.fileList.size());
  std::vector<FileEntry> entries = parseFileList(plan.fileList, &plan.shownList);
  long total = 0;
  for (const FileEntry& entry : entries) total += entry.size;
  int n = static_cast<int>(entries.size());
  std::vector<uint64_t> hashes;
  long long before = 0;
  for (int i = 0; i < n; ++i) {
    Event begins{EventKind::EntryBegin, entries[i].name, before, total};
    begins.size = entries[i].size;
    begins.index = i + 1;
    begins.count = n;
    notify(session.observer, begins);
    before += entries[i].size;
    hashes.push_back(plan.code(i, entries[i]));
    checkArchiveWrites(archive, name, &answers);
    entryEnds(session.observer, EntryOutcome::Done);
  }
  session.coder->flush();
  const std::string trailer = trailerBytes(level, listHash, hashes, plan.withMetadata ? &plan.metadata : nullptr);
  fwrite(trailer.data(), 1, trailer.size(), archive);
  if (fflush(archive) != 0) {
    answers.check();
    systemFailure(name);
  }
  checkArchiveWrites(archive, name, &answers);
  say(session.observer, "\nTotal %ld bytes compressed to %ld bytes.\n", total, ftell(archive));
}

// Writes the planned archive to output: a file under a temporary name
// beside it, put in place when whole; a string or a callback directly.
// A parallel plan (parallel, with atOnce parts at a time) writes a parallel
// archive instead.
void writeArchive(Session& session, const ArchiveOutput& output, ArchivePlan& plan, int level,
                  const Plan* parallel = nullptr, int atOnce = 1) {
  const char* name = output.label.c_str();
  ArchiveFile file;
  TemporaryName temporary;
  std::string leaf;
  CallbackState answers;
  bool direct = false;
  std::string destination;
  if (output.kind != ArchiveOutput::Kind::Path) {
    if (!file.open(output, &answers)) systemFailure(name);
  } else {
    destination = archiveDestination(output.path.c_str(), direct);
    if (direct) {
      if (!file.open(output.path.c_str(), "wb+")) systemFailure(name);
    } else {
      // A short name in the archive's directory, whatever the archive's
      // name; renamed within that directory at the end.
      UniqueFd directory = openContainingDirectory(destination.c_str(), leaf);
      struct stat earlier;
      bool replaces = directory && fstatat(directory.get(), leaf.c_str(), &earlier, 0) == 0;
      if (!directory || (!replaces && errno != ENOENT)) systemFailure(name);
      temporary = TemporaryName(std::move(directory));
      UniqueFd fd = temporary.createFile();
      if (!fd) systemFailure(name);
      // An archive that is replaced keeps its permissions.
      if (replaces) fchmod(fd.get(), earlier.st_mode & 07777);
      if (!file.open(fd, "wb+")) systemFailure(name);
    }
  }
  // A write callback's stop ends the run at the next event.
  ObserverGuard guard(session, answers);
  FILE* archive = file.file.get();
  if (parallel && !parallel->parts.empty()) {
    writeParallelArchive(session, archive, name, level, *parallel, plan.fileList, plan.sources,
                         plan.withMetadata ? &plan.metadata : nullptr, atOnce, &answers);
    checkArchiveWrites(archive, name, &answers);
  } else {
    writeSingleStream(session, archive, name, plan, level, answers);
  }
  int error = closeWrittenFile(file.file.release());
  answers.check();
  if (error != 0) systemFailure(name, error);
  if (output.kind == ArchiveOutput::Kind::Path && !direct && !temporary.place(leaf.c_str())) systemFailure(name);
}

void checkLevel(int level) {
  if (level < 0 || level > format::kHighestLevel)
    fatalError(FatalError::Kind::BadRequest, "Valid levels are 0 through 8");
}

// Why name cannot be stored, or null: the file list holds it on a line of
// its own after a TAB.
const char* unstorableName(const std::string& name) {
  if (name.empty()) return "an empty name";
  for (char c : name)
    if (c == '\n' || c == '\t' || c == '\0') return "a name with a line break, a TAB or a NUL";
  return nullptr;
}

// The attributes of a run's entries: a path's own unless given, else the
// defaults with the time of the run.
Attributes storedAttributes(const EntrySource& entry, const struct stat* info, const timespec& now) {
  Attributes a;
  if (entry.hasAttributes) {
    a.mode = entry.attributes.mode & 07777;
    a.seconds = entry.attributes.seconds;
    a.nanoseconds = static_cast<uint32_t>(entry.attributes.nanoseconds);
  } else if (info) {
    a.mode = static_cast<uint32_t>(info->st_mode & 07777);
    a.seconds = static_cast<int64_t>(info->st_mtim.tv_sec);
    a.nanoseconds = static_cast<uint32_t>(info->st_mtim.tv_nsec);
  } else {
    a.mode = 0644;
    a.seconds = static_cast<int64_t>(now.tv_sec);
    a.nanoseconds = static_cast<uint32_t>(now.tv_nsec);
  }
  return a;
}

// The parallel plan of entries of sizes in threads parts; empty for a
// single-stream archive. The plan reads every entry, so a reader's bytes
// are spooled first (into spools), and the parts share them there; parts
// receives where each entry is read.
Plan planEntries(const std::vector<EntrySource>& entries, const std::vector<long long>& sizes, int level, int threads,
                 std::vector<UniqueFile>& spools, std::vector<PartSource>& parts) {
  if (threads < 2) return Plan();
  std::vector<UniqueFile> views;  // the memory entries, read by the plan
  std::vector<PlanInput> inputs;
  for (size_t i = 0; i < entries.size(); ++i) {
    const EntrySource& entry = entries[i];
    PlanInput input{sizes[i], entry.path};
    PartSource part{entry.kind == EntrySource::Kind::Path ? entry.path : entry.name};
    if (entry.kind == EntrySource::Kind::Memory) {
      part.data = entry.data ? static_cast<const char*>(entry.data) : "";  // set: not a path
      views.push_back(openMemory(entry.data, static_cast<size_t>(sizes[i])));
      if (!views.back()) systemFailure(entry.name.c_str());
      input.stream = views.back().get();
    } else if (entry.kind == EntrySource::Kind::Reader) {
      spools[i] = spoolReader(entry.reader, sizes[i], shown(entry.name.c_str()));
      part.fd = fileno(spools[i].get());
      input.stream = spools[i].get();
    }
    inputs.push_back(input);
    parts.push_back(part);
  }
  return planParts(inputs, level, threads);
}

// A run that wrote into the caller's string and failed leaves it empty.
Result clearedOnFailure(const ArchiveOutput& output, Result result) {
  if (output.kind == ArchiveOutput::Kind::Memory && output.memory && result.status != Status::Ok &&
      result.status != Status::Incomplete)
    output.memory->clear();
  return result;
}

}  // namespace

Result createArchive(const ArchiveOutput& archive, const std::vector<std::string>& sources, const Options& options) {
  return clearedOnFailure(
      archive, runSession(options, [&](Session& session, Result& result) {
        checkLevel(options.level);
        ArchivePlan plan(&session.state.memory);
        bool direct = false;
        const std::string destination = archiveDestination(archive.path.c_str(), direct);
        // An archive from an earlier run inside a tree being archived is left out.
        FileIdentity self;
        struct stat info;
        if (stat(destination.c_str(), &info) == 0) {
          self.known = true;
          self.device = static_cast<unsigned long long>(info.st_dev);
          self.inode = static_cast<unsigned long long>(info.st_ino);
        }
        StoredNames names;
        Selection selection(options.include, options.exclude);
        const int count = static_cast<int>(sources.size());
        for (int i = 0; i < count; ++i) {
          DynString path;
          int prefixLength = normaliseInput(sources[i].c_str(), path);
          plan.added += scanPath(session, plan.fileList, plan.shownList, path.c_str(), prefixLength, self, false,
                                 &plan.metadata, &names, selection.active() ? &selection : nullptr);
        }
        checkPatterns(selection, "input");
        if (plan.added == 0 && plan.metadata.directories.empty() && plan.metadata.links.empty()) {
          std::string names;
          for (int i = 0; i < count; ++i) names += (names.empty() ? "" : ", ") + shown(sources[i].c_str());
          // The message the program has always printed comes first, for
          // scripts that look for it.
          result.status = Status::Failed;
          result.reason = "Nothing to compress in " + names;
          return;
        }
        // One part per thread when the input is large enough to gain; the
        // memory limit then says how many run at once.
        const int threads = resolveThreads(options.threads);
        const Plan parallel = threads > 1 ? planArchive(plan.fileList, plan.shownList, options.level, threads) : Plan();
        const int parts = parallel.parts.empty() ? 1 : static_cast<int>(parallel.parts.size());
        const int atOnce = partsAtOnce(session, parts, parts, options.level, options.memoryLimit, result);
        if (atOnce == 0) return;
        // The path list names each file to read.
        plan.code = [&](int, const FileEntry& entry) { return compressFile(session, entry.name, entry.size); };
        if (!parallel.parts.empty()) plan.sources = pathSources(plan.shownList);
        writeArchive(session, archive, plan, options.level, &parallel, atOnce);
      }));
}

Result createArchive(const ArchiveOutput& output, const std::vector<EntrySource>& sources, const Options& options) {
  return clearedOnFailure(
      output, runSession(options, [&](Session& session, Result& result) {
        checkLevel(options.level);
        ArchivePlan plan(&session.state.memory);
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        plan.withMetadata = false;
        std::vector<long long> sizes;
        for (const EntrySource& source : sources) {
          const std::string label = shown(source.name.c_str());
          if (const char* why = unstorableName(source.name))
            throw CallerIoError{label + ": not a name an archive can hold: " + why};
          long long size = source.size;
          struct stat info;
          bool isPath = source.kind == EntrySource::Kind::Path;
          if (isPath) {
            if (stat(source.path.c_str(), &info) != 0) systemFailure(source.path.c_str());
            if (!S_ISREG(info.st_mode)) systemFailure(source.path.c_str(), S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
            size = static_cast<long long>(info.st_size);
          } else if (source.kind == EntrySource::Kind::Memory && !source.data && size > 0) {
            throw CallerIoError{label + ": no data"};
          }
          if (size < 0 || size > INT_MAX) throw CallerIoError{label + ": an entry holds less than 2 GiB"};
          plan.fileList.append(std::to_string(size).c_str());
          plan.fileList.append("\t");
          plan.fileList.append(source.name.c_str());
          plan.fileList.append("\n");
          plan.shownList.append(isPath ? source.path.c_str() : source.name.c_str());
          plan.shownList.append("\n");
          plan.withMetadata = plan.withMetadata || isPath || source.hasAttributes;
          plan.metadata.entries.push_back(storedAttributes(source, isPath ? &info : nullptr, now));
          sizes.push_back(size);
          ++plan.added;
        }
        if (plan.added == 0) fatalError(FatalError::Kind::BadRequest, "Nothing to compress");
        // A level that does not fit the memory limit reads no reader.
        if (partsAtOnce(session, 1, 1, options.level, options.memoryLimit, result) == 0) return;
        // As from paths: one part per thread when the entries are large
        // enough to gain.
        std::vector<UniqueFile> spools(sources.size());
        const Plan parallel =
            planEntries(sources, sizes, options.level, resolveThreads(options.threads), spools, plan.sources);
        const int parts = static_cast<int>(parallel.parts.size());
        const int atOnce =
            parts == 0 ? 1 : partsAtOnce(session, parts, parts, options.level, options.memoryLimit, result);
        if (atOnce == 0) return;
        plan.code = [&](int i, const FileEntry& entry) -> uint64_t {
          const EntrySource& source = sources[static_cast<size_t>(i)];
          switch (source.kind) {
            case EntrySource::Kind::Path: return compressFile(session, source.path.c_str(), entry.size);
            case EntrySource::Kind::Memory: {
              UniqueFile input = openMemory(source.data, static_cast<size_t>(entry.size));
              if (!input) systemFailure(entry.name);
              setvbuf(input.get(), session.inputBuffer(), _IOFBF, Session::inputBufferSize);
              return compressStream(session, input.get(), entry.size, entry.name);
            }
            case EntrySource::Kind::Reader: {
              // Spooled for the plan already, or now that its turn came.
              UniqueFile& spooled = spools[static_cast<size_t>(i)];
              UniqueFile input =
                  spooled ? std::move(spooled) : spoolReader(source.reader, entry.size, shown(source.name.c_str()));
              rewind(input.get());
              setvbuf(input.get(), session.inputBuffer(), _IOFBF, Session::inputBufferSize);
              return compressStream(session, input.get(), entry.size, entry.name);
            }
          }
          return 0;
        };
        writeArchive(session, output, plan, options.level, &parallel, atOnce);
      }));
}

Entry entryOf(const char* name, long long size, EntryKind kind, const Attributes* a) {
  Entry e;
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
}

namespace {

// Ends the run as a sink's callback asked about entry.
void obey(Reply reply, const std::string& entry) {
  CallbackState state;
  state.reply = reply;
  state.name = shown(entry.c_str());
  state.check();
}

}  // namespace

Result listArchive(const ArchiveInput& input, std::vector<Entry>& entries, std::string* fileListText,
                   const Options& options) {
  entries.clear();
  InputFailure failure(input);
  return runSession(
      options,
      [&](Session& session, Result& result) {
        if (isParallelInput(input))
          return listParallel(session, input, &failure.error, entries, fileListText, options, result);
        OpenedArchive opened(session);
        if (!openArchive(session, input, opened, result, failure)) return;
        if (fileListText) fileListText->assign(opened.fileList.c_str());
        const Metadata& metadata = opened.trailer.metadata;
        std::vector<FileEntry> files = parseFileList(opened.fileList, nullptr);
        const Chosen chosen = choose(options, files, metadata);
        for (size_t i = 0; i < files.size(); ++i)
          if (chosen.files[i])
            entries.push_back(entryOf(files[i].name, files[i].size, EntryKind::File, opened.attributes(i)));
        for (size_t i = 0; i < metadata.directories.size(); ++i) {
          const Metadata::Directory& d = metadata.directories[i];
          if (chosen.directories[i]) entries.push_back(entryOf(d.name.c_str(), 0, EntryKind::Directory, &d.attributes));
        }
        for (size_t i = 0; i < metadata.links.size(); ++i) {
          const Metadata::Link& l = metadata.links[i];
          if (!chosen.links[i]) continue;
          entries.push_back(entryOf(l.name.c_str(), 0, EntryKind::Link, &l.attributes));
          entries.back().target = l.target;
        }
      },
      &failure);
}

Result extractArchive(const ArchiveInput& input, const std::string& directory, const Options& options) {
  InputFailure failure(input);
  return runSession(
      options,
      [&](Session& session, Result& result) {
        if (isParallelInput(input)) return extractParallel(session, input, &failure.error, directory, options, result);
        OpenedArchive opened(session);
        const char* name = input.label.c_str();
        if (!openArchive(session, input, opened, result, failure)) return;
        // Written by a program that adds no trailer, or cut where it began.
        result.unverified = !opened.hasTrailer;
        if (!opened.hasTrailer)
          note(session.observer, NoteKind::Unverified, "%s: no checksums in this archive, contents not verified\n",
               shown(name).c_str());
        std::vector<FileEntry> entries = parseFileList(opened.fileList, nullptr);
        const Metadata& metadata = opened.trailer.metadata;
        const Chosen chosen = choose(options, entries, metadata);
        // An archive without checksums is decoded to its end whatever is
        // chosen: only the end tells that the stream was followed right.
        const size_t decoded = opened.hasTrailer ? chosen.end : entries.size();
        DynString target;
        // An archive that is no file has no directory of its own.
        const char* into = !directory.empty()                       ? directory.c_str()
                           : input.kind == ArchiveInput::Kind::Path ? nullptr
                                                                    : ".";
        targetDirectory(input.path.c_str(), into, target);
        // A target that cannot be made is said before anything is decoded.
        prepareTarget(session, target.c_str());
        Result::EntryCounts& counts = result.counts;
        // Links count as entries; directories are made on the way.
        counts.files = countOf(chosen.files) + countOf(chosen.links);
        MadeDirectories made;
        // Without checksums only the end of the stream can tell that the files
        // decoded right: they wait for it under their temporary names.
        DeferredFiles deferred(target.c_str());
        DeferredFiles* waiting = opened.hasTrailer ? nullptr : &deferred;
        const long long total = entryBytes(entries, decoded);
        long long before = 0;
        int* last = nullptr;  // the count the last entry went to
        auto count = [&](EntryOutcome outcome) {
          last = nullptr;
          switch (outcome) {
            case EntryOutcome::Done:
            case EntryOutcome::Replaced: last = &counts.extracted; break;
            case EntryOutcome::Identical: last = &counts.identical; break;
            case EntryOutcome::Differs: last = &counts.differ; break;
            case EntryOutcome::Deferred: return;
            case EntryOutcome::LeftOut:
            case EntryOutcome::NotCompared:
            case EntryOutcome::Damaged: break;
          }
          if (last) ++*last;
          if (last != &counts.extracted && last != &counts.identical) session.noteProblem();
        };
        try {
          for (size_t i = 0; i < decoded; ++i) {
            const FileEntry& entry = entries[i];
            EntryPlace place{before, total};
            place.overwrite = options.overwrite;
            place.deferred = waiting;
            before += entry.size;
            if (!chosen.files[i]) {
              // Not taken: decoded to nothing, the stream goes through it.
              decodeEntryInto(session, entry.size, nullptr);
              continue;
            }
            count(extractEntry(session, target.c_str(), entry.name, entry.size, opened.expected(i),
                               opened.attributes(i), &made, place));
          }
          // Without checksums, a stream that does not end cleanly leaves what
          // was compared last in doubt; with them, every entry counted was
          // verified, and a stream left before its end is not looked at.
          try {
            if (decoded == entries.size()) checkEnd(session, opened);
          } catch (ArchiveDamage&) {
            if (last && !opened.hasTrailer) --*last;
            throw;
          }
        } catch (...) {
          // However the run fails, no file decoded without a check is put in
          // place (deferred removes them).
          if (deferred.count() > 0)
            note(session.observer, NoteKind::Skipped, "The %d decoded file(s) were not put in place.\n",
                 deferred.count());
          throw;
        }
        for (EntryOutcome outcome : deferred.putInPlace(session)) count(outcome);
        // Only once the stream is known whole. Links come after every file, so
        // that no file of this run is written through one.
        for (size_t i = 0; i < metadata.directories.size(); ++i)
          if (chosen.directories[i] && !extractDirectory(session, target.c_str(), metadata.directories[i].name, made))
            session.noteProblem();
        for (size_t i = 0; i < metadata.links.size(); ++i) {
          const Metadata::Link& l = metadata.links[i];
          if (chosen.links[i]) count(extractLink(session, target.c_str(), l.name, l.target, l.attributes, made));
        }
        restoreDirectories(session, target.c_str(), metadata.directories, made);
        checkMismatches(session, result);
      },
      &failure);
}

namespace {

// Decodes entry i of the opened archive into sink and tells the sink its
// verdict, unless defer is set (the caller tells it once the stream's end
// is checked). Damage that stops the decoding is told before it unwinds.
EntryVerdict handOver(Session& session, const OpenedArchive& opened, size_t i, const FileEntry& file, const Sink& sink,
                      bool defer, EntryPlace place = EntryPlace()) {
  const Entry entry = entryOf(file.name, file.size, EntryKind::File, opened.attributes(i));
  entryBegins(session.observer, EntryAction::Extract, file.name, file.size, place.before, place.total);
  if (sink.begin) obey(sink.begin(sink.context, entry), entry.name);
  CallbackState answers;
  answers.name = shown(file.name);
  uint64_t hash;
  try {
    hash = decodeEntryInto(session, file.size, &sink, &answers);
  } catch (ArchiveDamage&) {
    entryEnds(session.observer, EntryOutcome::Damaged);
    if (sink.end) sink.end(sink.context, entry, EntryVerdict::Damaged);
    throw;
  }
  const uint64_t* expected = opened.expected(i);
  EntryVerdict verdict = !expected           ? EntryVerdict::Unverified
                         : hash == *expected ? EntryVerdict::Verified
                                             : EntryVerdict::Damaged;
  entryEnds(session.observer, verdict == EntryVerdict::Damaged ? EntryOutcome::Damaged : EntryOutcome::Done);
  if (verdict == EntryVerdict::Damaged) {
    note(session.observer, NoteKind::Damage, "%s: checksum mismatch, archive is damaged\n", shown(file.name).c_str());
    ++session.checksumMismatches;
  }
  if (!defer && sink.end) obey(sink.end(sink.context, entry, verdict), entry.name);
  return verdict;
}

// The stream's end, checked after the last entry of an archive without
// checksums was handed over: that entry's verdict waits for it.
void endAfter(Session& session, const OpenedArchive& opened, const Sink& sink, const Entry* deferred,
              EntryVerdict verdict) {
  try {
    checkEnd(session, opened);
  } catch (ArchiveDamage&) {
    if (deferred && sink.end) sink.end(sink.context, *deferred, EntryVerdict::Damaged);
    throw;
  }
  if (deferred && sink.end) obey(sink.end(sink.context, *deferred, verdict), deferred->name);
}

}  // namespace

Result extractArchive(const ArchiveInput& input, const Sink& sink, const Options& options) {
  InputFailure failure(input);
  return runSession(
      options,
      [&](Session& session, Result& result) {
        if (isParallelInput(input)) return extractToSinkParallel(session, input, &failure.error, sink, options, result);
        OpenedArchive opened(session);
        if (!openArchive(session, input, opened, result, failure)) return;
        result.unverified = !opened.hasTrailer;
        if (!opened.hasTrailer)
          note(session.observer, NoteKind::Unverified, "%s: no checksums in this archive, contents not verified\n",
               shown(input.label.c_str()).c_str());
        std::vector<FileEntry> entries = parseFileList(opened.fileList, nullptr);
        const Metadata& metadata = opened.trailer.metadata;
        const Chosen chosen = choose(options, entries, metadata);
        // As extraction to files: to the last entry chosen, or to the end
        // without checksums, where the last one chosen waits for the end.
        const size_t decoded = opened.hasTrailer ? chosen.end : entries.size();
        Result::EntryCounts& counts = result.counts;
        counts.files = countOf(chosen.files) + countOf(chosen.directories) + countOf(chosen.links);
        const long long total = entryBytes(entries, decoded);
        long long before = 0;
        EntryVerdict lastVerdict = EntryVerdict::Unverified;
        for (size_t i = 0; i < decoded; ++i) {
          const EntryPlace place{before, total};
          before += entries[i].size;
          if (!chosen.files[i]) {
            decodeEntryInto(session, entries[i].size, nullptr);
            continue;
          }
          bool defer = !opened.hasTrailer && i + 1 == chosen.end;
          lastVerdict = handOver(session, opened, i, entries[i], sink, defer, place);
          if (lastVerdict == EntryVerdict::Damaged)
            session.noteProblem();
          else if (!defer)
            ++counts.extracted;
        }
        Entry last;
        const bool waits = chosen.end > 0 && !opened.hasTrailer;
        if (waits)
          last = entryOf(entries[chosen.end - 1].name, entries[chosen.end - 1].size, EntryKind::File,
                         opened.attributes(chosen.end - 1));
        if (decoded == entries.size()) endAfter(session, opened, sink, waits ? &last : nullptr, lastVerdict);
        if (waits && lastVerdict != EntryVerdict::Damaged) ++counts.extracted;
        const EntryVerdict whole = opened.hasTrailer ? EntryVerdict::Verified : EntryVerdict::Unverified;
        auto handRecorded = [&](const Entry& entry) {
          if (sink.begin) obey(sink.begin(sink.context, entry), entry.name);
          if (sink.end) obey(sink.end(sink.context, entry, whole), entry.name);
          ++counts.extracted;
        };
        for (size_t i = 0; i < metadata.directories.size(); ++i) {
          const Metadata::Directory& d = metadata.directories[i];
          if (chosen.directories[i]) handRecorded(entryOf(d.name.c_str(), 0, EntryKind::Directory, &d.attributes));
        }
        for (size_t i = 0; i < metadata.links.size(); ++i) {
          const Metadata::Link& l = metadata.links[i];
          if (!chosen.links[i]) continue;
          Entry entry = entryOf(l.name.c_str(), 0, EntryKind::Link, &l.attributes);
          entry.target = l.target;
          handRecorded(entry);
        }
        checkMismatches(session, result);
      },
      &failure);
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

Result testArchive(const ArchiveInput& input, std::vector<TestedEntry>& tested, const Options& options) {
  tested.clear();
  InputFailure failure(input);
  return runSession(
      options,
      [&](Session& session, Result& result) {
        if (isParallelInput(input)) return testParallel(session, input, &failure.error, tested, options, result);
        OpenedArchive opened(session);
        const Observer& observer = session.observer;
        const char* name = input.label.c_str();
        if (!openArchive(session, input, opened, result, failure)) return;
        result.unverified = !opened.hasTrailer;
        if (!opened.hasTrailer)
          note(observer, NoteKind::Unverified, "%s: no checksums in this archive, contents not verified\n",
               shown(name).c_str());
        std::vector<FileEntry> entries = parseFileList(opened.fileList, nullptr);
        const Chosen chosen = choose(options, entries, opened.trailer.metadata);
        // As extraction: to the last entry chosen, or to the end without checksums.
        const size_t decoded = opened.hasTrailer ? chosen.end : entries.size();
        for (size_t i = 0; i < entries.size(); ++i)
          if (chosen.files[i]) tested.push_back(TestedEntry{entries[i].name, entries[i].size, Verdict::NotReached});
        const long long total = entryBytes(entries, decoded);
        long long before = 0;
        size_t at = 0;  // in tested
        for (size_t i = 0; i < decoded; ++i) {
          const FileEntry& entry = entries[i];
          const bool last = i + 1 == entries.size();
          if (!chosen.files[i]) {
            decodeEntryInto(session, entry.size, nullptr);
            if (last) checkEnd(session, opened);
            before += entry.size;
            continue;
          }
          TestedEntry& verdict = tested[at++];
          entryBegins(observer, EntryAction::Test, entry.name, entry.size, before, total);
          before += entry.size;
          try {
            verdict.verdict = testEntry(session, opened, i, entry, last);
          } catch (ArchiveDamage&) {
            // Past this point the stream cannot be followed: the rest stays
            // not reached.
            verdict.verdict = Verdict::Damaged;
            entryEnds(observer, EntryOutcome::Damaged);
            throw;
          }
          // An entry can decode and still be found wrong; the stream goes on.
          if (verdict.verdict == Verdict::Ok) {
            entryEnds(observer, EntryOutcome::Done);
          } else {
            entryEnds(observer, EntryOutcome::Damaged);
            result.status = Status::Damaged;
          }
        }
        // Only directories and links: the stream ends after the file list.
        if (entries.empty()) checkEnd(session, opened);
      },
      &failure);
}

Result extractEntry(const ArchiveInput& input, const std::string& wanted, const Sink& sink, const Options& options) {
  InputFailure failure(input);
  return runSession(
      options,
      [&](Session& session, Result& result) {
        if (isParallelInput(input))
          return extractEntryParallel(session, input, &failure.error, wanted, sink, options, result);
        OpenedArchive opened(session);
        if (!openArchive(session, input, opened, result, failure)) return;
        result.unverified = !opened.hasTrailer;
        std::vector<FileEntry> entries = parseFileList(opened.fileList, nullptr);
        size_t index = 0;
        while (index < entries.size() && wanted != entries[index].name) ++index;
        if (index == entries.size()) {
          result.status = Status::NotFound;
          result.reason = shown(wanted.c_str()) + ": not in the archive";
          return;
        }
        // The entries before it share its coded stream: they are decoded to
        // nothing. With checksums the entry is known sound once its own is
        // checked, and the rest of the stream is never read.
        for (size_t i = 0; i < index; ++i) decodeEntryInto(session, entries[i].size, nullptr);
        const bool verified = opened.hasTrailer;
        EntryVerdict verdict = handOver(session, opened, index, entries[index], sink, !verified);
        if (!verified) {
          for (size_t i = index + 1; i < entries.size(); ++i) decodeEntryInto(session, entries[i].size, nullptr);
          Entry entry = entryOf(entries[index].name, entries[index].size, EntryKind::File, opened.attributes(index));
          endAfter(session, opened, sink, &entry, verdict);
        }
        result.counts.files = 1;
        if (verdict != EntryVerdict::Damaged) result.counts.extracted = 1;
        checkMismatches(session, result);
      },
      &failure);
}

const char* version() { return "korvex " KORVEX_VERSION_STRING; }

}  // namespace korvex
