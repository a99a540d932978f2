// Small media files the header recognisers know (WAV, AIFF, BMP, PBM, PGM, PPM), made in
// memory so that the tests run on a clone without the shared corpus.
#pragma once
#include <cstdint>
#include <string>

namespace media_files {

// Byte writers.
inline void littleEndian(std::string& s, uint32_t v, int bytes) {
  // Low byte first: 22050 (0x5622) in 4 bytes becomes 22 56 00 00.
  for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
}
inline void bigEndian(std::string& s, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
}

// A rotating pair gives a cheap sinusoid per channel.
inline std::string samples(int frames, int channels, int bits, bool big) {
  std::string s;
  // One pair per channel, so channels is at most 2.
  int32_t a[2] = {0, 0}, b[2] = {9000, 5000};
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) {
      a[c] += b[c] / (8 + 3 * c);
      // Uses the a just updated, which keeps the swing from growing. Channel 0 starts with a =
      // 9000 / 8 = 1125, then b = 9000 - 140 = 8860.
      b[c] -= a[c] / (8 + 3 * c);
      const uint32_t v = static_cast<uint32_t>(a[c]);
      // 8-bit samples keep the high byte, centred on 128: 1125 gives 4 + 128 = 132.
      if (bits == 8)
        s += static_cast<char>((v >> 8) + 128);
      else if (big)
        bigEndian(s, v, 2);
      else
        littleEndian(s, v, 2);
    }
  return s;
}

inline std::string wave(int frames, int channels, int bits) {
  const std::string data = samples(frames, channels, bits, false);
  std::string s = "RIFF";
  // Counts what follows this field: 4 for WAVE, 24 for the fmt chunk, 8 for the data chunk's
  // header, then the samples.
  littleEndian(s, 36 + data.size(), 4);
  s += "WAVEfmt ";
  littleEndian(s, 16, 4);
  littleEndian(s, 1, 2);
  littleEndian(s, channels, 2);
  littleEndian(s, 22050, 4);
  littleEndian(s, 22050 * channels * bits / 8, 4);
  littleEndian(s, channels * bits / 8, 2);
  littleEndian(s, bits, 2);
  s += "data";
  littleEndian(s, data.size(), 4);
  return s + data;
}

inline std::string aiff(int frames, int channels, int bits) {
  const std::string data = samples(frames, channels, bits, true);
  std::string s = "FORM";
  // 4 for AIFF, 26 for the COMM chunk, 16 for SSND up to its samples.
  bigEndian(s, 46 + data.size(), 4);
  s += "AIFFCOMM";
  bigEndian(s, 18, 4);
  bigEndian(s, channels, 2);
  bigEndian(s, frames, 4);
  bigEndian(s, bits, 2);
  // An 80-bit float: exponent 0x400D - 16383 = 14, mantissa 44100 / 32768. The explicit length
  // keeps the zero bytes.
  s += std::string("\x40\x0D\xAC\x44\0\0\0\0\0\0", 10);  // 22050 Hz
  s += "SSND";
  bigEndian(s, data.size() + 8, 4);
  bigEndian(s, 0, 8);
  return s + data;
}

// Pixels of a shaded disc: byte i of a pixel at (x, y).
inline int shade(int x, int y, int i) {
  // May pass 255; callers that store a byte keep the low 8 bits.
  return ((x - 20) * (x - 20) + (y - 12) * (y - 12) < 120 ? 200 : 40) + x * 2 + y + 17 * i;
}

inline std::string bmp24(int width, int height) {
  // BMP rows are padded to a multiple of 4 bytes: width 5 gives 15, stored as 16.
  const int row = (width * 3 + 3) & ~3;
  std::string s = "BM";
  littleEndian(s, 54 + row * height, 4);
  littleEndian(s, 0, 4);
  littleEndian(s, 54, 4);
  littleEndian(s, 40, 4);
  littleEndian(s, width, 4);
  littleEndian(s, height, 4);
  littleEndian(s, 1, 2);
  littleEndian(s, 24, 2);
  s += std::string(24, '\0');
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      for (int i = 0; i < 3; ++i) s += static_cast<char>(shade(x, y, i));
    s += std::string(row - width * 3, '\0');
  }
  return s;
}

// P4, P5 or P6.
inline std::string netpbm(int kind, int width, int height) {
  std::string s = "P" + std::to_string(kind) + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
  if (kind != 4) s += "255\n";
  for (int y = 0; y < height; ++y) {
    if (kind == 4) {
      // Eight pixels to a byte, leftmost in the top bit; a last partial byte is filled from pixels
      // past the width.
      for (int x = 0; x < width; x += 8) {
        int byte = 0;
        for (int k = 0; k < 8; ++k) byte = byte << 1 | (shade(x + k, y, 0) > 150 ? 1 : 0);
        s += static_cast<char>(byte);
      }
    } else {
      // One byte a pixel for P5, three for P6.
      for (int x = 0; x < width; ++x)
        for (int i = 0; i < kind - 4 + (kind == 6); ++i) s += static_cast<char>(shade(x, y, i));
    }
  }
  return s;
}

}  // namespace media_files
