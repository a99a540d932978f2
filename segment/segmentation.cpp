// The top-level segmentation without coding: where a parallel archive's
// plan may cut a file, and what kind of work each block is.
#include "segment/segment.h"

namespace korvex {

long nextBlockEnd(DetectionState& state, FILE* input, int n, long begin, long end, BlockType& type, int& info,
                  BlockType& next) {
  const std::optional<BlockType> detected = detectBlock(state, input, n, type, info);
  next = detected.value_or(BlockType::Default);
  long stop = ftell(input);
  if (!detected) {
    // The stream ended inside the range: the rest is one plain block.
    stop = end;
    type = next = BlockType::Default;
  } else if (stop > end) {
    stop = begin + 1;
    type = BlockType::Default;
  }
  return stop;
}

std::vector<SegmentSpan> topLevelSegments(FILE* input, int n) {
  // The same walk as segmentAndEncode's at depth 0.
  std::vector<SegmentSpan> spans;
  DetectionState state;
  long begin = ftell(input);
  const long end = begin + n;
  BlockType type = BlockType::Default;
  int info = 0;
  while (n > 0) {
    BlockType next = BlockType::Default;
    const long stop = nextBlockEnd(state, input, n, begin, end, type, info, next);
    int length = static_cast<int>(stop - begin);
    if (length > 0) spans.push_back(SegmentSpan{begin, length, type});
    fseek(input, stop, SEEK_SET);
    begin = stop;
    n -= length;
    type = next;
  }
  return spans;
}

}  // namespace korvex
