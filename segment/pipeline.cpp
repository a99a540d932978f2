#include <sys/types.h>

#include <cstdio>

#include "driver/failure.h"
#include "driver/fatal.h"
#include "engine/arithmetic_coder.h"
#include "engine/coding_state.h"
#include "segment/segment.h"

namespace {

// A range nested this deep in Cd blocks is always one Default segment.
const int maxDepth = 5;

char inputBuffer[1 << 20];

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
  if (!tmp) {
    reportSystemError("tmpfile");
    fatalError();
  }
  return tmp;
}

// Temporary data that failed to reach the disk would be coded or restored
// wrongly without a word.
void checkTemporary(FILE* tmp) {
  if (ferror(tmp)) {
    reportSystemError("tmpfile");
    fatalError();
  }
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
void transformBlock(int type, FILE* input, long begin, int length, ArithmeticCoder& coder,
                    const char* label, int depth, int before, int rest, int info) {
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
    decode_exe(coder, transformedLength, input, Compare, diff, 0, 0);
  else
    decode_cd(tmp, transformedLength, input, Compare, diff);
  coder.sideFile = nullptr;
  if (diff != 0 || getc(tmp) != EOF) {
    printf("Transform fails at %d, skipping...\n", diff - 1);
    fseek(input, begin, SEEK_SET);
    encodeBlock(Default, input, length, coder, before, rest, -1);
  } else {
    rewind(tmp);
    if (type == Image24b) {
      encodeBlock(Image24b, tmp, transformedLength, coder, before, rest, info);
    } else if (type == Exe) {
      encodeBlock(Exe, tmp, transformedLength, coder, before, rest, -1);
    } else {
      coder.encodeByte(Cd);
      encodeWord(coder, transformedLength);
      segmentAndEncode(tmp, transformedLength, coder, label, depth + 1, before, rest);
    }
  }
  fclose(tmp);
}

}  // namespace

void compressFile(const char* path, int size, ArithmeticCoder& coder) {
  FILE* input = fopen(path, "rb");
  if (!input) {
    reportSystemError(path);
    fatalError();
  }
  setvbuf(input, inputBuffer, _IOFBF, sizeof inputBuffer);
  // The file may have changed since it was listed: exactly the listed size
  // is coded whatever it holds now, the missing bytes as end-of-file (0xFF).
  long actual = fileLength(input);
  if (actual >= 0 && actual < size) {
    printf("%s: shrank to %ld bytes since it was listed, storing %ld bytes of 0xFF in place of the rest\n",
           path, actual, size - actual);
    noteProblem();
  }
  long start = ftell(coder.archive());
  printf("Block segmentation:\n");
  segmentAndEncode(input, size, coder, "", 0, 0, 0);
  if (ferror(input)) {
    reportSystemError(path);
    fatalError();
  }
  fclose(input);
  // Only what reached the archive counts as compressed; the driver reports
  // a failed write.
  if (fflush(coder.archive()) != 0 || ferror(coder.archive())) return;
  printf("Compressed from %ld to %ld bytes.\n", static_cast<long>(size),
         ftell(coder.archive()) - start);
}

void segmentAndEncode(FILE* input, int n, ArithmeticCoder& coder, const char* label, int depth,
                      int before, int after) {
  long begin = ftell(input);
  long end = begin + n;
  char prefix[256];
  snprintf(prefix, sizeof prefix, "%s%s", label, label[0] ? "-" : "");
  if (depth == maxDepth) {
    encodeBlock(Default, input, n, coder, before, after, -1);
    return;
  }
  if (n < 1) return;
  int rest = n + after;
  int type = Default;
  int index = 0;
  int info = 0;
  while (n > 0) {
    int next = detect_block(input, n, type, info);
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
      printf(" %-11s | %-9s |%10d bytes [%ld - %ld]", blockLabel, blockTypeNames[type], length, begin,
             stop - 1);
      switch (type) {
        case Audio:
          printf(" (%s)\n", audioFormatNames[info & 3]);
          encodeBlock(Audio, input, length, coder, before, rest, info);
          break;
        case Image1b:
        case Image8b:
          printf(" (width: %d)\n", info);
          encodeBlock(type, input, length, coder, before, rest, info);
          break;
        case Image24b:
          printf(" (width: %d)\n", info);
          transformBlock(type, input, begin, length, coder, blockLabel, depth, before, rest, info);
          break;
        case Cd:
          printf(" (m%d/f%d)\n", info == 1 ? 1 : 2, info == 3 ? 2 : 1);
          transformBlock(type, input, begin, length, coder, blockLabel, depth, before, rest, info);
          break;
        case Exe:
          printf("\n");
          transformBlock(type, input, begin, length, coder, blockLabel, depth, before, rest, info);
          break;
        default:
          printf("\n");
          encodeBlock(type, input, length, coder, before, rest, -1);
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

void encodeBlock(int type, FILE* input, int length, ArithmeticCoder& coder, int before, int after,
                 int info) {
  coder.encodeByte(type);
  encodeWord(coder, length);
  if (info != -1) encodeWord(coder, info);
  printf("Compressing... ");
  long total = static_cast<long>(before) + length + after;
  long i = before;
  long last = static_cast<long>(before) + length;
  while (i < last) {
    if ((i & 4095) == 0) showProgress(i, total);
    // Up to the next progress point without a test per byte.
    long stop = (i | 4095) + 1;
    if (stop > last) stop = last;
    for (; i < stop; ++i) coder.encodeByte(getc_unlocked(input));
  }
  printf("\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b");
}

int decodeBlocks(FILE* output, int n, ArithmeticCoder& coder, OutputMode mode, int depth,
                 int before, int after) {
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
        length = decode_exe(coder, length, output, mode, diff, before, static_cast<int>(total));
        break;
      case Cd: {
        // The CD layout is never more than two bytes longer than its block.
        if (length > remaining + 2) archiveDamaged();
        FILE* tmp = openTemporary();
        decodeBlocks(tmp, length, coder, Write, depth + 1, before + sum,
                     static_cast<int>(total - length));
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
            showProgress(i, total);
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
