// Progress events of the segment pipeline.
#include "segment/segment.h"

namespace korvex {

// Supplies the words of the segmentation report; names is indexed by the enum's numeric value, so
// its order must match BlockType.
const char* blockTypeName(BlockType type) {
  static const char* const names[kBlockTypes] = {"default",   "jpeg",  "hdr", "1b-image", "8b-image",
                                                 "24b-image", "audio", "exe", "cd"};
  return names[static_cast<int>(type)];
}
// Indexed by info & 3: bit 0 means stereo, bit 1 means 16 bits, so 2 gives "16b mono".
const char* const audioFormatNames[4] = {"8b mono", "8b stereo", "16b mono", "16b stereo"};

}  // namespace korvex
