// The top-level segmentation without coding: where a parallel archive's
// plan may cut a file, and what kind of work each block is.
#include "segment/segment.h"

namespace korvex {

std::vector<SegmentSpan> topLevelSegments(FILE* input, int n) {
  // The same walk as segmentAndEncode's at depth 0.
  std::vector<SegmentSpan> spans;
  DetectionState state;
  long begin = ftell(input);
  const long end = begin + n;
  int type = Default;
  int info = 0;
  while (n > 0) {
    const std::optional<int> detected = detectBlock(state, input, n, type, info);
    int next = detected.value_or(Default);
    long stop = ftell(input);
    if (!detected) {
      stop = end;
      type = next = Default;
    } else if (stop > end) {
      stop = begin + 1;
      type = Default;
    }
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
