// Scan state shared by the block detector and its header recognisers.
#pragma once
#include <cstdint>
#include <cstdio>

#include "segment/segment.h"

namespace korvex {

struct DetectScan {
  DetectionState* pending;  // where an announced header's layout goes
  FILE* input;
  long start;        // scan start s: stream position of scan index 0
  int n;             // bytes from s to the end of the range
  int k;             // scan index of the byte just read
  uint32_t recent4;  // bytes k-3..k, byte k lowest
  uint32_t prior4;   // bytes k-7..k-4, byte k-4 lowest

  // Byte k - back for back in 0..7 (zero before the scan start).
  int byteBack(int back) const {
    return back < 4 ? (recent4 >> (8 * back)) & 0xFF : (prior4 >> (8 * (back - 4))) & 0xFF;
  }
  // Where the stream stands while the scan is at k.
  void restorePosition() const { fseek(input, start + k + 1, SEEK_SET); }
};

inline uint32_t byteSwap32(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24); }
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
bool announceHeader(DetectScan& scan, long long headerAt, long long headerLength, long long dataLength,
                    BlockType dataType, long long dataInfo, int& info);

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
    return (riffAt_ | formAt_ | s3mAt_ | bmpAt_ | pnmAt_ | sgiAt_ | tgaAt_) == 0 && !signatureEnd[recent & 0xFF] &&
           prior != 0x49492A00;
  }

  // Runs all recognisers on byte k; true when one announced a header. Each
  // recogniser is entered only when its signature or its candidate is there.
  bool scan(DetectScan& d, int& info) {
    const uint32_t r = d.recent4;
    const uint32_t last = r & 0xFF;
    if ((riffAt_ != 0 || r == 0x52494646) && wave(d, info)) return true;
    if ((formAt_ != 0 || r == 0x464F524D) && aiff(d, info)) return true;
    if ((last == '.' || last == 'N' || last == '4' || last == '8') && mod(d, info)) return true;
    if ((s3mAt_ != 0 || r == 0x1A100000) && s3m(d, info)) return true;
    if ((bmpAt_ != 0 || (r & 0xFFFF) == 0x424D) && bmp(d, info)) return true;
    if ((pnmAt_ != 0 || (r & 0xFFF0FF) == 0x50300A) && pnm(d, info)) return true;
    if ((sgiAt_ != 0 || (r & 0xFFFF) == 0x01DA) && sgi(d, info)) return true;
    const uint32_t p = d.prior4;
    if ((tgaAt_ != 0 || p == 0x49492A00 || (p == 0x00010100 && r == 0x00000118) ||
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

  int riffAt_ = 0;
  int riffSize_ = 0;
  int waveChannels_ = 0;
  int waveBits_ = 0;
  long long waveSkipped_ = 0;

  int formAt_ = 0;
  int aiffChannels_ = 0;
  int aiffFormat_ = 0;
  long long aiffSkipped_ = 0;

  int s3mAt_ = 0;
  int orderCount_ = 0;
  int instrumentCount_ = 0;

  int bmpAt_ = 0;
  int bmpDataOffset_ = 0;
  int bmpWidth_ = 0;
  int bmpHeight_ = 0;
  int bmpBits_ = 0;

  int pnmAt_ = 0;
  int pnmKind_ = 0;
  bool pnmInComment_ = false;
  long long pnmWidth_ = 0;
  long long pnmHeight_ = 0;
  long long pnmMaxValue_ = 0;
  int tokenLength_ = 0;
  char token_[32] = {};

  int sgiAt_ = 0;
  int sgiX_ = 0;
  int sgiY_ = 0;

  int tgaAt_ = 0;
  int tgaKind_ = 0;  // 1 colour-mapped, 2 true colour, 3 grey
  int tgaWidth_ = 0;
  int tgaHeight_ = 0;
};

}  // namespace korvex
