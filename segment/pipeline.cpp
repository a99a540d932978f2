// The segment pipeline: cutting files into blocks, transforms and their checks, coding and decoding segments.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/assert.h"
#include "common/errors.h"
#include "common/stream_format.h"
#include "common/unique_file.h"
#include "models/arithmetic_coder.h"
#include "segment/segment.h"
#include "segment/session.h"

namespace korvex {

namespace {

// A range nested this deep in Cd blocks is always one Default segment.
const int maxDepth = 5;

UniqueFile openTemporary() {
  UniqueFile tmp(tmpfile());
  if (!tmp) systemFailure("tmpfile");
  return tmp;
}

// Temporary data that failed to reach the disk would be coded or restored
// wrongly without a word.
void checkTemporary(FILE* tmp) {
  if (ferror(tmp)) systemFailure("tmpfile");
}

// Feeds length bytes of input from begin to hash, bytes past the end as
// 0xFF (as the coder stores them).
void hashRange(FILE* input, long begin, int length, ContentHash& hash) {
  fseek(input, begin, SEEK_SET);
  unsigned char chunk[1 << 14];
  for (int left = length; left > 0;) {
    size_t want = left < static_cast<int>(sizeof chunk) ? static_cast<size_t>(left) : sizeof chunk;
    size_t got = fread(chunk, 1, want, input);
    if (got < want) std::memset(chunk + got, 0xFF, want - got);
    hash.update(chunk, want);
    left -= static_cast<int>(want);
  }
}

// The file as it was when its coding began; compared when it ends.
bool sameFileState(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Opens a file that was listed; what took its place since, when it is not a
// regular file (a FIFO would block), ends the run.
UniqueFile openRegularFile(const char* path) {
  UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) systemFailure(path);
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    systemFailure(path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  UniqueFile input = UniqueFile::adopt(fd, "rb");
  if (!input) systemFailure(path);
  return input;
}

// Rewrites a block into tmp, checks the inverse reproduces it and codes
// either the transformed block or, when the check fails, the plain bytes.
void transformBlock(Session& session, BlockType type, FILE* input, long begin, int length, const char* label, int depth,
                    long long before, long long rest, int info, ContentHash* hash) {
  ArithmeticCoder& coder = *session.coder;
  UniqueFile owner = openTemporary();
  FILE* tmp = owner.get();
  if (type == BlockType::Image24b)
    encodeColourDeltas(input, tmp, length, info);
  else if (type == BlockType::Exe)
    encodeExe(input, tmp, length, static_cast<int>(begin));
  else
    encodeCd(input, tmp, length, info);
  fflush(tmp);
  checkTemporary(tmp);
  int transformedLength = static_cast<int>(ftell(tmp));
  rewind(tmp);
  coder.sideFile = tmp;
  fseek(input, begin, SEEK_SET);
  FirstDifference diff;
  if (type == BlockType::Image24b)
    decodeColourDeltas(coder, transformedLength, info, input, OutputMode::Compare, diff);
  else if (type == BlockType::Exe)
    decodeExe(coder, transformedLength, input, OutputMode::Compare, diff, nullptr, 0, 0);
  else
    decodeCd(tmp, transformedLength, input, OutputMode::Compare, diff);
  coder.sideFile = nullptr;
  if (diff || getc(tmp) != EOF) {
    // Bytes left over, with none that differed, are reported at -1.
    note(session.observer, NoteKind::Info, "Transform fails at %d, skipping...\n", diff.value_or(-1));
    fseek(input, begin, SEEK_SET);
    encodeBlock(session, BlockType::Default, input, length, before, rest, std::nullopt, hash);
  } else {
    if (hash) hashRange(input, begin, length, *hash);
    rewind(tmp);
    if (type == BlockType::Image24b) {
      encodeBlock(session, BlockType::Image24b, tmp, transformedLength, before, rest, info);
    } else if (type == BlockType::Exe) {
      encodeBlock(session, BlockType::Exe, tmp, transformedLength, before, rest, std::nullopt);
    } else {
      coder.encodeByte(format::typeByte(BlockType::Cd));
      encodeWord(coder, static_cast<uint32_t>(transformedLength));
      segmentAndEncode(session, tmp, transformedLength, label, depth + 1, before, rest);
    }
  }
}

}  // namespace

uint64_t compressStream(Session& session, FILE* input, int size, const char* name) {
  ArithmeticCoder& coder = *session.coder;
  // The file may have changed since it was listed: exactly the listed size
  // is coded whatever it holds now, missing bytes as end-of-file (0xFF). A
  // change before or during the coding is reported.
  struct stat before, after;
  const int fd = fileno(input);
  bool known = fd >= 0 && fstat(fd, &before) == 0;
  bool changed = known && before.st_size != size;
  ContentHash hash;
  session.entryHash = &hash;
  long start = ftell(coder.archive());
  say(session.observer, "Block segmentation:\n");
  // Not left pointing at this frame's hash, however the coding ends.
  struct ClearHash {
    Session& session;
    ~ClearHash() { session.entryHash = nullptr; }
  } clearHash{session};
  segmentAndEncode(session, input, size, "", 0, 0, 0);
  if (ferror(input)) systemFailure(name, errno);
  if (known && (fstat(fd, &after) != 0 || !sameFileState(before, after))) changed = true;
  if (changed) {
    note(session.observer, NoteKind::Changed, "%s: file changed as we read it\n", shown(name).c_str());
    session.noteProblem();
  }
  // Only what reached the archive counts as compressed; the driver reports
  // a failed write.
  if (fflush(coder.archive()) != 0 || ferror(coder.archive())) return hash.digest();
  say(session.observer, "Compressed from %ld to %ld bytes.\n", static_cast<long>(size), ftell(coder.archive()) - start);
  return hash.digest();
}

uint64_t compressFile(Session& session, const char* path, int size) {
  UniqueFile input = openRegularFile(path);
  setvbuf(input.get(), session.inputBuffer(), _IOFBF, Session::inputBufferSize);
  return compressStream(session, input.get(), size, path);
}

void segmentAndEncode(Session& session, FILE* input, int n, const char* label, int depth, long long before,
                      long long after) {
  const Observer& observer = session.observer;
  long begin = ftell(input);
  long end = begin + n;
  char prefix[256];
  snprintf(prefix, sizeof prefix, "%s%s", label, label[0] ? "-" : "");
  if (depth == maxDepth) {
    encodeBlock(session, BlockType::Default, input, n, before, after, std::nullopt);
    return;
  }
  if (n < 1) return;
  long long rest = n + after;
  // Only the file's own bytes are hashed, not those of a transformed layer.
  ContentHash* hash = depth == 0 ? session.entryHash : nullptr;
  BlockType type = BlockType::Default;
  int index = 0;
  int info = 0;
  while (n > 0) {
    BlockType next = BlockType::Default;
    const long stop = nextBlockEnd(session.detection, input, n, begin, end, type, info, next);
    fseek(input, begin, SEEK_SET);
    int length = static_cast<int>(stop - begin);
    if (length > 0) {
      rest -= length;
      char blockLabel[272];
      snprintf(blockLabel, sizeof blockLabel, "%s%d", prefix, index);
      // What the kind adds to its line of the report.
      char extra[64] = "";
      switch (type) {
        case BlockType::Audio: snprintf(extra, sizeof extra, "(%s)", audioFormatNames[info & 3]); break;
        case BlockType::Image1b:
        case BlockType::Image8b:
        case BlockType::Image24b: snprintf(extra, sizeof extra, "(width: %d)", info); break;
        case BlockType::Cd: snprintf(extra, sizeof extra, "(m%d/f%d)", info == 1 ? 1 : 2, info == 3 ? 2 : 1); break;
        default: break;
      }
      Event block{EventKind::Block, blockLabel, begin, stop - 1};
      block.detail = blockTypeName(type);
      block.extra = extra;
      block.size = length;
      notify(observer, block);
      switch (type) {
        case BlockType::Image24b:
        case BlockType::Cd:
        case BlockType::Exe:
          transformBlock(session, type, input, begin, length, blockLabel, depth, before, rest, info, hash);
          break;
        case BlockType::Audio:
        case BlockType::Image1b:
        case BlockType::Image8b: encodeBlock(session, type, input, length, before, rest, info, hash); break;
        default: encodeBlock(session, type, input, length, before, rest, std::nullopt, hash); break;
      }
      ++index;
      before += length;
      // Where the next detection starts, whatever the block's coding read.
      fseek(input, stop, SEEK_SET);
    }
    begin = stop;
    n -= length;
    type = next;
  }
}

void encodeBlock(Session& session, BlockType type, FILE* input, int length, long long before, long long after,
                 std::optional<int> info, ContentHash* hash) {
  ArithmeticCoder& coder = *session.coder;
  const Observer& observer = session.observer;
  // The decoder reads an info word by the type alone.
  KORVEX_ASSERT(info.has_value() == format::blockHasInfo(type));
  coder.encodeByte(format::typeByte(type));
  encodeWord(coder, static_cast<uint32_t>(length));
  if (info) encodeWord(coder, static_cast<uint32_t>(*info));
  notify(observer, Event{EventKind::ProgressBegin, "Compressing... ", 0, 0});
  long long total = before + length + after;
  long long i = before;
  long long last = before + length;
  while (i < last) {
    if ((i & 4095) == 0) sayProgress(observer, i, total);
    // Up to the next progress point without a test per byte.
    long long stop = (i | 4095) + 1;
    if (stop > last) stop = last;
    // A piece at a time: the hash takes it whole, and bytes past the end
    // of the input are coded as the end-of-file value's low byte, 0xFF.
    unsigned char chunk[4096];
    size_t want = static_cast<size_t>(stop - i);
    size_t got = fread(chunk, 1, want, input);
    if (got < want) std::memset(chunk + got, 0xFF, want - got);
    if (hash) hash->update(chunk, want);
    for (size_t k = 0; k < want; ++k) coder.encodeByte(chunk[k]);
    i = stop;
  }
  notify(observer, Event{EventKind::ProgressEnd, "", 0, 0});
}

FirstDifference decodeBlocks(Session& session, FILE* output, int n, OutputMode mode, int depth, long long before,
                             long long after) {
  ArithmeticCoder& coder = *session.coder;
  // Sums of lengths are taken in 64 bits: an entry can be 2 GiB less a
  // byte and a CD layer two bytes longer than its block.
  long long total = static_cast<long long>(n) + after;
  int sum = 0;
  FirstDifference diff;
  while (sum < n) {
    const std::optional<BlockType> stored = format::blockTypeFromByte(coder.decodeByte());
    // An unknown type reads no info word; it is rejected below.
    const BlockType type = stored.value_or(BlockType::Default);
    int length = static_cast<int>(decodeWord(coder));
    int info = format::blockHasInfo(type) ? static_cast<int>(decodeWord(coder)) : 0;
    int remaining = n - sum;
    // Nothing a sound archive holds: an unknown type, a length that cannot
    // fit the entry, nesting deeper than the pipeline writes, a stream that
    // ended early.
    if (coder.exhausted() || !stored || length < 0 || (depth >= maxDepth && type != BlockType::Default))
      archiveDamaged();
    switch (type) {
      case BlockType::Image24b:
        if (info <= 0 || length > remaining || length % info != 0) archiveDamaged();
        length = decodeColourDeltas(coder, length, info, output, mode, diff);
        break;
      case BlockType::Exe:
        if (length < 4 || length - 4 > remaining) archiveDamaged();
        length = decodeExe(coder, length, output, mode, diff, &session.observer, before, total);
        break;
      case BlockType::Cd: {
        // The CD layout is never more than two bytes longer than its block.
        if (static_cast<long long>(length) > static_cast<long long>(remaining) + 2) archiveDamaged();
        // Closed however the nested decode ends: damage there throws.
        UniqueFile tmp = openTemporary();
        (void)decodeBlocks(session, tmp.get(), length, OutputMode::Write, depth + 1, before + sum, total - length);
        fflush(tmp.get());
        checkTemporary(tmp.get());
        rewind(tmp.get());
        length = decodeCd(tmp.get(), length, output, mode, diff);
        break;
      }
      default: {
        if (length > remaining) archiveDamaged();
        long long i = before + sum;
        long long last = i + length;
        while (i < last) {
          if ((i & 4095) == 0) {
            sayProgress(session.observer, i, total);
            if (coder.exhausted()) archiveDamaged();
          }
          long long stop = (i | 4095) + 1;
          if (stop > last) stop = last;
          if (mode == OutputMode::Write) {
            for (; i < stop; ++i) {
              int c = coder.decodeByte();
              if (c < 0) archiveDamaged();
              putc_unlocked(c, output);
            }
          } else if (mode == OutputMode::Compare) {
            for (; i < stop; ++i) {
              int c = coder.decodeByte();
              if (c < 0) archiveDamaged();
              if (getc_unlocked(output) != c && !diff) {
                diff = static_cast<int>(i);
                mode = OutputMode::Discard;
                ++i;
                break;
              }
            }
          } else {
            for (; i < stop; ++i)
              if (coder.decodeByte() < 0) archiveDamaged();
          }
        }
        break;
      }
    }
    // Every segment the pipeline writes holds at least one byte, so a
    // damaged stream cannot keep this loop from advancing.
    if (length <= 0 || length > remaining || coder.exhausted()) archiveDamaged();
    sum += length;
  }
  return diff;
}

}  // namespace korvex
