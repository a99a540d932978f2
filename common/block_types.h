// The block types of the segment stream and the modes of an inverse transform.
#pragma once

namespace korvex {

// The kind of a block. Its number is the type byte of the block header
// (format::typeByte and format::blockTypeFromByte convert), so the numbers
// never change.
enum class BlockType {
  Default = 0,
  Jpeg = 1,
  Hdr = 2,
  Image1b = 3,
  Image8b = 4,
  Image24b = 5,
  Audio = 6,
  Exe = 7,
  Cd = 8,
};
// The types are numbered 0 to kBlockTypes - 1.
constexpr int kBlockTypes = static_cast<int>(BlockType::Cd) + 1;

// What an inverse transform does with the bytes it restores.
enum class OutputMode { Write = 0, Compare = 1, Discard = 2 };

}  // namespace korvex
