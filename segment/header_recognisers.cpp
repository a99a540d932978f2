// Audio and image header recognisers of the block detector. Each keeps a
// candidate (scan index of a signature byte, 0 = none) and checks the header
// fields as the scan passes their last byte; only MOD, S3M and TIFF read ahead.
#include <climits>
#include <cstdlib>

#include "segment/detect_scan.h"
#include "segment/segment.h"

namespace korvex {

namespace {

constexpr uint32_t fourCc(char a, char b, char c, char e) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8) | static_cast<uint8_t>(e);
}

int le16(const uint8_t* p) { return p[0] | (p[1] << 8); }
int32_t le32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}

constexpr bool isSignatureEnd(int c) {
  return c == 'F' || c == 'M' || c == '.' || c == 'N' || c == '4' || c == '8' || c == 0x00 ||
         c == '\n' || c == 0xDA || c == 0x18;
}

}  // namespace

// "RIFF", "FORM", "BM", the five MOD signatures, S3M's 1A 10 00 00, the
// TGA starts, "P4\n".."P6\n" and SGI's 01 DA.
const bool HeaderRecognisers::signatureEnd[256] = {
#define E(i) isSignatureEnd(i), isSignatureEnd(i + 1), isSignatureEnd(i + 2), isSignatureEnd(i + 3)
#define E16(i) E(i), E(i + 4), E(i + 8), E(i + 12)
    E16(0),   E16(16),  E16(32),  E16(48),  E16(64),  E16(80),  E16(96),  E16(112),
    E16(128), E16(144), E16(160), E16(176), E16(192), E16(208), E16(224), E16(240),
#undef E16
#undef E
};

bool HeaderRecognisers::wave(DetectScan& d, int& info) {
  if (d.recent4 == fourCc('R', 'I', 'F', 'F')) {
    riffAt = d.k;
    waveSkipped = 0;
    return false;
  }
  if (riffAt == 0) return false;
  const long long p = static_cast<long long>(d.k) - riffAt + 3;  // offset from the "R"
  const int32_t littleValue = static_cast<int32_t>(byteSwap32(d.recent4));
  if (p == 7) {
    riffSize = littleValue;
  } else if (p == 11) {
    if (d.recent4 != fourCc('W', 'A', 'V', 'E')) riffAt = 0;
  } else if (p == 19) {
    if (d.prior4 != fourCc('f', 'm', 't', ' ') || littleValue != 16) riffAt = 0;
  } else if (p == 23) {
    waveChannels = littleEndian16(d.recent4);
  } else if (p == 35) {
    waveBits = littleEndian16(d.recent4);
  } else if (p == 43 + waveSkipped) {
    const long long z = littleValue;
    if (d.prior4 != fourCc('d', 'a', 't', 'a')) {
      waveSkipped += z + 8;
      if (waveSkipped > 0xFFFFF) riffAt = 0;
      return false;
    }
    const int frame = (waveBits / 8) * waveChannels;
    const bool valid = (waveChannels == 1 || waveChannels == 2) &&
                       (waveBits == 8 || waveBits == 16) && z > 0 && z + 35 < riffSize &&
                       z % frame == 0;
    const int at = riffAt - 3;
    riffAt = 0;
    if (valid)
      return announceHeader(d, at, 44 + waveSkipped, z, Audio, waveChannels + waveBits / 4 - 3,
                            info);
  }
  return false;
}

bool HeaderRecognisers::aiff(DetectScan& d, int& info) {
  if (d.recent4 == fourCc('F', 'O', 'R', 'M')) {
    formAt = d.k;
    aiffSkipped = 0;
    return false;
  }
  if (formAt == 0) return false;
  const long long p = static_cast<long long>(d.k) - formAt + 3;  // offset from the "F"
  if (p == 11) {
    if (d.recent4 != fourCc('A', 'I', 'F', 'F')) formAt = 0;
  } else if (p == 15) {
    if (d.recent4 != fourCc('C', 'O', 'M', 'M')) formAt = 0;
  } else if (p == 21) {
    aiffChannels = d.recent4 & 0xFFFF;
    if (aiffChannels != 1 && aiffChannels != 2) formAt = 0;
  } else if (p == 27) {
    const int sampleSize = d.recent4 & 0xFFFF;
    if (sampleSize != 8 && sampleSize != 16)
      formAt = 0;
    else
      aiffFormat = aiffChannels + sampleSize / 4 + 1;
  } else if (p == 45 + aiffSkipped) {
    const long long z = static_cast<int32_t>(d.recent4);
    if (d.prior4 == fourCc('S', 'S', 'N', 'D')) {
      const int at = formAt - 3;
      formAt = 0;
      return announceHeader(d, at, 54 + aiffSkipped, z - 8, Audio, aiffFormat, info);
    }
    aiffSkipped += z + (z & 1) + 8;
    if (aiffSkipped > 1024) formAt = 0;
  }
  return false;
}

