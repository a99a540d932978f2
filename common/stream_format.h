// The archive's byte layout in one place: the header, the block header and
// its 4-byte words, as written by the library and the segment layer and as
// followed by the core model (doc/FORMAT.md describes the whole archive).
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/block_types.h"

namespace korvex {
namespace format {

// The header: "korvex", a NUL and the level as one ASCII digit.
constexpr char kMagic[] = {'k', 'o', 'r', 'v', 'e', 'x', '\0'};
constexpr int kMagicSize = sizeof kMagic;
constexpr int kHeaderSize = kMagicSize + 1;
constexpr int kHighestLevel = 8;

[[nodiscard]] inline std::array<char, kHeaderSize> header(int level) {
  std::array<char, kHeaderSize> h{};
  std::memcpy(h.data(), kMagic, kMagicSize);
  h[kMagicSize] = static_cast<char>('0' + level);
  return h;
}

// The level of a header that starts with the magic; nullopt when the
// digit is not a level (an archive of a later version, or damage).
struct HeaderLevel {
  bool magic = false;
  std::optional<int> level;
};
[[nodiscard]] inline HeaderLevel readHeader(const unsigned char* h) {
  HeaderLevel r;
  r.magic = std::memcmp(h, kMagic, kMagicSize) == 0;
  const unsigned digit = h[kMagicSize] - static_cast<unsigned>('0');
  if (r.magic && digit <= kHighestLevel) r.level = static_cast<int>(digit);
  return r;
}

// Numbers in the stream are big-endian; the block header's and the file
// list's are 4-byte words.
constexpr int kWordSize = 4;

template <typename PutByte>
void putWord(uint32_t value, PutByte&& put) {
  for (int shift = 8 * (kWordSize - 1); shift >= 0; shift -= 8) put(static_cast<int>((value >> shift) & 0xFF));
}

template <typename GetByte>
[[nodiscard]] uint32_t getWord(GetByte&& get) {
  uint32_t value = 0;
  for (int i = 0; i < kWordSize; ++i) value = (value << 8) | (static_cast<uint32_t>(get()) & 0xFF);
  return value;
}

// A block header: the type (1 byte), the length (a word) and, for the
// types that need one, an info word (image row width, audio format).
constexpr int kTypeSize = 1;

// The type byte a block header stores.
[[nodiscard]] constexpr int typeByte(BlockType type) { return static_cast<int>(type); }
// The type a stored byte names; none for a byte that names no type (only
// damage writes one). The decoder may hand out -1 past the end.
[[nodiscard]] constexpr std::optional<BlockType> blockTypeFromByte(int byte) {
  if (byte < 0 || byte >= kBlockTypes) return std::nullopt;
  return static_cast<BlockType>(byte);
}

constexpr bool blockHasInfo(BlockType type) {
  return type == BlockType::Image1b || type == BlockType::Image8b || type == BlockType::Image24b ||
         type == BlockType::Audio;
}
constexpr int blockHeaderSize(BlockType type) { return kTypeSize + kWordSize + (blockHasInfo(type) ? kWordSize : 0); }

// Where the core model stands in a header it reads back from the history:
// its count of the block's bytes left runs on below 0 through the header,
// so at these counts the type, the length and the info word are complete.
constexpr int kTypeRead = -kTypeSize;
constexpr int kLengthRead = kTypeRead - kWordSize;
constexpr int kInfoRead = kLengthRead - kWordSize;

}  // namespace format
}  // namespace korvex
