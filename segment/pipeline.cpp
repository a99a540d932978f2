#include <sys/types.h>

#include <cerrno>
#include <cstdio>

#include "common/errors.h"
#include "models/arithmetic_coder.h"
#include "segment/segment.h"
#include "segment/session.h"

namespace korvex {

namespace {

// A range nested this deep in Cd blocks is always one Default segment.
const int maxDepth = 5;

void encodeWord(ArithmeticCoder& coder, int value) {
  for (int shift = 24; shift >= 0; shift -= 8) coder.encodeByte((value >> shift) & 0xFF);
}

int decodeWord(ArithmeticCoder& coder) {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | (static_cast<unsigned>(coder.decodeByte()) & 0xFF);
  return static_cast<int>(value);
}

bool hasInfo(int type) { return type == Image1b || type == Image8b || type == Image24b || type == Audio; }

FILE* openTemporary() {
  FILE* tmp = tmpfile();
  if (!tmp) systemFailure("tmpfile");
  return tmp;
}

// Temporary data that failed to reach the disk would be coded or restored
// wrongly without a word.
void checkTemporary(FILE* tmp) {
  if (ferror(tmp)) systemFailure("tmpfile");
}

long fileLength(FILE* f) {
  long here = ftell(f);
  fseek(f, 0, SEEK_END);
  long end = ftell(f);
  fseek(f, here, SEEK_SET);
  return end;
}

// Rewrites a block into tmp, checks the inverse reproduces it and codes
// either the transformed block or, when the check fails, the plain bytes.
void transformBlock(Session& session, int type, FILE* input, long begin, int length, const char* label,
                    int depth, int before, int rest, int info) {
  ArithmeticCoder& coder = *session.coder;
  FILE* tmp = openTemporary();
  if (type == Image24b)
    encode_colour_deltas(input, tmp, length, info);
  else if (type == Exe)
    encode_exe(input, tmp, length, static_cast<int>(begin));
  else
    encode_cd(input, tmp, length, info);
  fflush(tmp);
  checkTemporary(tmp);
  int transformedLength = static_cast<int>(ftell(tmp));
  rewind(tmp);
  coder.sideFile = tmp;
  fseek(input, begin, SEEK_SET);
  int diff = 0;
  if (type == Image24b)
    decode_colour_deltas(coder, transformedLength, info, input, Compare, diff);
  else if (type == Exe)
    decode_exe(coder, transformedLength, input, Compare, diff, nullptr, 0, 0);
  else
    decode_cd(tmp, transformedLength, input, Compare, diff);
  coder.sideFile = nullptr;
  if (diff != 0 || getc(tmp) != EOF) {
    say(session.observer, "Transform fails at %d, skipping...\n", diff - 1);
    fseek(input, begin, SEEK_SET);
    encodeBlock(session, Default, input, length, before, rest, -1);
  } else {
    rewind(tmp);
    if (type == Image24b) {
      encodeBlock(session, Image24b, tmp, transformedLength, before, rest, info);
    } else if (type == Exe) {
      encodeBlock(session, Exe, tmp, transformedLength, before, rest, -1);
    } else {
      coder.encodeByte(Cd);
      encodeWord(coder, transformedLength);
      segmentAndEncode(session, tmp, transformedLength, label, depth + 1, before, rest);
    }
  }
  fclose(tmp);
}

}  // namespace

void compressFile(Session& session, const char* path, int size) {
  ArithmeticCoder& coder = *session.coder;
  FILE* input = fopen(path, "rb");
  if (!input) systemFailure(path);
  setvbuf(input, session.inputBuffer(), _IOFBF, Session::inputBufferSize);
  // The file may have changed since it was listed: exactly the listed size
  // is coded whatever it holds now, the missing bytes as end-of-file (0xFF).
  long actual = fileLength(input);
  if (actual >= 0 && actual < size) {
    sayProblem(session.observer,
               "%s: shrank to %ld bytes since it was listed, storing %ld bytes of 0xFF in place of the rest\n",
               path, actual, size - actual);
    session.noteProblem();
  }
  long start = ftell(coder.archive());
  say(session.observer, "Block segmentation:\n");
  segmentAndEncode(session, input, size, "", 0, 0, 0);
  if (ferror(input)) {
    int error = errno;
    fclose(input);
    systemFailure(path, error);
  }
  fclose(input);
  // Only what reached the archive counts as compressed; the driver reports
  // a failed write.
  if (fflush(coder.archive()) != 0 || ferror(coder.archive())) return;
  say(session.observer, "Compressed from %ld to %ld bytes.\n", static_cast<long>(size),
      ftell(coder.archive()) - start);
}

void segmentAndEncode(Session& session, FILE* input, int n, const char* label, int depth, int before,
                      int after) {
  const Observer& observer = session.observer;
  long begin = ftell(input);
  long end = begin + n;
  char prefix[256];
  snprintf(prefix, sizeof prefix, "%s%s", label, label[0] ? "-" : "");
  if (depth == maxDepth) {
    encodeBlock(session, Default, input, n, before, after, -1);
    return;
  }
  if (n < 1) return;
  int rest = n + after;
  int type = Default;
  int index = 0;
  int info = 0;
  while (n > 0) {
    int next = detect_block(session.detection, input, n, type, info);
    long stop = ftell(input);
    fseek(input, begin, SEEK_SET);
    if (next < 0) {
      // The stream ended inside the range: the rest is one plain block.
      stop = end;
      type = next = Default;
    } else if (stop > end) {
      stop = begin + 1;
      type = Default;
    }
    int length = static_cast<int>(stop - begin);
    if (length > 0) {
      rest -= length;
      char blockLabel[272];
      snprintf(blockLabel, sizeof blockLabel, "%s%d", prefix, index);
      char line[400];
      int used = snprintf(line, sizeof line, " %-11s | %-9s |%10d bytes [%ld - %ld]", blockLabel,
                          blockTypeNames[type], length, begin, stop - 1);
      char* tail = line + (used < 0 ? 0 : used);
      const size_t room = sizeof line - static_cast<size_t>(tail - line);
      switch (type) {
        case Audio:
          snprintf(tail, room, " (%s)\n", audioFormatNames[info & 3]);
          say(observer, "%s", line);
          encodeBlock(session, Audio, input, length, before, rest, info);
          break;
        case Image1b:
        case Image8b:
          snprintf(tail, room, " (width: %d)\n", info);
          say(observer, "%s", line);
          encodeBlock(session, type, input, length, before, rest, info);
          break;
        case Image24b:
          snprintf(tail, room, " (width: %d)\n", info);
          say(observer, "%s", line);
          transformBlock(session, type, input, begin, length, blockLabel, depth, before, rest, info);
          break;
        case Cd:
          snprintf(tail, room, " (m%d/f%d)\n", info == 1 ? 1 : 2, info == 3 ? 2 : 1);
          say(observer, "%s", line);
          transformBlock(session, type, input, begin, length, blockLabel, depth, before, rest, info);
          break;
        case Exe:
          snprintf(tail, room, "\n");
          say(observer, "%s", line);
          transformBlock(session, type, input, begin, length, blockLabel, depth, before, rest, info);
          break;
        default:
          snprintf(tail, room, "\n");
          say(observer, "%s", line);
          encodeBlock(session, type, input, length, before, rest, -1);
          break;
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

void encodeBlock(Session& session, int type, FILE* input, int length, int before, int after, int info) {
  ArithmeticCoder& coder = *session.coder;
  const Observer& observer = session.observer;
  coder.encodeByte(type);
  encodeWord(coder, length);
  if (info != -1) encodeWord(coder, info);
  observer.emit(Event{EventKind::ProgressBegin, "Compressing... ", 0, 0});
  long total = static_cast<long>(before) + length + after;
  long i = before;
  long last = static_cast<long>(before) + length;
  while (i < last) {
    if ((i & 4095) == 0) sayProgress(observer, i, total);
    // Up to the next progress point without a test per byte.
    long stop = (i | 4095) + 1;
    if (stop > last) stop = last;
    for (; i < stop; ++i) coder.encodeByte(getc_unlocked(input));
  }
  observer.emit(Event{EventKind::ProgressEnd, "", 0, 0});
}

int decodeBlocks(Session& session, FILE* output, int n, OutputMode mode, int depth, int before, int after) {
  ArithmeticCoder& coder = *session.coder;
  long total = static_cast<long>(n) + after;
  int sum = 0;
  int diff = 0;
  while (sum < n) {
    int type = coder.decodeByte();
    int length = decodeWord(coder);
    int info = hasInfo(type) ? decodeWord(coder) : 0;
    int remaining = n - sum;
    // Nothing a sound archive holds: an unknown type, a length that cannot
    // fit the entry, nesting deeper than the pipeline writes, a stream that
    // ended early.
    if (coder.exhausted() || type < 0 || type > Cd || length < 0 ||
        (depth >= maxDepth && type != Default))
      archiveDamaged();
    switch (type) {
      case Image24b:
        if (info <= 0 || length > remaining || length % info != 0) archiveDamaged();
        length = decode_colour_deltas(coder, length, info, output, mode, diff);
        break;
      case Exe:
        if (length < 4 || length - 4 > remaining) archiveDamaged();
        length = decode_exe(coder, length, output, mode, diff, &session.observer, before, total);
        break;
      case Cd: {
        // The CD layout is never more than two bytes longer than its block.
        if (length > remaining + 2) archiveDamaged();
        FILE* tmp = openTemporary();
        decodeBlocks(session, tmp, length, Write, depth + 1, before + sum, static_cast<int>(total - length));
        fflush(tmp);
        checkTemporary(tmp);
        rewind(tmp);
        length = decode_cd(tmp, length, output, mode, diff);
        fclose(tmp);
        break;
      }
      default: {
        if (length > remaining) archiveDamaged();
        long i = static_cast<long>(before) + sum;
        long last = i + length;
        while (i < last) {
          if ((i & 4095) == 0) {
            sayProgress(session.observer, i, total);
            if (coder.exhausted()) archiveDamaged();
          }
          long stop = (i | 4095) + 1;
          if (stop > last) stop = last;
          if (mode == Write) {
            for (; i < stop; ++i) {
              int c = coder.decodeByte();
              if (c < 0) archiveDamaged();
              putc_unlocked(c, output);
            }
          } else if (mode == Compare) {
            for (; i < stop; ++i) {
              int c = coder.decodeByte();
              if (c < 0) archiveDamaged();
              if (getc_unlocked(output) != c && diff == 0) {
                diff = static_cast<int>(i + 1);
                mode = Discard;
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