bool HeaderRecognisers::mod(DetectScan& d, int& info) {
  const uint32_t sig = d.recent4;
  if (sig != fourCc('M', '.', 'K', '.') && sig != fourCc('6', 'C', 'H', 'N') &&
      sig != fourCc('8', 'C', 'H', 'N') && sig != fourCc('F', 'L', 'T', '4') &&
      sig != fourCc('F', 'L', 'T', '8'))
    return false;
  if ((d.prior4 & 0xC0C0C0C0) != 0 || d.k <= 1082) return false;
  const int first = sig >> 24;
  const int last = sig & 0xFF;
  const int channels = first == '6' ? 6 : (first == '8' || last == '8') ? 8 : 4;
  const int at = d.k - 1083;
  uint8_t module[1080];
  readAt(d.input, d.start + at, module, 1080);
  d.restorePosition();
  long long sampleBytes = 0;
  for (int j = 0; j < 31; ++j) {
    const uint8_t* word = module + 42 + 30 * j;
    sampleBytes += 2 * ((word[0] << 8) | word[1]);
  }
  int patterns = 0;
  for (int i = 952; i < 1080; ++i)
    if (module[i] > patterns) patterns = module[i];
  patterns += 1;
  if (patterns > 64) return false;
  return announceHeader(d, at, 1084 + static_cast<long long>(patterns) * channels * 256,
                        sampleBytes, Audio, 4, info);
}

bool HeaderRecognisers::s3m(DetectScan& d, int& info) {
  // The signature sits at module offsets 28-31; a module starting before
  // the scan start is not ours to report.
  if (d.recent4 == 0x1A100000 && d.k >= 31) {
    s3mAt = d.k;
    orderCount = instrumentCount = 0;
    return false;
  }
  if (s3mAt == 0) return false;
  const int p = d.k - s3mAt + 31;
  if (p == 33) {
    orderCount = littleEndian16(d.recent4);
  } else if (p == 35) {
    instrumentCount = littleEndian16(d.recent4);
  } else if (p == 47) {
    const int at = s3mAt - 31;
    s3mAt = 0;
    if (((d.prior4 >> 16) & 0xFF) != 0x13 || d.recent4 != fourCc('S', 'C', 'R', 'M') ||
        instrumentCount <= 0)
      return false;
    const long long module = d.start + at;
    long long smallestStart = 0x10000;
    long long largestEnd = 0;
    bool badFlags = false;
    for (int j = 0; j < instrumentCount; ++j) {
      uint8_t pointer[2];
      readAt(d.input, module + 96 + orderCount + 2 * j, pointer, 2);
      uint8_t instrument[32];
      readAt(d.input, module + static_cast<long long>(le16(pointer)) * 16, instrument, 32);
      if (instrument[0] != 1) continue;
      if (instrument[31] >= 2) badFlags = true;
      const long long sampleStart = static_cast<long long>(le16(instrument + 14)) * 16;
      const long long sampleEnd = sampleStart + le16(instrument + 16);
      if (sampleStart < smallestStart) smallestStart = sampleStart;
      if (sampleEnd > largestEnd) largestEnd = sampleEnd;
    }
    d.restorePosition();
    if (badFlags || smallestStart > 0xFFFF) return false;
    return announceHeader(d, at, smallestStart, largestEnd - smallestStart, Audio, 0, info);
  }
  return false;
}

