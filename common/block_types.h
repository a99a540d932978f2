// The block types of the segment stream and the modes of an inverse transform.
#pragma once

namespace korvex {

// The kind of a block: one byte in the segment stream.
enum BlockType {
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

// What an inverse transform does with the bytes it restores.
enum class OutputMode { Write = 0, Compare = 1, Discard = 2 };

}  // namespace korvex
