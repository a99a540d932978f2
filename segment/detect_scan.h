// Scan state shared by the block detector and its header recognisers.
#pragma once
#include <cstdint>
#include <cstdio>

#include "segment/segment.h"

namespace korvex {

struct DetectScan {
  DetectionState* pending;  // where an announced header's layout goes
  FILE* input;
  long start;  // scan start s: stream position of scan index 0
  int n;       // bytes from s to the end of the range
  int k;       // scan index of the byte just read
  uint32_t recent4;  // bytes k-3..k, byte k lowest
  uint32_t prior4;   // bytes k-7..k-4, byte k-4 lowest

  // Byte k - back for back in 0..7 (zero before the scan start).
  int byteBack(int back) const {
    return back < 4 ? (recent4 >> (8 * back)) & 0xFF : (prior4 >> (8 * (back - 4))) & 0xFF;
  }
  // Where the stream stands while the scan is at k.
  void restorePosition() const { fseek(input, start + k + 1, SEEK_SET); }
};

inline uint32_t byteSwap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}
// Little-endian 16-bit field in the two lowest window bytes.
inline int littleEndian16(uint32_t window) { return ((window & 0xFF) << 8) | ((window >> 8) & 0xFF); }

// Reads up to length bytes at an absolute stream position without restoring
// the position; bytes past the end of the file (or before its start) read
// as zero. Returns the number of bytes actually read.
int readAt(FILE* input, long long position, uint8_t* buffer, int length);

// Announces a recognised header whose first byte has scan index headerAt:
// fills the pending state and info, moves the stream to the header and
// returns true. Refuses (false, nothing changed) a header that starts before
// the scan start, or whose lengths are negative, both zero, or do not fit
// the 32-bit positions of the pipeline, or an image whose row length is not
// positive.
bool announceHeader(DetectScan& scan, long long headerAt, long long headerLength,
                    long long dataLength, int dataType, long long dataInfo, int& info);

// Recognisers of audio and image file headers; one instance per detector
// call, so every block boundary restarts them.
class HeaderRecognisers {
 public:
  // Last bytes of the signatures that start a candidate (or a MOD check).
  static const bool signatureEnd[256];

  // True when byte k can neither start nor advance a candidate: no
  // candidate is open and the byte ends no signature. Cheap enough to run
  // inline on every byte.
  bool idle(uint32_t recent, uint32_t prior) const {
    return (riffAt | formAt | s3mAt | bmpAt | pnmAt | sgiAt | tgaAt) == 0 &&
           !signatureEnd[recent & 0xFF] && prior != 0x49492A00;
  }

  // Runs all recognisers on byte k; true when one announced a header. Each
  // recogniser is entered only when its signature or its candidate is there.
  bool scan(DetectScan& d, int& info) {
    const uint32_t r = d.recent4;
    const uint32_t last = r & 0xFF;
    if ((riffAt != 0 || r == 0x52494646) && wave(d, info)) return true;
    if ((formAt != 0 || r == 0x464F524D) && aiff(d, info)) return true;
    if ((last == '.' || last == 'N' || last == '4' || last == '8') && mod(d, info)) return true;
    if ((s3mAt != 0 || r == 0x1A100000) && s3m(d, info)) return true;
    if ((bmpAt != 0 || (r & 0xFFFF) == 0x424D) && bmp(d, info)) return true;
    if ((pnmAt != 0 || (r & 0xFFF0FF) == 0x50300A) && pnm(d, info)) return true;
    if ((sgiAt != 0 || (r & 0xFFFF) == 0x01DA) && sgi(d, info)) return true;
    const uint32_t p = d.prior4;
    if ((tgaAt != 0 || p == 0x49492A00 || (p == 0x00010100 && r == 0x00000118) ||
         (r == 0 && (p == 0x00000200 || p == 0x00000300))) &&
        tiffAndTga(d, info))
      return true;
    return false;
  }

 private:
  bool wave(DetectScan& d, int& info);
  bool aiff(DetectScan& d, int& info);
  bool mod(DetectScan& d, int& info);
  bool s3m(DetectScan& d, int& info);
  bool bmp(DetectScan& d, int& info);
  bool pnm(DetectScan& d, int& info);
  bool sgi(DetectScan& d, int& info);
  bool tiffAndTga(DetectScan& d, int& info);
  bool tiff(DetectScan& d, int& info);

  int riffAt = 0;
  int riffSize = 0;
  int waveChannels = 0;
  int waveBits = 0;
  long long waveSkipped = 0;

  int formAt = 0;
  int aiffChannels = 0;
  int aiffFormat = 0;
  long long aiffSkipped = 0;

  int s3mAt = 0;
  int orderCount = 0;
  int instrumentCount = 0;

  int bmpAt = 0;
  int bmpDataOffset = 0;
  int bmpWidth = 0;
  int bmpHeight = 0;
  int bmpBits = 0;

  int pnmAt = 0;
  int pnmKind = 0;
  bool pnmInComment = false;
  long long pnmWidth = 0;
  long long pnmHeight = 0;
  long long pnmMaxValue = 0;
  int tokenLength = 0;
  char token[32] = {};

  int sgiAt = 0;
  int sgiX = 0;
  int sgiY = 0;

  int tgaAt = 0;
  int tgaKind = 0;  // 1 colour-mapped, 2 true colour, 3 grey
  int tgaWidth = 0;
  int tgaHeight = 0;
};

}  // namespace korvex