bool HeaderRecognisers::bmp(DetectScan& d, int& info) {
  if ((d.recent4 & 0xFFFF) == 0x424D) {
    bmpAt = d.k;
    bmpDataOffset = bmpWidth = bmpHeight = bmpBits = 0;
    return false;
  }
  if (bmpAt == 0) return false;
  const int p = d.k - bmpAt + 1;  // offset from the "B"
  const int32_t littleValue = static_cast<int32_t>(byteSwap32(d.recent4));
  if (p == 13) {
    bmpDataOffset = littleValue;
  } else if (p == 17) {
    if (littleValue != 40) bmpAt = 0;
  } else if (p == 21) {
    bmpWidth = littleValue;
    if (bmpWidth < 1 || bmpWidth > 0x30000) bmpAt = 0;
  } else if (p == 25) {
    const long long height = std::llabs(static_cast<long long>(littleValue));
    if (height < 1 || height > 65536) bmpAt = 0;
    bmpHeight = static_cast<int>(height);
  } else if (p == 28) {
    bmpBits = d.recent4 & 0xFF;
    if (bmpBits != 1 && bmpBits != 8 && bmpBits != 24) bmpAt = 0;
  } else if (p == 32) {
    const int at = bmpAt - 1;
    bmpAt = 0;
    if (d.recent4 != 0) return false;
    long long row;
    int type;
    if (bmpBits == 1) {
      row = ((bmpWidth - 1) >> 5) * 4 + 4;
      type = Image1b;
    } else if (bmpBits == 8) {
      row = (bmpWidth + 3) & ~3;
      type = Image8b;
    } else {
      row = (static_cast<long long>(bmpWidth) * 3 + 3) & ~3LL;
      type = Image24b;
    }
    return announceHeader(d, at, bmpDataOffset, row * bmpHeight, type, row, info);
  }
  return false;
}

bool HeaderRecognisers::pnm(DetectScan& d, int& info) {
  if ((d.recent4 & 0xFFF0FF) == 0x50300A) {
    const int digit = ((d.recent4 >> 8) & 0xFF) - '0';
    if (digit >= 4 && digit <= 6) {
      pnmAt = d.k;
      pnmKind = digit;
      pnmInComment = false;
      pnmWidth = pnmHeight = pnmMaxValue = 0;
      tokenLength = 0;
      return false;
    }
  }
  if (pnmAt == 0) return false;
  const char c = static_cast<char>(d.recent4 & 0xFF);
  // Parses the token into a field; a zero (or out-of-range) value drops the
  // candidate, success restarts the token with the terminating byte.
  auto parse = [&](long long& field, long long limit) {
    token[tokenLength] = 0;
    const long long value = std::strtoll(token, nullptr, 10);
    if (value == 0 || value > limit || value < INT_MIN) {
      pnmAt = 0;
      return;
    }
    field = value;
    token[0] = c;
    tokenLength = 1;
  };
  auto store = [&]() {
    if (tokenLength + 1 >= 32) {
      pnmAt = 0;
      return;
    }
    token[tokenLength++] = c;
  };
  if (pnmInComment) {
    if (c == '\n') pnmInComment = false;
  } else if (d.k == pnmAt + 1 && c == '#') {
    pnmInComment = true;
  } else if (tokenLength == 0) {
    store();
  } else if (c == ' ' && pnmWidth == 0) {
    parse(pnmWidth, INT_MAX);
  } else if (c == '\n') {
    if (pnmHeight == 0)
      parse(pnmHeight, INT_MAX);
    else if (pnmMaxValue == 0 && pnmKind != 4)
      parse(pnmMaxValue, 255);
    else
      store();
  } else {
    store();
  }
  if (pnmAt == 0) return false;

  long long row;
  long long dataLength;
  int type;
  if (pnmWidth != 0 && pnmHeight != 0 && pnmKind == 4 && pnmMaxValue == 0) {
    type = Image1b;
    row = (pnmWidth + 7) / 8;
    dataLength = row * pnmHeight;
  } else if (pnmMaxValue != 0 && pnmKind == 5) {
    type = Image8b;
    row = pnmWidth;
    dataLength = pnmWidth * pnmHeight;
  } else if (pnmMaxValue != 0 && pnmKind == 6) {
    type = Image24b;
    row = pnmWidth * 3;
    dataLength = pnmWidth * pnmHeight * 3;
  } else {
    return false;
  }
  const int at = pnmAt - 2;
  const int headerLength = d.k - pnmAt + 3;
  pnmAt = 0;
  return announceHeader(d, at, headerLength, dataLength, type, row, info);
}

bool HeaderRecognisers::sgi(DetectScan& d, int& info) {
  if ((d.recent4 & 0xFFFF) == 474) {
    sgiAt = d.k;
    return false;
  }
  if (sgiAt == 0) return false;
  const int p = d.k - sgiAt + 1;
  const int byte = d.recent4 & 0xFF;
  const int word = d.recent4 & 0xFFFF;
  if (p == 2) {
    if (byte != 0) sgiAt = 0;
  } else if (p == 3) {
    if (byte != 1) sgiAt = 0;
  } else if (p == 5) {
    if (word < 1 || word > 3) sgiAt = 0;
  } else if (p == 7) {
    sgiX = word;
    if (sgiX == 0) sgiAt = 0;
  } else if (p == 9) {
    sgiY = word;
    if (sgiY == 0) sgiAt = 0;
  } else if (p == 11) {
    const int at = sgiAt - 1;
    sgiAt = 0;
    if (word != 1 && word != 3 && word != 4) return false;
    return announceHeader(d, at, 512, static_cast<long long>(sgiX) * sgiY * word, Image8b, sgiX,
                          info);
  }
  return false;
}

