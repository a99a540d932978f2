// The records of the trailer and the parallel index: big-endian words, LEB128 numbers, and a
// type byte and length before each payload.
#pragma once
#include <cstdint>
#include <string>
#include <type_traits>

namespace korvex {

// The record layout the trailer and the parallel index share: a type byte,
// a 4-byte big-endian payload length, the payload. Numbers inside payloads
// are LEB128: 7 bits a byte, low first, the high bit set on all but the last.

inline void putBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

inline void putNumber(std::string& out, uint64_t value) {
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>((value & 0x7F) | 0x80));
  out.push_back(static_cast<char>(value));
}

// Record is the enum class of one layout's record types; its value is the
// type byte.
template <typename Record>
void putRecord(std::string& out, Record type, const std::string& payload) {
  static_assert(std::is_enum_v<Record>, "a record type is one of its layout's enumerators");
  out.push_back(static_cast<char>(type));
  putBigEndian(out, payload.size(), 4);
  out += payload;
}

// Reads one LEB128 number from [at, end), advancing at; false when it runs
// past the end or does not fit in 64 bits.
inline bool readNumber(const unsigned char*& at, const unsigned char* end, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at == end) return false;
    const unsigned char byte = *at++;
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return shift < 63 || byte <= 1;
  }
  return false;
}

}  // namespace korvex
