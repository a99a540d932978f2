// Block type detection: one forward scan per block, with incremental
// recognisers for CD sectors, JPEG, audio/image headers and x86 code.
#include <climits>
#include <cstring>

#include "segment/detect_scan.h"
#include "segment/segment.h"

namespace korvex {

int readAt(FILE* input, long long position, uint8_t* buffer, int length) {
  std::memset(buffer, 0, static_cast<size_t>(length));
  if (position < 0 || position > LONG_MAX) return 0;
  if (fseek(input, static_cast<long>(position), SEEK_SET) != 0) return 0;
  return static_cast<int>(fread(buffer, 1, static_cast<size_t>(length), input));
}

bool announceHeader(DetectScan& scan, long long headerAt, long long headerLength, long long dataLength,
                    BlockType dataType, long long dataInfo, int& info) {
  if (headerAt < 0 || headerLength < 0 || dataLength < 0) return false;
  // A header of no bytes before no data would leave the stream where it
  // is, and the next scan would find the same header there again.
  if (headerLength == 0 && dataLength == 0) return false;
  long long headerStart = scan.start + headerAt;
  if (headerStart + headerLength + dataLength > INT_MAX) return false;
  if (dataType != BlockType::Audio && (dataInfo <= 0 || dataInfo > INT_MAX)) return false;
  scan.pending->pendingHeaderLength = static_cast<int>(headerLength);
  scan.pending->pendingDataLength = static_cast<int>(dataLength);
  scan.pending->pendingDataType = dataType;
  info = static_cast<int>(dataInfo);
  fseek(scan.input, static_cast<long>(headerStart), SEEK_SET);
  return true;
}

namespace {

constexpr int kSectorSize = 2352;

// CD-ROM sector runs (the sector check itself is rebuildSector's).
struct CdRecogniser {
  int syncAt = 0;
  int expectedAddress = -1;
  int runKind = 0;
  uint32_t lastSubheader = 0;
};

enum class SectionResult { Continue, SkipOthers, Return };

SectionResult cdSection(CdRecogniser& cd, DetectScan& d, BlockType currentType, int& info, BlockType& result) {
  const int k = d.k;
  // A match at k < 7 would put the sector's leading 00 before the scan start.
  if (d.prior4 == 0x00FFFFFF && d.recent4 == 0xFFFFFFFF && cd.syncAt == 0 && k >= 7) {
    cd.syncAt = k;
    cd.expectedAddress = -1;
    cd.runKind = 0;
  } else if (cd.syncAt != 0 && cd.syncAt < k) {
    const int distance = k - cd.syncAt;
    const int r = distance % kSectorSize;
    bool failed = false;
    if (r == 8) {
      const int mode = d.recent4 & 0xFF;
      failed = d.prior4 != 0xFFFFFF00 || (mode != 1 && mode != 2);
    } else if (r == 16 && static_cast<long long>(k) + 2336 < d.n) {
      uint8_t sector[kSectorSize];
      readAt(d.input, d.start + k - 23, sector, kSectorSize);
      d.restorePosition();
      const int kind = rebuildSector(sector, cd.expectedAddress, 1);
      if (kind != cd.runKind) cd.runKind = distance < kSectorSize ? kind : 0;
      failed = cd.runKind == 0 || cd.expectedAddress == 10 || (cd.runKind != 1 && d.prior4 != d.recent4);
      if (!failed) {
        if (currentType != BlockType::Cd) {
          info = cd.runKind;
          fseek(d.input, d.start + k - 23, SEEK_SET);
          result = BlockType::Cd;
          return SectionResult::Return;
        }
        cd.expectedAddress = (sector[12] << 16) | (sector[13] << 8) | sector[14];
        if (cd.runKind != 1) {
          // A changed subheader marks the last sector of a mode 2 run.
          if (distance > kSectorSize && cd.lastSubheader != d.recent4) cd.expectedAddress = 10;
          cd.lastSubheader = d.recent4;
        }
        return SectionResult::SkipOthers;
      }
    }
    if (failed) {
      if (currentType == BlockType::Cd) {
        fseek(d.input, d.start + k - r - 7, SEEK_SET);
        result = BlockType::Default;
        return SectionResult::Return;
      }
      cd.syncAt = 0;
    }
  }
  return currentType == BlockType::Cd ? SectionResult::SkipOthers : SectionResult::Continue;
}

// Baseline JPEG: SOI + APPn, the marker chain up to SOF0, then SOS; the block
// ends at the first non-RST marker after the first scan has begun.
struct JpegRecogniser {
  int soiAt = 0;
  int sofAt = 0;
  int sosAt = 0;
  int nextMarkerAt = 0;
};

bool jpegSection(JpegRecogniser& j, DetectScan& d, BlockType currentType, BlockType& result) {
  const int k = d.k;
  const uint32_t recent = d.recent4;
  bool active = true;
  if (j.soiAt == 0) {
    if (k >= 3 && (recent & 0xFFFFFFF0) == 0xFFD8FFE0) {
      j.soiAt = k;
      j.sofAt = j.sosAt = 0;
      j.nextMarkerAt = k + 2;
    } else {
      active = false;
    }
  }
  if (active) {
    if (k == j.nextMarkerAt) {
      const int code = (recent >> 16) & 0xFF;
      if ((recent >> 24) == 0xFF && code >= 0xC1 && code <= 0xFE)
        j.nextMarkerAt += static_cast<int>(recent & 0xFFFF) + 2;
    } else if (j.nextMarkerAt < k && d.byteBack(4) == 0xFF && (recent & 0xFF0000FF) == 0xC0000008) {
      j.sofAt = k;
    }
    if (j.sofAt != 0 && j.soiAt < j.sofAt && k - j.sofAt <= 4095 && (recent & 0xFFFF) == 0xFFDA) {
      if (currentType != BlockType::Jpeg) {
        fseek(d.input, d.start + j.soiAt - 3, SEEK_SET);
        result = BlockType::Jpeg;
        return true;
      }
      j.sosAt = k;
    }
    if (k - j.soiAt > 0x40000 && j.sosAt == 0) {
      j.soiAt = 0;
      return false;
    }
  }
  const int c = recent & 0xFF;
  if (currentType == BlockType::Jpeg && j.sosAt != 0 && j.sosAt < k && d.byteBack(1) == 0xFF && c != 0 &&
      (c & 0xF8) != 0xD0) {
    result = BlockType::Default;
    return true;
  }
  return false;
}

// x86 code: relative call/jump operands whose targets recur nearby.
struct X86Recogniser {
  int hitCount = 0;
  int earliestTarget = 0;
  int lastHit = 0;
  int lastByTarget[256] = {};
  int lastByOffset[256] = {};
};

bool x86Section(X86Recogniser& x, DetectScan& d, BlockType currentType, BlockType& result) {
  const int k = d.k;
  int gap;
  if ((d.prior4 & 0xFE) == 0xE8 || (d.prior4 & 0xFFF0) == 0x0F80) {
    const int top = d.recent4 & 0xFF;
    if (top != 0x00 && top != 0xFF) {
      gap = k - x.lastHit;
    } else {
      const int lo = d.recent4 >> 24;
      const int t = (lo + k) & 0xFF;
      int pt = x.lastByTarget[t];
      const int po = x.lastByOffset[lo];
      if (pt > po && k - pt < 2048 && pt > 5) {
        x.hitCount += 1;
        if (x.earliestTarget != 0 && x.earliestTarget < pt) pt = x.earliestTarget;
        if (currentType == BlockType::Default && x.hitCount >= 4 && pt > 5) {
          fseek(d.input, d.start + pt - 5, SEEK_SET);
          result = BlockType::Exe;
          return true;
        }
        x.earliestTarget = pt;
        x.lastHit = k;
        gap = 0;
      } else {
        x.hitCount = 0;
        gap = k - x.lastHit;
      }
      x.lastByTarget[t] = k;
      x.lastByOffset[lo] = k;
    }
  } else {
    gap = k - x.lastHit;
  }
  if (gap > 16384) {
    if (currentType == BlockType::Exe) {
      fseek(d.input, d.start + x.lastHit, SEEK_SET);
      result = BlockType::Default;
      return true;
    }
    x.hitCount = 0;
    x.earliestTarget = 0;
  }
  return false;
}

}  // namespace

std::optional<BlockType> detectBlock(DetectionState& state, FILE* input, int n, BlockType currentType, int& info) {
  const long start = ftell(input);
  if (state.pendingHeaderLength != 0) {
    fseek(input, start + state.pendingHeaderLength, SEEK_SET);
    state.pendingHeaderLength = 0;
    return state.pendingDataType;
  }
  if (state.pendingDataLength != 0) {
    fseek(input, start + state.pendingDataLength, SEEK_SET);
    state.pendingDataLength = 0;
    return BlockType::Default;
  }
  if (n <= 0) return currentType;

  DetectScan d{&state, input, start, n, 0, 0, 0};
  CdRecogniser cd;
  JpegRecogniser jpeg;
  HeaderRecognisers headers;
  X86Recogniser x86;
  BlockType result = currentType;
  for (int k = 0;; ++k) {
    const int c = getc_unlocked(input);
    if (c == EOF) return std::nullopt;
    d.k = k;
    d.prior4 = (d.prior4 << 8) | (d.recent4 >> 24);
    d.recent4 = (d.recent4 << 8) | static_cast<uint32_t>(c);

    const SectionResult cdResult = cdSection(cd, d, currentType, info, result);
    if (cdResult == SectionResult::Return) return result;
    if (cdResult == SectionResult::Continue) {
      if (jpegSection(jpeg, d, currentType, result)) return result;
      if (!headers.idle(d.recent4, d.prior4) && headers.scan(d, info)) return BlockType::Hdr;
      if (x86Section(x86, d, currentType, result)) return result;
    }
    if (k + 1 >= n) return currentType;
  }
}

}  // namespace korvex
