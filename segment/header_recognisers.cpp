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
                              (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

constexpr bool isSignatureEnd(int c) {
  return c == 'F' || c == 'M' || c == '.' || c == 'N' || c == '4' || c == '8' || c == 0x00 || c == '\n' || c == 0xDA ||
         c == 0x18;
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
    riffAt_ = d.k;
    waveSkipped_ = 0;
    return false;
  }
  if (riffAt_ == 0) return false;
  const long long p = static_cast<long long>(d.k) - riffAt_ + 3;  // offset from the "R"
  const int32_t littleValue = static_cast<int32_t>(byteSwap32(d.recent4));
  if (p == 7) {
    riffSize_ = littleValue;
  } else if (p == 11) {
    if (d.recent4 != fourCc('W', 'A', 'V', 'E')) riffAt_ = 0;
  } else if (p == 19) {
    if (d.prior4 != fourCc('f', 'm', 't', ' ') || littleValue != 16) riffAt_ = 0;
  } else if (p == 23) {
    waveChannels_ = littleEndian16(d.recent4);
  } else if (p == 35) {
    waveBits_ = littleEndian16(d.recent4);
  } else if (p == 43 + waveSkipped_) {
    const long long z = littleValue;
    if (d.prior4 != fourCc('d', 'a', 't', 'a')) {
      waveSkipped_ += z + 8;
      if (waveSkipped_ > 0xFFFFF) riffAt_ = 0;
      return false;
    }
    const int frame = (waveBits_ / 8) * waveChannels_;
    const bool valid = (waveChannels_ == 1 || waveChannels_ == 2) && (waveBits_ == 8 || waveBits_ == 16) && z > 0 &&
                       z + 35 < riffSize_ && z % frame == 0;
    const int at = riffAt_ - 3;
    riffAt_ = 0;
    if (valid)
      return announceHeader(d, at, 44 + waveSkipped_, z, BlockType::Audio, waveChannels_ + waveBits_ / 4 - 3, info);
  }
  return false;
}

bool HeaderRecognisers::aiff(DetectScan& d, int& info) {
  if (d.recent4 == fourCc('F', 'O', 'R', 'M')) {
    formAt_ = d.k;
    aiffSkipped_ = 0;
    return false;
  }
  if (formAt_ == 0) return false;
  const long long p = static_cast<long long>(d.k) - formAt_ + 3;  // offset from the "F"
  if (p == 11) {
    if (d.recent4 != fourCc('A', 'I', 'F', 'F')) formAt_ = 0;
  } else if (p == 15) {
    if (d.recent4 != fourCc('C', 'O', 'M', 'M')) formAt_ = 0;
  } else if (p == 21) {
    aiffChannels_ = d.recent4 & 0xFFFF;
    if (aiffChannels_ != 1 && aiffChannels_ != 2) formAt_ = 0;
  } else if (p == 27) {
    const int sampleSize = d.recent4 & 0xFFFF;
    if (sampleSize != 8 && sampleSize != 16)
      formAt_ = 0;
    else
      aiffFormat_ = aiffChannels_ + sampleSize / 4 + 1;
  } else if (p == 45 + aiffSkipped_) {
    const long long z = static_cast<int32_t>(d.recent4);
    if (d.prior4 == fourCc('S', 'S', 'N', 'D')) {
      const int at = formAt_ - 3;
      formAt_ = 0;
      return announceHeader(d, at, 54 + aiffSkipped_, z - 8, BlockType::Audio, aiffFormat_, info);
    }
    aiffSkipped_ += z + (z & 1) + 8;
    if (aiffSkipped_ > 1024) formAt_ = 0;
  }
  return false;
}

bool HeaderRecognisers::mod(DetectScan& d, int& info) {
  const uint32_t sig = d.recent4;
  if (sig != fourCc('M', '.', 'K', '.') && sig != fourCc('6', 'C', 'H', 'N') && sig != fourCc('8', 'C', 'H', 'N') &&
      sig != fourCc('F', 'L', 'T', '4') && sig != fourCc('F', 'L', 'T', '8'))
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
  return announceHeader(d, at, 1084 + static_cast<long long>(patterns) * channels * 256, sampleBytes, BlockType::Audio,
                        4, info);
}

