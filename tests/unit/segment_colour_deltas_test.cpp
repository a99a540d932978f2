// The 24-bit colour-delta transform.
#include <gtest/gtest.h>

#include "segment_test_util.h"

namespace {

TEST(SegmentColourDeltas, RowsWithLeftoverBytes) {
  // Rows of 7 bytes: two pixels (blue, green, red) and one byte kept as is.
  const Bytes image = {0x10, 0x20, 0x30, 0x40, 0x50, 0x05, 0x77, 0xFF, 0x00, 0x01, 0x02, 0x03, 0x04, 0x99};
  // Each pixel turns into green, green minus red, green minus blue, modulo 256: 10 20 30 gives 20,
  // 20-30 = F0, 20-10 = 10. In the second row FF 00 01 wraps to 00 FF 01.
  const Bytes expected = {0x20, 0xF0, 0x10, 0x50, 0x4B, 0x10, 0x77, 0x00, 0xFF, 0x01, 0x03, 0xFF, 0x01, 0x99};
  TempFile in(image), tmp;
  encodeColourDeltas(in.get(), tmp.get(), 14, 7);
  fflush(tmp.get());
  const Bytes transformed = tmp.contents();
  EXPECT_EQ(transformed, expected);

  for (OutputMode mode : {OutputMode::Write, OutputMode::Compare, OutputMode::Discard}) {
    SCOPED_TRACE(static_cast<int>(mode));
    SideFileCoder side(transformed);
    // Compare needs the original bytes to read against; the other modes start from an empty file,
    // so what it holds afterwards is the decoder's own output.
    TempFile out(mode == OutputMode::Compare ? image : Bytes());
    FirstDifference diff;
    EXPECT_EQ(decodeColourDeltas(side.coder(), 14, 7, out.get(), mode, diff), 14);
    EXPECT_EQ(diff, std::nullopt);
    EXPECT_EQ(side.unread(), 0);  // leftover bytes are read in every mode
    fflush(out.get());
    if (mode == OutputMode::Write) {
      EXPECT_EQ(out.contents(), image);
    } else if (mode == OutputMode::Discard) {
      EXPECT_TRUE(out.contents().empty());
    }
  }
}

TEST(SegmentColourDeltas, CompareFindsTheFirstDifferenceInTheBlock) {
  Bytes image = noiseBytes(12 * 4);
  TempFile in(image), tmp;
  encodeColourDeltas(in.get(), tmp.get(), 48, 12);
  fflush(tmp.get());
  Bytes other = image;
  // Offset 29 lies in the third row (24 to 35) and 40 in the fourth, so the earlier row's
  // difference must survive the later one.
  other[29] ^= 0x40;
  other[40] ^= 0x01;
  SideFileCoder side(tmp.contents());
  TempFile against(other);
  FirstDifference diff;
  decodeColourDeltas(side.coder(), 48, 12, against.get(), OutputMode::Compare, diff);
  EXPECT_EQ(diff, 29);
}

TEST(SegmentColourDeltas, DamagedRowLengthDecodesNothing) {
  SideFileCoder side(Bytes(10, 0));
  TempFile out;
  FirstDifference diff;
  // With a row length of 0 the full size comes back although no coded byte is read.
  EXPECT_EQ(decodeColourDeltas(side.coder(), 10, 0, out.get(), OutputMode::Write, diff), 10);
  EXPECT_EQ(side.unread(), 10);
}

}  // namespace
