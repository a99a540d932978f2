// Parallel archives: each part is coded or decoded by a session of its own
// on a thread of its own; the calling session's thread writes the archive,
// reports what the parts said in part order and draws the progress of all.
#include "library/parallel.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "common/content_hash.h"
#include "common/errors.h"
#include "common/file_window.h"
#include "common/observer.h"
#include "common/unique_file.h"
#include "library/container.h"
#include "library/extract.h"
#include "library/parallel_format.h"
#include "library/selection.h"
#include "library/streams.h"
#include "segment/segment.h"
#include "segment/session.h"

namespace korvex {

namespace {

// What one part's session says, kept until the part is done; its progress
// is read by the reporting thread while it runs.
struct PartLog {
  // An event with its texts kept.
  struct Recorded {
    Event event;
    std::string text, detail, extra;
  };
  std::vector<Recorded> events;
  std::atomic<long long> done{0};
  long long pieceStart = 0;                    // bytes of the part's pieces before the current one
  const std::atomic<bool>* stopped = nullptr;  // the run was told to stop

  static Reply record(void* context, const Event& event) {
    PartLog& log = *static_cast<PartLog*>(context);
    // A part ends at its next event once the run has been stopped.
    if (log.stopped && log.stopped->load(std::memory_order_relaxed)) return Reply::Stop;
    switch (event.kind) {
      case EventKind::Progress: log.done.store(log.pieceStart + event.position, std::memory_order_relaxed); break;
      // The reporting thread draws one progress line for all parts.
      case EventKind::ProgressBegin:
      case EventKind::ProgressEnd: break;
      default:
        log.events.push_back(Recorded{event, event.text ? event.text : "", event.detail ? event.detail : "",
                                      event.extra ? event.extra : ""});
        break;
    }
    return Reply::Continue;
  }
  Observer observer() { return Observer{record, this}; }
  void startPiece(long long before) {
    pieceStart = before;
    done.store(before, std::memory_order_relaxed);
  }
  // An entry's place among all bytes is the whole run's: the progress the
  // reporting thread draws counts from 0 of totalBytes.
  void replay(const Observer& to, long long totalBytes) const {
    for (const Recorded& r : events) {
      Event e = r.event;
      e.text = r.text.c_str();
      e.detail = r.detail.c_str();
      e.extra = r.extra.c_str();
      if (e.kind == EventKind::EntryBegin) {
        e.position = 0;
        e.total = totalBytes;
      }
      notify(to, e);
    }
  }
};

struct PartRun {
  PartLog log;
  std::exception_ptr failure;
  long long memoryPeak = 0;
  int problems = 0;
  int checksumMismatches = 0;
  int started = 0, finished = 0;  // order of the events, for the memory in flight
  bool over = false;
};

// Runs work(k, session) for every part k on atOnce threads, each part in a
// new session; calls done(k, run) on this thread in part order as the parts
// end, with the progress of all parts drawn meanwhile. The first failure of
// a part, in part order, ends the run once every thread has stopped; no
// part starts after it.
template <typename Work, typename Done>
void runParts(Session& session, int count, int atOnce, long long totalBytes, const char* label, Work work, Done done) {
  std::vector<std::unique_ptr<PartRun>> runs;
  for (int k = 0; k < count; ++k) runs.push_back(std::make_unique<PartRun>());
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<int> next{0};
  std::atomic<bool> stopped{false};
  for (std::unique_ptr<PartRun>& run : runs) run->log.stopped = &stopped;
  int events = 0;
  auto worker = [&] {
    for (;;) {
      const int k = next.fetch_add(1);
      if (k >= count) return;
      PartRun& run = *runs[static_cast<size_t>(k)];
      {
        std::lock_guard<std::mutex> lock(mutex);
        run.started = events++;
      }
      std::unique_ptr<Session> part;
      try {
        part = std::make_unique<Session>(run.log.observer());
        work(k, *part);
      } catch (...) {
        run.failure = std::current_exception();
        next.store(count);  // no part starts after a failure
      }
      if (part) {
        run.memoryPeak = part->state.memory.peak;
        run.problems = part->problems;
        run.checksumMismatches = part->checksumMismatches;
      }
      part.reset();  // its tables go before the next part's are made
      {
        std::lock_guard<std::mutex> lock(mutex);
        run.finished = events++;
        run.over = true;
      }
      changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  // However this thread leaves, no part is left running: the parts in
  // flight stop at their next event.
  struct Joiner {
    std::vector<std::thread>& threads;
    std::atomic<int>& next;
    std::atomic<bool>& stopped;
    int count;
    bool finished = false;
    ~Joiner() {
      next.store(count);
      if (!finished) stopped.store(true);
      for (std::thread& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{threads, next, stopped, count};
  for (int i = 0; i < std::min(atOnce, count); ++i) threads.emplace_back(worker);
  const Observer& observer = session.observer;
  notify(observer, Event{EventKind::EntryBegin, "", 0, totalBytes});
  notify(observer, Event{EventKind::ProgressBegin, label, 0, 0});
  for (int k = 0; k < count; ++k) {
    PartRun& run = *runs[static_cast<size_t>(k)];
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (run.over) break;
        changed.wait_for(lock, std::chrono::milliseconds(100));
        if (run.over) break;
      }
      long long sum = 0;
      for (const std::unique_ptr<PartRun>& r : runs) sum += r->log.done.load(std::memory_order_relaxed);
      sayProgress(observer, sum, totalBytes);
    }
    notify(observer, Event{EventKind::ProgressEnd, "", 0, 0});
    run.log.replay(observer, totalBytes);
    session.problems += run.problems;
    session.checksumMismatches += run.checksumMismatches;
    // Parts are handed out in order: every part before a failed one has
    // started, and none after it that had not.
    if (run.failure) break;
    done(k, run);
    if (k + 1 < count) notify(observer, Event{EventKind::ProgressBegin, label, 0, 0});
  }
  joiner.finished = true;
  next.store(count);
  for (std::thread& t : threads) t.join();
  // The peak is the most the parts in flight together took: at each start,
  // the sum over the parts running then.
  long long peak = 0;
  for (const std::unique_ptr<PartRun>& a : runs) {
    long long sum = 0;
    for (const std::unique_ptr<PartRun>& b : runs)
      if (b->started <= a->started && b->finished > a->started) sum += b->memoryPeak;
    peak = std::max(peak, sum);
  }
  session.state.memory.add(peak);
  session.state.memory.add(-peak);
  for (const std::unique_ptr<PartRun>& run : runs)
    if (run->failure) std::rethrow_exception(run->failure);
}

// Whole KiB under a MiB, else whole MiB (rounded down).
// CPU time of the calling thread: a part's own, whatever else runs.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string mebibytes(long long bytes) {
  return bytes < (1 << 20) ? std::to_string(bytes >> 10) + " KiB" : std::to_string(bytes >> 20) + " MiB";
}

// The lines of a list of "size<TAB>name<LF>" lines.
std::vector<ListedEntry> listedEntries(const char* list) {
  std::vector<ListedEntry> entries;
  for (const char* line = list; line && *line;) {
    const char* tab = std::strchr(line, '\t');
    const char* end = tab ? std::strchr(tab, '\n') : nullptr;
    if (!end) break;
    entries.push_back(ListedEntry{std::atoll(line), std::string(tab + 1, end)});
    line = end + 1;
  }
  return entries;
}

std::vector<std::string> lines(const char* text) {
  std::vector<std::string> out;
  for (const char* line = text; line && *line;) {
    const char* end = std::strchr(line, '\n');
    if (!end) end = line + std::strlen(line);
    out.emplace_back(line, end);
    line = *end ? end + 1 : end;
  }
  return out;
}

// An entry's bytes as the parts read them: a path is opened for each use.
struct OpenSource {
  const PartSource& source;
  UniqueFd own;
  int fd;
  explicit OpenSource(const PartSource& s) : source(s), fd(s.fd) {
    if (s.data || fd >= 0) return;
    own.reset(open(s.name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!own) systemFailure(s.name.c_str());
    fd = own.get();
  }
  // A stream over length bytes from offset, as a file of their own.
  UniqueFile window(long long offset, long long length) const {
    UniqueFile file = source.data ? openMemory(source.data + offset, static_cast<size_t>(length))
                                  : UniqueFile(openWindow(fd, offset, length));
    if (!file) systemFailure(source.name.c_str());
    return file;
  }
  // As pread, within the entry.
  ssize_t readAt(void* buffer, size_t count, long long offset) const {
    if (!source.data) return pread(fd, buffer, count, static_cast<off_t>(offset));
    std::memcpy(buffer, source.data + offset, count);
    return static_cast<ssize_t>(count);
  }
};

// Codes length bytes of the entry from offset, through a window that makes
// them a file of their own. A file's changes are found by the whole file's
// pass after the parts.
uint64_t compressPiece(Session& session, const PartSource& source, long long offset, int length) {
  const OpenSource opened(source);
  UniqueFile window = opened.window(offset, length);  // after opened: it goes first
  setvbuf(window.get(), session.inputBuffer(), _IOFBF, Session::inputBufferSize);
  return compressStream(session, window.get(), length, source.name.c_str());
}

// The archive being written, from its first byte. Where each write lands
// is counted: a pipe or a caller's callback cannot say. A failed write ends
// the run with the callback's answer when it gave one.
struct ArchiveWriter {
  FILE* file;
  const char* name;
  const CallbackState* answers;
  long long written = 0;

  void put(const void* bytes, size_t count) {
    if (fwrite(bytes, 1, count, file) != count) fail();
    written += static_cast<long long>(count);
  }
  void flush() {
    if (fflush(file) != 0) fail();
  }
  [[noreturn]] void fail() const {
    if (answers) answers->check();
    systemFailure(name);
  }
};

// Copies the part's coded stream (past its plain header) to the end of
// the archive and records where it went.
PartRecord appendPart(FILE* part, ArchiveWriter& archive, int level) {
  PartRecord record;
  record.level = level;
  record.offset = archive.written;
  if (fseek(part, 8, SEEK_SET) != 0) systemFailure("tmpfile");
  ContentHash hash;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    size_t got = fread(chunk.data(), 1, chunk.size(), part);
    if (got == 0) break;
    hash.update(chunk.data(), got);
    archive.put(chunk.data(), got);
    record.length += static_cast<long long>(got);
  }
  if (ferror(part)) systemFailure("tmpfile");
  record.hash = hash.digest();
  return record;
}

}  // namespace

int partsAtOnce(Session& session, int threads, int parts, int level, long long memoryLimit, Result& result) {
  const long long limit = resolveMemoryLimit(memoryLimit);
  const long long need = levelMemory(level);
  if (need > limit) {
    result.status = Status::Failed;
    result.reason = "Level " + std::to_string(level) + " needs " + mebibytes(need) +
                    " of memory, more than the memory limit of " + mebibytes(limit);
    return 0;
  }
  int wanted = std::max(1, std::min(threads, parts));
  long long fit = limit / need;
  if (fit >= wanted) return wanted;
  say(session.observer, "Note: %d parts at a time, not %d: %s each at level %d, within the memory limit of %s\n",
      static_cast<int>(fit), wanted, mebibytes(need).c_str(), level, mebibytes(limit).c_str());
  return static_cast<int>(fit);
}

std::vector<PartSource> pathSources(const DynString& pathList) {
  std::vector<PartSource> sources;
  for (std::string& path : lines(pathList.c_str())) sources.push_back(PartSource{std::move(path)});
  return sources;
}

Plan planArchive(const DynString& fileList, const DynString& pathList, int level, int parts, long long minimumPart) {
  std::vector<ListedEntry> entries = listedEntries(fileList.c_str());
  std::vector<std::string> paths = lines(pathList.c_str());
  std::vector<PlanInput> inputs;
  for (size_t i = 0; i < entries.size() && i < paths.size(); ++i)
    inputs.push_back(PlanInput{entries[i].size, paths[i]});
  if (inputs.size() != entries.size()) return Plan();
  return planParts(inputs, level, parts, minimumPart);
}

void writeParallelArchive(Session& session, FILE* file, const char* name, int level, const Plan& plan,
                          const DynString& fileList, const std::vector<PartSource>& sources, const Metadata* metadata,
                          int atOnce, const CallbackState* answers) {
  const Observer& observer = session.observer;
  ArchiveWriter archive{file, name, answers};
  ParallelIndex index;
  index.level = level;
  index.fileList.assign(fileList.c_str(), static_cast<size_t>(fileList.size()));
  index.entries = listedEntries(fileList.c_str());
  const int count = static_cast<int>(plan.parts.size());
  index.pieces.resize(index.entries.size());
  for (size_t e = 0; e < index.entries.size(); ++e) index.pieces[e].resize(static_cast<size_t>(plan.pieceCounts[e]));
  for (int k = 0; k < count; ++k)
    for (const PlannedPiece& p : plan.parts[static_cast<size_t>(k)])
      index.pieces[static_cast<size_t>(p.entry)][static_cast<size_t>(p.piece)] = Piece{k, p.length, 0};
  index.parts.resize(static_cast<size_t>(count));
  index.trailer.entryHashes.assign(index.entries.size(), 0);
  index.trailer.listHash = fileListHash(level, fileList.c_str(), fileList.size());
  long long total = 0;
  for (const ListedEntry& e : index.entries) total += e.size;

  const std::string header = parallelHeader(level);
  archive.put(header.data(), header.size());
  say(observer, "Creating archive %s with %d file(s) in %d parts, %d at a time...\n", name,
      static_cast<int>(index.entries.size()), count, atOnce);
  std::vector<UniqueFile> streams(static_cast<size_t>(count));
  const int n = static_cast<int>(index.entries.size());
  auto work = [&](int k, Session& part) {
    const std::vector<PlannedPiece>& pieces = plan.parts[static_cast<size_t>(k)];
    PartLog& log = *static_cast<PartLog*>(part.observer.context);
    FILE* tmp = tmpfile();
    if (!tmp) systemFailure("tmpfile");
    streams[static_cast<size_t>(k)].reset(tmp);
    long long bytes = 0;
    for (const PlannedPiece& p : pieces) bytes += p.length;
    const std::string listText = partFileList(index, k);
    DynString list(listText.c_str(), &part.state.memory);
    writeHeader(tmp, level);
    part.state.memory.useHugePages = bytes >= 1024;
    part.startCoding(level, CoderMode::Compress, tmp);
    encodeFileList(part, list);
    long long before = 0;
    for (const PlannedPiece& p : pieces) {
      const ListedEntry& entry = index.entries[static_cast<size_t>(p.entry)];
      const bool cut = plan.pieceCounts[static_cast<size_t>(p.entry)] > 1;
      log.startPiece(before);
      before += p.length;
      // A piece is shown by its name in the part's list.
      const std::string shownName = cut ? pieceName(entry.name, static_cast<size_t>(p.piece)) : entry.name;
      Event begins{EventKind::EntryBegin, shownName.c_str(), 0, 0};
      begins.size = p.length;
      begins.index = p.entry + 1;
      begins.count = n;
      notify(part.observer, begins);
      const PartSource& source = sources[static_cast<size_t>(p.entry)];
      const bool isFile = !source.data && source.fd < 0;
      uint64_t hash = cut || !isFile ? compressPiece(part, source, p.offset, static_cast<int>(p.length))
                                     : compressFile(part, source.name.c_str(), static_cast<int>(p.length));
      if (cut)
        index.pieces[static_cast<size_t>(p.entry)][static_cast<size_t>(p.piece)].hash = hash;
      else
        index.trailer.entryHashes[static_cast<size_t>(p.entry)] = hash;
      if (ferror(tmp)) systemFailure("tmpfile");
      entryEnds(part.observer, EntryOutcome::Done);
    }
    part.coder->flush();
    if (fflush(tmp) != 0 || ferror(tmp)) systemFailure("tmpfile");
    // How long each part took shows how well the work was shared.
    say(part.observer, "\nPart %d of %d: %lld bytes compressed to %ld bytes in %.2f sec (%.2f sec of CPU).\n", k + 1,
        count, bytes, ftell(tmp) - 8, part.secondsElapsed(), threadSeconds());
  };
  auto done = [&](int k, PartRun&) {
    UniqueFile& stream = streams[static_cast<size_t>(k)];
    index.parts[static_cast<size_t>(k)] = appendPart(stream.get(), archive, level);
    stream.reset();
  };
  runParts(session, count, atOnce, total, "Compressing... ", work, done);

  // A cut file's checksum covers the whole file: it is taken from the file
  // as it is now, and each piece's part of it must be what was coded.
  for (size_t e = 0; e < index.entries.size(); ++e) {
    const std::vector<Piece>& pieces = index.pieces[e];
    if (pieces.size() < 2) continue;
    const OpenSource opened(sources[e]);
    ContentHash whole;
    bool same = true;
    std::vector<char> chunk(1 << 16);
    long long at = 0;
    for (const Piece& piece : pieces) {
      ContentHash own;
      for (long long left = piece.length; left > 0;) {
        size_t want = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(chunk.size())));
        ssize_t got = opened.readAt(chunk.data(), want, at);
        if (got < 0 && errno == EINTR) continue;
        // Bytes gone since are coded as 0xFF, as the pipeline does.
        size_t have = got > 0 ? static_cast<size_t>(got) : 0;
        std::memset(chunk.data() + have, 0xFF, want - have);
        whole.update(chunk.data(), want);
        own.update(chunk.data(), want);
        at += static_cast<long long>(want);
        left -= static_cast<long long>(want);
      }
      same = same && own.digest() == piece.hash;
    }
    index.trailer.entryHashes[e] = whole.digest();
    // The pieces hold what was read then and the whole file's checksum
    // can only be taken now: an archive of them would never extract the
    // entry. The run fails rather than write it.
    if (!same) {
      const std::string name = shown(sources[e].name.c_str());
      note(observer, NoteKind::Changed, "%s: file changed as we read it\n", name.c_str());
      throw Refusal{name + ": file changed as we read it, after it was cut into pieces: archive it again"};
    }
  }
  index.start = archive.written;
  const std::string tail = indexBytes(index, metadata);
  archive.put(tail.data(), tail.size());
  archive.flush();
  say(observer, "\nTotal %lld bytes compressed to %lld bytes.\n", total, archive.written);
}

// ---- Reading ----

namespace {

// The archive as its index describes it, and its bytes, which each part's
// window reads.
struct ParallelArchive {
  ParallelIndex index;
  ArchiveBytes bytes;
  const Attributes* attributes(size_t i) const {
    const std::vector<Attributes>& a = index.trailer.metadata.entries;
    return i < a.size() ? &a[i] : nullptr;
  }
};

// Opens the archive and reads its index. False (with result set, and said)
// when the index cannot be trusted.
bool openParallel(Session& session, const ArchiveInput& input, int* readError, ParallelArchive& opened,
                  Result& result) {
  const char* name = input.label.c_str();
  if (!opened.bytes.open(input, readError)) systemFailure(name);
  const long long length = opened.bytes.length();
  UniqueFile stream = opened.bytes.window(0, length);
  if (!stream) systemFailure(name);
  FILE* file = stream.get();
  unsigned char header[8] = {};
  bool read = fread(header, 1, sizeof header, file) == sizeof header;
  bool sound = read && isParallelHeader(header, opened.index.level) && opened.index.level >= 0 &&
               readIndex(file, static_cast<long>(length), opened.index);
  if (sound) return true;
  opened.bytes.checkReads();
  note(session.observer, NoteKind::Damage, "%s: the index of this parallel archive is damaged\n", shown(name).c_str());
  result.status = Status::Damaged;
  return false;
}

// Memory cap and thread count for decoding: the largest level of a part.
int decodingThreads(Session& session, const ParallelArchive& opened, const Options& options, Result& result) {
  int level = 0;
  for (const PartRecord& part : opened.index.parts) level = std::max(level, part.level);
  const int parts = static_cast<int>(opened.index.parts.size());
  return partsAtOnce(session, resolveThreads(options.threads), parts, level, options.memoryLimit, result);
}

// One part being decoded: its window behind a plain archive's header, its
// file list read and checked against the index.
struct PartDecoder {
  std::unique_ptr<char[]> buffer;  // before view: the stream goes first
  UniqueFile view;
  std::vector<int> entryOf, pieceOf;
  long long length = 0;
};

// True when the part's bytes hash to what the index says.
bool partIsSound(const ParallelArchive& opened, const PartRecord& part) {
  ContentHash hash;
  std::vector<char> chunk(1 << 16);
  for (long long at = 0; at < part.length;) {
    size_t want = static_cast<size_t>(std::min<long long>(part.length - at, static_cast<long long>(chunk.size())));
    ssize_t got = opened.bytes.readAt(chunk.data(), want, part.offset + at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    hash.update(chunk.data(), static_cast<size_t>(got));
    at += got;
  }
  return hash.digest() == part.hash;
}

// Starts decoding part k in session; raises ArchiveDamage when its list is
// not the one the index gives.
void startPart(Session& session, const ParallelArchive& opened, int k, PartDecoder& decoder) {
  const PartRecord& part = opened.index.parts[static_cast<size_t>(k)];
  std::string header("korvex", 6);
  header.push_back('\0');
  header.push_back(static_cast<char>('0' + part.level));
  decoder.view = opened.bytes.window(part.offset, part.length, header);
  if (!decoder.view) systemFailure("fopencookie");
  decoder.buffer.reset(new char[1 << 16]);
  setvbuf(decoder.view.get(), decoder.buffer.get(), _IOFBF, 1 << 16);
  decoder.length = part.length;
  int level = 0;
  if (!readHeader(decoder.view.get(), level) || level != part.level) archiveDamaged();
  session.state.memory.useHugePages = part.length >= 256;
  session.startCoding(level, CoderMode::Decompress, decoder.view.get());
  const std::string expected = partFileList(opened.index, k, &decoder.entryOf, &decoder.pieceOf);
  DynString list(&session.state.memory);
  if (!decodeFileList(session, list, static_cast<long>(part.length)) ||
      list.size() != static_cast<int>(expected.size()) ||
      std::memcmp(list.data(), expected.data(), expected.size()) != 0)
    archiveDamaged();
}

// Every line of the part decoded: its stream must end where the part does.
void endPart(Session& session, const PartDecoder& decoder) {
  ArithmeticCoder& coder = *session.coder;
  const bool coded = session.state.level > 0;
  if (coder.bytesPastEnd() != (coded ? 3 : 0) || (coded && !coder.windowIsFlushed()) ||
      ftell(decoder.view.get()) != 8 + decoder.length)
    archiveDamaged();
}

// How far a piece got.
enum class PieceState { NotReached, Ok, Damaged };

struct PieceResult {
  PieceState state = PieceState::NotReached;
  long long difference = -1;
  int error = 0;
};

// Per entry: how each of its pieces ended, and for an entry in one piece
// how its extraction went.
struct EntryResults {
  std::vector<std::vector<PieceResult>> pieces;
  std::vector<EntryOutcome> outcomes;
  std::vector<char> decided;  // not vector<bool>: parts set theirs at once
  explicit EntryResults(const ParallelIndex& index) {
    for (const std::vector<Piece>& p : index.pieces) pieces.emplace_back(p.size());
    outcomes.assign(index.entries.size(), EntryOutcome::LeftOut);
    decided.assign(index.entries.size(), 0);
  }
  bool whole(size_t e) const {
    for (const PieceResult& p : pieces[e])
      if (p.state != PieceState::Ok) return false;
    return true;
  }
  bool reached(size_t e) const {
    for (const PieceResult& p : pieces[e])
      if (p.state == PieceState::NotReached) return false;
    return true;
  }
};

// The byte offset of piece k of an entry.
long long pieceOffset(const std::vector<Piece>& pieces, size_t k) {
  long long offset = 0;
  for (size_t i = 0; i < k; ++i) offset += pieces[i].length;
  return offset;
}

// Decodes part k, giving each line to handle(line, entry, piece); damage
// ends the part with the lines not reached left as they are. Says (in the
// part's log) when the part is damaged.
template <typename Handle>
void decodePart(Session& session, const ParallelArchive& opened, int k, Handle handle) {
  const bool sound = partIsSound(opened, opened.index.parts[static_cast<size_t>(k)]);
  PartDecoder decoder;
  try {
    startPart(session, opened, k, decoder);
    for (size_t line = 0; line < decoder.entryOf.size(); ++line) handle(decoder.entryOf[line], decoder.pieceOf[line]);
    endPart(session, decoder);
    if (!sound) archiveDamaged();
  } catch (ArchiveDamage&) {
    opened.bytes.checkReads();
    note(session.observer, NoteKind::Damage, "Part %d of the archive is damaged\n", k + 1);
    ++session.checksumMismatches;
  }
}

struct PieceSink {
  AssembledFile* file;
  long long offset;
  PieceResult* result;
  static Reply write(void* context, const void* bytes, size_t count) {
    PieceSink& s = *static_cast<PieceSink*>(context);
    takeAssembledBytes(*s.file, s.offset, static_cast<const char*>(bytes), count, s.result->difference,
                       s.result->error);
    s.offset += static_cast<long long>(count);
    return Reply::Continue;
  }
};

// The part that holds the last piece of entry e.
int lastPart(const ParallelIndex& index, size_t e) { return index.pieces[e].back().part; }

void tally(Result::EntryCounts& counts, Session& session, EntryOutcome outcome) {
  switch (outcome) {
    case EntryOutcome::Done:
    case EntryOutcome::Replaced: ++counts.extracted; return;
    case EntryOutcome::Identical: ++counts.identical; return;
    case EntryOutcome::Differs: ++counts.differ; break;
    case EntryOutcome::LeftOut:
    case EntryOutcome::NotCompared:
    case EntryOutcome::Damaged:
    case EntryOutcome::Deferred: break;  // never here: every part has checksums
  }
  session.noteProblem();
}

// The entries a run takes (Options.include and exclude); false, with the
// result set, when a pattern takes nothing.
struct Choice {
  std::vector<char> files, directories, links;  // not vector<bool>: parts read theirs at once
};

bool choose(const Options& options, const ParallelIndex& index, Choice& choice, Result& result) {
  Selection selection(options.include, options.exclude);
  for (const ListedEntry& e : index.entries) choice.files.push_back(selection.selects(e.name));
  const Metadata& metadata = index.trailer.metadata;
  for (const Metadata::Directory& d : metadata.directories) choice.directories.push_back(selection.selects(d.name));
  for (const Metadata::Link& l : metadata.links) choice.links.push_back(selection.selects(l.name));
  if (const std::string* pattern = selection.unmatched()) {
    result.status = Status::Failed;
    result.reason = shown(pattern->c_str()) + ": no entry matches this pattern";
    return false;
  }
  return true;
}

// What extraction and test start with: the archive opened, the parts that
// may be decoded at once, and what the options take; 0 when the run ends
// there (its reason in result).
int openAndChoose(Session& session, const ArchiveInput& input, int* readError, const Options& options,
                  ParallelArchive& opened, Choice& choice, Result& result) {
  if (!openParallel(session, input, readError, opened, result)) return 0;
  const int atOnce = decodingThreads(session, opened, options, result);
  if (atOnce == 0 || !choose(options, opened.index, choice, result)) return 0;
  return atOnce;
}

// True when part k holds a piece of an entry taken.
bool partIsTaken(const ParallelIndex& index, const Choice& choice, int k) {
  for (size_t e = 0; e < index.entries.size(); ++e)
    for (const Piece& p : index.pieces[e])
      if (p.part == k && choice.files[e]) return true;
  return false;
}

// Decodes part k for a run that takes choice, piece by piece: a piece of
// an entry not taken is decoded to nothing, and a part that holds nothing
// taken is not decoded at all. handle(entry, p, piece, pieceResult) decodes
// each other piece, marked damaged first: damage that stops the piece
// leaves it damaged.
template <typename Handle>
void decodeTaken(Session& part, const ParallelArchive& opened, const Choice& choice, EntryResults& results, int k,
                 Handle handle) {
  const ParallelIndex& index = opened.index;
  if (!partIsTaken(index, choice, k)) return;
  PartLog& log = *static_cast<PartLog*>(part.observer.context);
  long long before = 0;
  decodePart(part, opened, k, [&](int e, int p) {
    const size_t entry = static_cast<size_t>(e);
    const Piece& piece = index.pieces[entry][static_cast<size_t>(p)];
    log.startPiece(before);
    before += piece.length;
    if (!choice.files[entry]) {
      decodeEntryInto(part, static_cast<int>(piece.length), nullptr);
      return;
    }
    PieceResult& pieceResult = results.pieces[entry][static_cast<size_t>(p)];
    pieceResult.state = PieceState::Damaged;
    handle(entry, p, piece, pieceResult);
  });
}

// Passes an entry's bytes on to a caller's sink, taking their checksum on
// the way.
struct Whole {
  const Sink* to;
  ContentHash hash;
  static Reply write(void* context, const void* bytes, size_t count) {
    Whole& w = *static_cast<Whole*>(context);
    w.hash.update(bytes, count);
    return w.to->write ? w.to->write(w.to->context, bytes, count) : Reply::Continue;
  }
};

}  // namespace

void listParallel(Session& session, const ArchiveInput& input, int* readError, std::vector<Entry>& entries,
                  std::string* fileListText, const Options& options, Result& result) {
  ParallelArchive opened;
  if (!openParallel(session, input, readError, opened, result)) return;
  const ParallelIndex& index = opened.index;
  Choice choice;
  if (!choose(options, index, choice, result)) return;
  if (fileListText) fileListText->assign(index.fileList.c_str());
  auto add = [&](const std::string& entryName, long long size, EntryKind kind, const Attributes* a) -> Entry& {
    entries.push_back(entryOf(entryName.c_str(), size, kind, a));
    return entries.back();
  };
  for (size_t i = 0; i < index.entries.size(); ++i)
    if (choice.files[i]) add(index.entries[i].name, index.entries[i].size, EntryKind::File, opened.attributes(i));
  const Metadata& metadata = index.trailer.metadata;
  for (size_t i = 0; i < metadata.directories.size(); ++i)
    if (choice.directories[i])
      add(metadata.directories[i].name, 0, EntryKind::Directory, &metadata.directories[i].attributes);
  for (size_t i = 0; i < metadata.links.size(); ++i)
    if (choice.links[i])
      add(metadata.links[i].name, 0, EntryKind::Link, &metadata.links[i].attributes).target = metadata.links[i].target;
}

void extractParallel(Session& session, const ArchiveInput& input, int* readError, const std::string& directory,
                     const Options& options, Result& result) {
  ParallelArchive opened;
  Choice choice;
  const int atOnce = openAndChoose(session, input, readError, options, opened, choice, result);
  if (atOnce == 0) return;
  const ParallelIndex& index = opened.index;
  DynString targetText;
  // An archive that is no file has no directory of its own.
  const char* into = !directory.empty() ? directory.c_str() : input.kind == ArchiveInput::Kind::Path ? nullptr : ".";
  targetDirectory(input.path.c_str(), into, targetText);
  const std::string target = targetText.c_str();
  prepareTarget(session, target.c_str());
  const Metadata& metadata = index.trailer.metadata;
  Result::EntryCounts& counts = result.counts;
  counts.files = 0;
  for (char c : choice.files) counts.files += c;
  for (char c : choice.links) counts.files += c;
  const int count = static_cast<int>(index.parts.size());
  // Where each cut file's pieces go is settled before any part starts.
  MadeDirectories made;
  std::vector<std::unique_ptr<AssembledFile>> assembled(index.entries.size());
  for (size_t e = 0; e < index.entries.size(); ++e) {
    if (index.pieces[e].size() < 2 || !choice.files[e]) continue;
    assembled[e] = std::make_unique<AssembledFile>();
    prepareAssembledFile(session, target.c_str(), index.entries[e].name.c_str(), index.entries[e].size, *assembled[e],
                         &made);
  }
  EntryResults results(index);
  std::vector<MadeDirectories> madeByPart(static_cast<size_t>(count));
  long long total = 0;
  for (const ListedEntry& e : index.entries) total += e.size;
  auto work = [&](int k, Session& part) {
    decodeTaken(
        part, opened, choice, results, k, [&](size_t entry, int p, const Piece& piece, PieceResult& pieceResult) {
          if (!assembled[entry]) {
            const uint64_t expected = index.trailer.entryHashes[entry];
            EntryPlace place;
            place.overwrite = options.overwrite;
            EntryOutcome outcome =
                extractEntry(part, target.c_str(), index.entries[entry].name.c_str(), static_cast<int>(piece.length),
                             &expected, opened.attributes(entry), &madeByPart[static_cast<size_t>(k)], place);
            results.outcomes[entry] = outcome;
            results.decided[entry] = 1;
            pieceResult.state = outcome == EntryOutcome::Damaged ? PieceState::Damaged : PieceState::Ok;
            return;
          }
          PieceSink sink{assembled[entry].get(), pieceOffset(index.pieces[entry], static_cast<size_t>(p)),
                         &pieceResult};
          Sink to;
          to.write = PieceSink::write;
          to.context = &sink;
          uint64_t hash = decodeEntryInto(part, static_cast<int>(piece.length), &to);
          pieceResult.state = hash == piece.hash ? PieceState::Ok : PieceState::Damaged;
          if (hash != piece.hash) {
            note(part.observer, NoteKind::Damage, "%s: piece %d: checksum mismatch, archive is damaged\n",
                 shown((target + index.entries[entry].name).c_str()).c_str(), p + 1);
            ++part.checksumMismatches;
          }
        });
  };
  // As each part is reported, so are its entries that were lost, and the
  // cut files whose last piece it holds.
  auto done = [&](int k, PartRun&) {
    for (size_t e = 0; e < index.entries.size(); ++e) {
      if (lastPart(index, e) != k || !choice.files[e]) continue;
      const std::string shownName = shown((target + index.entries[e].name).c_str());
      // Stopped by damage, or a piece that failed its checksum.
      if (assembled[e] ? !results.whole(e) : !results.decided[e]) {
        note(session.observer, NoteKind::Damage, "%s: not extracted: its part of the archive is damaged\n",
             shownName.c_str());
        session.noteProblem();
        continue;
      }
      if (!assembled[e]) {
        tally(counts, session, results.outcomes[e]);
        continue;
      }
      long long difference = -1;
      int error = 0;
      for (const PieceResult& p : results.pieces[e]) {
        if (p.difference >= 0 && (difference < 0 || p.difference < difference)) difference = p.difference;
        if (error == 0) error = p.error;
      }
      EntryOutcome outcome = finishAssembledFile(session, *assembled[e], results.whole(e), difference, error,
                                                 index.trailer.entryHashes[e], opened.attributes(e));
      tally(counts, session, outcome);
    }
  };
  runParts(session, count, atOnce, total, "Extracting... ", work, done);
  for (MadeDirectories& m : madeByPart) made.made.insert(m.made.begin(), m.made.end());
  for (size_t i = 0; i < metadata.directories.size(); ++i)
    if (choice.directories[i] && !extractDirectory(session, target.c_str(), metadata.directories[i].name, made))
      session.noteProblem();
  for (size_t i = 0; i < metadata.links.size(); ++i) {
    const Metadata::Link& l = metadata.links[i];
    if (choice.links[i])
      tally(counts, session, extractLink(session, target.c_str(), l.name, l.target, l.attributes, made));
  }
  restoreDirectories(session, target.c_str(), metadata.directories, made);
  if (session.checksumMismatches > 0) result.status = Status::Damaged;
}

void testParallel(Session& session, const ArchiveInput& input, int* readError, std::vector<TestedEntry>& tested,
                  const Options& options, Result& result) {
  ParallelArchive opened;
  Choice choice;
  const int atOnce = openAndChoose(session, input, readError, options, opened, choice, result);
  if (atOnce == 0) return;
  const ParallelIndex& index = opened.index;
  // Tested as listed: the entries taken, in order.
  std::vector<size_t> testedAt(index.entries.size(), 0);
  for (size_t e = 0; e < index.entries.size(); ++e)
    if (choice.files[e]) {
      testedAt[e] = tested.size();
      tested.push_back(TestedEntry{index.entries[e].name, index.entries[e].size, Verdict::NotReached});
    }
  EntryResults results(index);
  long long total = 0;
  for (const ListedEntry& e : index.entries) total += e.size;
  auto work = [&](int k, Session& part) {
    decodeTaken(part, opened, choice, results, k, [&](size_t entry, int, const Piece& piece, PieceResult& pieceResult) {
      uint64_t hash = decodeEntryInto(part, static_cast<int>(piece.length), nullptr);
      const uint64_t expected = index.pieces[entry].size() > 1 ? piece.hash : index.trailer.entryHashes[entry];
      pieceResult.state = hash == expected ? PieceState::Ok : PieceState::Damaged;
    });
  };
  auto done = [&](int k, PartRun&) {
    for (size_t e = 0; e < index.entries.size(); ++e) {
      if (lastPart(index, e) != k || !choice.files[e]) continue;
      TestedEntry& t = tested[testedAt[e]];
      bool damaged = false;
      for (const PieceResult& p : results.pieces[e]) damaged = damaged || p.state == PieceState::Damaged;
      t.verdict = results.whole(e) ? Verdict::Ok : damaged ? Verdict::Damaged : Verdict::NotReached;
      // As the single stream: a line for each entry reached.
      if (t.verdict != Verdict::NotReached) {
        entryBegins(session.observer, EntryAction::Test, index.entries[e].name, index.entries[e].size);
        entryEnds(session.observer, t.verdict == Verdict::Ok ? EntryOutcome::Done : EntryOutcome::Damaged);
      }
      if (t.verdict != Verdict::Ok) result.status = Status::Damaged;
    }
  };
  runParts(session, static_cast<int>(index.parts.size()), atOnce, total, "Testing... ", work, done);
  if (session.checksumMismatches > 0) result.status = Status::Damaged;
}

void extractEntryParallel(Session& session, const ArchiveInput& input, int* readError, const std::string& wanted,
                          const Sink& sink, const Options& options, Result& result) {
  ParallelArchive opened;
  if (!openParallel(session, input, readError, opened, result)) return;
  const ParallelIndex& index = opened.index;
  size_t e = 0;
  while (e < index.entries.size() && index.entries[e].name != wanted) ++e;
  if (e == index.entries.size()) {
    result.status = Status::NotFound;
    result.reason = shown(wanted.c_str()) + ": not in the archive";
    return;
  }
  if (decodingThreads(session, opened, options, result) == 0) return;
  const Entry entry =
      entryOf(index.entries[e].name.c_str(), index.entries[e].size, EntryKind::File, opened.attributes(e));
  CallbackState answers;
  answers.name = shown(wanted.c_str());
  if (sink.begin) {
    answers.reply = sink.begin(sink.context, entry);
    answers.check();
  }
  // The pieces in order, each from the part that holds it; only those
  // parts are decoded, one after another, as far as the piece. The whole
  // entry's checksum is taken on the way.
  Whole whole{&sink, {}};
  Sink forward;
  forward.write = Whole::write;
  forward.context = &whole;
  const std::vector<Piece>& pieces = index.pieces[e];
  bool sound = true;
  for (size_t p = 0; p < pieces.size() && sound; ++p) {
    Session part(session.observer);
    PartDecoder decoder;
    try {
      startPart(part, opened, pieces[p].part, decoder);
      for (size_t line = 0; line < decoder.entryOf.size(); ++line) {
        const size_t other = static_cast<size_t>(decoder.entryOf[line]);
        const Piece& piece = index.pieces[other][static_cast<size_t>(decoder.pieceOf[line])];
        if (other != e || static_cast<size_t>(decoder.pieceOf[line]) != p) {
          decodeEntryInto(part, static_cast<int>(piece.length), nullptr);
          continue;
        }
        uint64_t hash = decodeEntryInto(part, static_cast<int>(piece.length), &forward, &answers);
        sound = pieces.size() == 1 || hash == piece.hash;
        break;
      }
    } catch (ArchiveDamage&) {
      opened.bytes.checkReads();
      sound = false;
    }
    session.state.memory.add(part.state.memory.peak);
    session.state.memory.add(-part.state.memory.peak);
  }
  answers.check();
  const bool verified = sound && whole.hash.digest() == index.trailer.entryHashes[e];
  if (!verified) {
    note(session.observer, NoteKind::Damage, "%s: checksum mismatch, archive is damaged\n",
         shown(wanted.c_str()).c_str());
    ++session.checksumMismatches;
    result.status = Status::Damaged;
  }
  if (sink.end) {
    answers.reply = sink.end(sink.context, entry, verified ? EntryVerdict::Verified : EntryVerdict::Damaged);
    answers.check();
  }
  result.counts.files = 1;
  if (verified) result.counts.extracted = 1;
}

void extractToSinkParallel(Session& session, const ArchiveInput& input, int* readError, const Sink& sink,
                           const Options& options, Result& result) {
  ParallelArchive opened;
  if (!openParallel(session, input, readError, opened, result)) return;
  const ParallelIndex& index = opened.index;
  Choice choice;
  if (!choose(options, index, choice, result)) return;
  if (decodingThreads(session, opened, options, result) == 0) return;
  Result::EntryCounts& counts = result.counts;
  for (char c : choice.files) counts.files += c;
  for (char c : choice.directories) counts.files += c;
  for (char c : choice.links) counts.files += c;
  auto entryAt = [&](size_t e) {
    return entryOf(index.entries[e].name.c_str(), index.entries[e].size, EntryKind::File, opened.attributes(e));
  };
  auto finish = [&](size_t e, bool verified) {
    if (!verified) {
      note(session.observer, NoteKind::Damage, "%s: checksum mismatch, archive is damaged\n",
           shown(index.entries[e].name.c_str()).c_str());
      ++session.checksumMismatches;
      session.noteProblem();
    } else {
      ++counts.extracted;
    }
    if (sink.end) {
      CallbackState answers;
      answers.name = shown(index.entries[e].name.c_str());
      answers.reply = sink.end(sink.context, entryAt(e), verified ? EntryVerdict::Verified : EntryVerdict::Damaged);
      answers.check();
    }
  };
  // The sink takes the entries in order: the parts are decoded one after
  // another, each entry's bytes as its pieces come, its checksum over them.
  std::unique_ptr<Whole> whole;
  size_t open = index.entries.size();  // the entry begun last
  bool sound = true;                   // it is not ended: its pieces so far were sound
  for (int k = 0; k < static_cast<int>(index.parts.size()); ++k) {
    if (!partIsTaken(index, choice, k)) continue;
    Session part(session.observer);
    PartDecoder decoder;
    try {
      startPart(part, opened, k, decoder);
      for (size_t line = 0; line < decoder.entryOf.size(); ++line) {
        const size_t e = static_cast<size_t>(decoder.entryOf[line]);
        const size_t p = static_cast<size_t>(decoder.pieceOf[line]);
        const Piece& piece = index.pieces[e][p];
        // A later piece of an entry that was ended, or never begun since
        // damage stopped the part before its first piece, is passed.
        if (!choice.files[e] || (p > 0 && (e != open || !sound))) {
          decodeEntryInto(part, static_cast<int>(piece.length), nullptr);
          continue;
        }
        CallbackState answers;
        answers.name = shown(index.entries[e].name.c_str());
        if (p == 0) {
          open = e;
          sound = true;
          whole = std::make_unique<Whole>();
          whole->to = &sink;
          if (sink.begin) {
            answers.reply = sink.begin(sink.context, entryAt(e));
            answers.check();
          }
        }
        Sink forward;
        forward.write = Whole::write;
        forward.context = whole.get();
        uint64_t hash = decodeEntryInto(part, static_cast<int>(piece.length), &forward, &answers);
        answers.check();
        // A piece that fails its checksum ends the entry damaged at once.
        const bool pieceSound = index.pieces[e].size() == 1 || hash == piece.hash;
        if (!pieceSound || p + 1 == index.pieces[e].size()) {
          finish(e, pieceSound && whole->hash.digest() == index.trailer.entryHashes[e]);
          sound = false;
        }
      }
      // As extraction and test find it: a part whose stream does not end
      // cleanly, or whose bytes fail their hash, is damaged.
      endPart(part, decoder);
      if (!partIsSound(opened, index.parts[static_cast<size_t>(k)])) archiveDamaged();
    } catch (ArchiveDamage&) {
      opened.bytes.checkReads();
      note(session.observer, NoteKind::Damage, "Part %d of the archive is damaged\n", k + 1);
      ++session.checksumMismatches;
      // The entry it stopped in ends damaged; its later pieces are passed.
      if (open < index.entries.size() && sound) {
        sound = false;
        if (sink.end) sink.end(sink.context, entryAt(open), EntryVerdict::Damaged);
        session.noteProblem();
      }
    }
    session.state.memory.add(part.state.memory.peak);
    session.state.memory.add(-part.state.memory.peak);
  }
  auto handRecorded = [&](const Entry& entry) {
    CallbackState answers;
    answers.name = shown(entry.name.c_str());
    if (sink.begin) answers.reply = sink.begin(sink.context, entry);
    answers.check();
    if (sink.end) answers.reply = sink.end(sink.context, entry, EntryVerdict::Verified);
    answers.check();
    ++counts.extracted;
  };
  const Metadata& metadata = index.trailer.metadata;
  for (size_t i = 0; i < metadata.directories.size(); ++i) {
    if (!choice.directories[i]) continue;
    handRecorded(
        entryOf(metadata.directories[i].name.c_str(), 0, EntryKind::Directory, &metadata.directories[i].attributes));
  }
  for (size_t i = 0; i < metadata.links.size(); ++i) {
    if (!choice.links[i]) continue;
    Entry entry = entryOf(metadata.links[i].name.c_str(), 0, EntryKind::Link, &metadata.links[i].attributes);
    entry.target = metadata.links[i].target;
    handRecorded(entry);
  }
  if (session.checksumMismatches > 0) result.status = Status::Damaged;
}

}  // namespace korvex