bool HeaderRecognisers::tiff(DetectScan& d, int& info) {
  const int k = d.k;
  const long long file = d.start + k - 7;
  const long long ifd = static_cast<int32_t>(byteSwap32(d.recent4));
  if (ifd + k >= d.n) return false;
  uint8_t countBytes[2];
  readAt(d.input, file + ifd, countBytes, 2);
  const int count = le16(countBytes);
  bool recognised = false;
  long long width = 0, height = 0, bits = 0, compression = 0, stripField = 0, strip = 0;
  long long samples = 0;
  if (count >= 1 && count <= 255) {
    uint8_t entries[255 * 12];
    const int got = readAt(d.input, file + ifd + 2, entries, count * 12) / 12;
    for (int e = 0; e < got; ++e) {
      const uint8_t* entry = entries + 12 * e;
      const int tag = le16(entry);
      const int type = le16(entry + 2);
      const uint32_t valueCount = static_cast<uint32_t>(le32(entry + 4));
      const long long value = le32(entry + 8);
      if (type != 3 && type != 4) continue;
      if (tag == 256) {
        width = value;
      } else if (tag == 257) {
        height = value;
      } else if (tag == 258) {
        bits = valueCount == 1 ? value : 8;
      } else if (tag == 259) {
        compression = value;
      } else if (tag == 273 && type == 4) {
        stripField = value;
        if (valueCount < 2) {
          strip = value;
        } else {
          uint8_t first[4];
          readAt(d.input, file + value, first, 4);
          strip = le32(first);
        }
      } else if (tag == 277) {
        samples = value;
      }
    }
    recognised = width != 0 && height != 0 && bits != 0 && (samples == 1 || samples == 3) &&
                 compression == 1 && stripField != 0 && stripField + k < d.n && strip >= 1 &&
                 strip <= 0x3FFFF && strip + k < d.n;
  }
  d.restorePosition();
  if (!recognised) return false;
  long long row;
  int type;
  if (samples == 1 && bits == 1) {
    row = ((width - 1) >> 3) + 1;
    type = Image1b;
  } else if (samples == 1 && bits == 8) {
    row = width;
    type = Image8b;
  } else if (samples == 3 && bits == 8) {
    row = width * 3;
    type = Image24b;
  } else {
    return false;
  }
  return announceHeader(d, k - 7, strip, row * height, type, row, info);
}

bool HeaderRecognisers::tiffAndTga(DetectScan& d, int& info) {
  const int k = d.k;
  bool colourMappedStart = false;
  if (d.prior4 == 0x49492A00) {
    if (tiff(d, info)) return true;
  } else if (d.prior4 == 0x00010100 && d.recent4 == 0x00000118) {
    colourMappedStart = true;
    // The leading zero bytes can come from before the scan start.
    if (k >= 7) {
      tgaAt = k;
      tgaKind = 1;
    }
  }
  if (!colourMappedStart && d.recent4 == 0 && k >= 7) {
    if (d.prior4 == 0x00000200) {
      tgaAt = k;
      tgaKind = 2;
    } else if (d.prior4 == 0x00000300) {
      tgaAt = k;
      tgaKind = 3;
    }
  }
  if (tgaAt == 0) return false;
  const int p = k - tgaAt + 7;
  if (p == 15) {
    if (d.prior4 != 0) {
      tgaAt = 0;
      return false;
    }
    tgaWidth = static_cast<int>((d.recent4 >> 24) | (((d.recent4 >> 16) & 0xFF) << 8));
    tgaHeight = static_cast<int>(((d.recent4 >> 8) & 0xFF) | ((d.recent4 & 0xFF) << 8));
  } else if (p == 17) {
    const int at = tgaAt - 7;
    const int kind = tgaKind;
    tgaAt = 0;
    const int depth = (d.recent4 >> 8) & 0xFF;
    if (depth != (kind == 2 ? 24 : 8) || tgaWidth == 0 || tgaHeight == 0) return false;
    const long long row = kind == 2 ? 3LL * tgaWidth : tgaWidth;
    return announceHeader(d, at, kind == 1 ? 786 : 18, row * tgaHeight,
                          kind == 2 ? Image24b : Image8b, row, info);
  }
  return false;
}

}  // namespace korvex
