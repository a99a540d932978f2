#include <cstdio>

#include "segment/segment.h"

const char* const blockTypeNames[9] = {"default", "jpeg",  "hdr", "1b-image", "8b-image",
                                       "24b-image", "audio", "exe", "cd"};
const char* const audioFormatNames[4] = {"8b mono", "8b stereo", "16b mono", "16b stereo"};

void showProgress(long position, long total) {
  printf("%6.2f%%\b\b\b\b\b\b\b", 100.0 * position / (total + 1));
  fflush(stdout);
}