bool HeaderRecognisers::s3m(DetectScan& d, int& info) {
  // The signature sits at module offsets 28-31; a module starting before
  // the scan start is not ours to report.
  if (d.recent4 == 0x1A100000 && d.k >= 31) {
    s3mAt_ = d.k;
    orderCount_ = instrumentCount_ = 0;
    return false;
  }
  if (s3mAt_ == 0) return false;
  const int p = d.k - s3mAt_ + 31;
  if (p == 33) {
    orderCount_ = littleEndian16(d.recent4);
  } else if (p == 35) {
    instrumentCount_ = littleEndian16(d.recent4);
  } else if (p == 47) {
    const int at = s3mAt_ - 31;
    s3mAt_ = 0;
    if (((d.prior4 >> 16) & 0xFF) != 0x13 || d.recent4 != fourCc('S', 'C', 'R', 'M') || instrumentCount_ <= 0)
      return false;
    const long long module = d.start + at;
    long long smallestStart = 0x10000;
    long long largestEnd = 0;
    bool badFlags = false;
    for (int j = 0; j < instrumentCount_; ++j) {
      uint8_t pointer[2];
      readAt(d.input, module + 96 + orderCount_ + 2 * j, pointer, 2);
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
    return announceHeader(d, at, smallestStart, largestEnd - smallestStart, BlockType::Audio, 0, info);
  }
  return false;
}

bool HeaderRecognisers::bmp(DetectScan& d, int& info) {
  if ((d.recent4 & 0xFFFF) == 0x424D) {
    bmpAt_ = d.k;
    bmpDataOffset_ = bmpWidth_ = bmpHeight_ = bmpBits_ = 0;
    return false;
  }
  if (bmpAt_ == 0) return false;
  const int p = d.k - bmpAt_ + 1;  // offset from the "B"
  const int32_t littleValue = static_cast<int32_t>(byteSwap32(d.recent4));
  if (p == 13) {
    bmpDataOffset_ = littleValue;
  } else if (p == 17) {
    if (littleValue != 40) bmpAt_ = 0;
  } else if (p == 21) {
    bmpWidth_ = littleValue;
    if (bmpWidth_ < 1 || bmpWidth_ > 0x30000) bmpAt_ = 0;
  } else if (p == 25) {
    const long long height = std::llabs(static_cast<long long>(littleValue));
    if (height < 1 || height > 65536) bmpAt_ = 0;
    bmpHeight_ = static_cast<int>(height);
  } else if (p == 28) {
    bmpBits_ = d.recent4 & 0xFF;
    if (bmpBits_ != 1 && bmpBits_ != 8 && bmpBits_ != 24) bmpAt_ = 0;
  } else if (p == 32) {
    const int at = bmpAt_ - 1;
    bmpAt_ = 0;
    if (d.recent4 != 0) return false;
    long long row;
    BlockType type;
    if (bmpBits_ == 1) {
      row = ((bmpWidth_ - 1) >> 5) * 4 + 4;
      type = BlockType::Image1b;
    } else if (bmpBits_ == 8) {
      row = (bmpWidth_ + 3) & ~3;
      type = BlockType::Image8b;
    } else {
      row = (static_cast<long long>(bmpWidth_) * 3 + 3) & ~3LL;
      type = BlockType::Image24b;
    }
    return announceHeader(d, at, bmpDataOffset_, row * bmpHeight_, type, row, info);
  }
  return false;
}

bool HeaderRecognisers::pnm(DetectScan& d, int& info) {
  if ((d.recent4 & 0xFFF0FF) == 0x50300A) {
    const int digit = ((d.recent4 >> 8) & 0xFF) - '0';
    if (digit >= 4 && digit <= 6) {
      pnmAt_ = d.k;
      pnmKind_ = digit;
      pnmInComment_ = false;
      pnmWidth_ = pnmHeight_ = pnmMaxValue_ = 0;
      tokenLength_ = 0;
      return false;
    }
  }
  if (pnmAt_ == 0) return false;
  const char c = static_cast<char>(d.recent4 & 0xFF);
  // Parses the token_ into a field; a zero (or out-of-range) value drops the
  // candidate, success restarts the token_ with the terminating byte.
  auto parse = [&](long long& field, long long limit) {
    token_[tokenLength_] = 0;
    const long long value = std::strtoll(token_, nullptr, 10);
    if (value == 0 || value > limit || value < INT_MIN) {
      pnmAt_ = 0;
      return;
    }
    field = value;
    token_[0] = c;
    tokenLength_ = 1;
  };
  auto store = [&]() {
    if (tokenLength_ + 1 >= 32) {
      pnmAt_ = 0;
      return;
    }
    token_[tokenLength_++] = c;
  };
  if (pnmInComment_) {
    if (c == '\n') pnmInComment_ = false;
  } else if (d.k == pnmAt_ + 1 && c == '#') {
    pnmInComment_ = true;
  } else if (tokenLength_ == 0) {
    store();
  } else if (c == ' ' && pnmWidth_ == 0) {
    parse(pnmWidth_, INT_MAX);
  } else if (c == '\n') {
    if (pnmHeight_ == 0)
      parse(pnmHeight_, INT_MAX);
    else if (pnmMaxValue_ == 0 && pnmKind_ != 4)
      parse(pnmMaxValue_, 255);
    else
      store();
  } else {
    store();
  }
  if (pnmAt_ == 0) return false;

  long long row;
  long long dataLength;
  BlockType type;
  if (pnmWidth_ != 0 && pnmHeight_ != 0 && pnmKind_ == 4 && pnmMaxValue_ == 0) {
    type = BlockType::Image1b;
    row = (pnmWidth_ + 7) / 8;
    dataLength = row * pnmHeight_;
  } else if (pnmMaxValue_ != 0 && pnmKind_ == 5) {
    type = BlockType::Image8b;
    row = pnmWidth_;
    dataLength = pnmWidth_ * pnmHeight_;
  } else if (pnmMaxValue_ != 0 && pnmKind_ == 6) {
    type = BlockType::Image24b;
    row = pnmWidth_ * 3;
    dataLength = pnmWidth_ * pnmHeight_ * 3;
  } else {
    return false;
  }
  const int at = pnmAt_ - 2;
  const int headerLength = d.k - pnmAt_ + 3;
  pnmAt_ = 0;
  return announceHeader(d, at, headerLength, dataLength, type, row, info);
}

bool HeaderRecognisers::sgi(DetectScan& d, int& info) {
  if ((d.recent4 & 0xFFFF) == 474) {
    sgiAt_ = d.k;
    return false;
  }
  if (sgiAt_ == 0) return false;
  const int p = d.k - sgiAt_ + 1;
  const int byte = d.recent4 & 0xFF;
  const int word = d.recent4 & 0xFFFF;
  if (p == 2) {
    if (byte != 0) sgiAt_ = 0;
  } else if (p == 3) {
    if (byte != 1) sgiAt_ = 0;
  } else if (p == 5) {
    if (word < 1 || word > 3) sgiAt_ = 0;
  } else if (p == 7) {
    sgiX_ = word;
    if (sgiX_ == 0) sgiAt_ = 0;
  } else if (p == 9) {
    sgiY_ = word;
    if (sgiY_ == 0) sgiAt_ = 0;
  } else if (p == 11) {
    const int at = sgiAt_ - 1;
    sgiAt_ = 0;
    if (word != 1 && word != 3 && word != 4) return false;
    return announceHeader(d, at, 512, static_cast<long long>(sgiX_) * sgiY_ * word, BlockType::Image8b, sgiX_, info);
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
    recognised = width != 0 && height != 0 && bits != 0 && (samples == 1 || samples == 3) && compression == 1 &&
                 stripField != 0 && stripField + k < d.n && strip >= 1 && strip <= 0x3FFFF && strip + k < d.n;
  }
  d.restorePosition();
  if (!recognised) return false;
  long long row;
  BlockType type;
  if (samples == 1 && bits == 1) {
    row = ((width - 1) >> 3) + 1;
    type = BlockType::Image1b;
  } else if (samples == 1 && bits == 8) {
    row = width;
    type = BlockType::Image8b;
  } else if (samples == 3 && bits == 8) {
    row = width * 3;
    type = BlockType::Image24b;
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
      tgaAt_ = k;
      tgaKind_ = 1;
    }
  }
  if (!colourMappedStart && d.recent4 == 0 && k >= 7) {
    if (d.prior4 == 0x00000200) {
      tgaAt_ = k;
      tgaKind_ = 2;
    } else if (d.prior4 == 0x00000300) {
      tgaAt_ = k;
      tgaKind_ = 3;
    }
  }
  if (tgaAt_ == 0) return false;
  const int p = k - tgaAt_ + 7;
  if (p == 15) {
    if (d.prior4 != 0) {
      tgaAt_ = 0;
      return false;
    }
    tgaWidth_ = static_cast<int>((d.recent4 >> 24) | (((d.recent4 >> 16) & 0xFF) << 8));
    tgaHeight_ = static_cast<int>(((d.recent4 >> 8) & 0xFF) | ((d.recent4 & 0xFF) << 8));
  } else if (p == 17) {
    const int at = tgaAt_ - 7;
    const int kind = tgaKind_;
    tgaAt_ = 0;
    const int depth = (d.recent4 >> 8) & 0xFF;
    if (depth != (kind == 2 ? 24 : 8) || tgaWidth_ == 0 || tgaHeight_ == 0) return false;
    const long long row = kind == 2 ? 3LL * tgaWidth_ : tgaWidth_;
    return announceHeader(d, at, kind == 1 ? 786 : 18, row * tgaHeight_,
                          kind == 2 ? BlockType::Image24b : BlockType::Image8b, row, info);
  }
  return false;
}

}  // namespace korvex
