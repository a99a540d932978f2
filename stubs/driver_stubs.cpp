// Stand-ins for the driver and the pipeline; removed as the real code lands.
#include "driver/fatal.h"
#include "segment/segment.h"

void fatalError(const char* message) { throw FatalError{message}; }
void compressFile(const char*, int, ArithmeticCoder&) {}
void segmentAndEncode(FILE*, int, ArithmeticCoder&, const char*, int, int, int) {}
void encodeBlock(int, FILE*, int, ArithmeticCoder&, int, int, int) {}
int decodeBlocks(FILE*, int, ArithmeticCoder&, OutputMode, int, int, int) { return 0; }
