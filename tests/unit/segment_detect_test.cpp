// Block lists that detectBlock produces when driven like the pipeline.
#include <gtest/gtest.h>

#include "segment_formats.h"
#include "segment_test_util.h"

namespace {

// One recognised file and the split expected of it: a Hdr block of headerLength bytes, then a
// dataType block of dataLength bytes carrying info.
struct HeaderCase {
  const char* name;
  Bytes file;
  // Counts everything before the data, so palettes, skipped chunks and mod patterns belong to it:
  // the 8-bit bmp has 54 + 256 * 4 = 1078, the colour-mapped tga 18 + 256 * 3 = 786.
  int headerLength;
  BlockType dataType;
  int dataLength;
  // For images this is the bytes per row as stored: a 24-bit bmp of width 3 has 9 bytes padded to
  // 12, a ppm of the same width stays at 9, and sgi stores its channels as separate planes, so 20
  // pixels give 20. For audio, stereo adds 1, 16-bit samples add 2, and the aiff and mod cases add
  // 4, so 16-bit stereo aiff is 7.
  int info;
};

// Text before and after each file: the header must be found inside a range,
// and the data block must end exactly where the file says.
TEST(SegmentDetectHeaders, HeaderThenDataBlockBetweenText) {
  // The mod arguments are the tag, the sample lengths in 2-byte words, the highest pattern number
  // and the channel count. For the first one, patterns 0 to 2 make 3 * 4 * 256 header bytes, and
  // (100 + 50) * 2 = 300 bytes of samples follow.
  const std::vector<HeaderCase> cases = {
      {"wav 8b stereo", wavFile(2, 8, 1000), 44, BlockType::Audio, 1000, 1},
      {"wav 16b mono", wavFile(1, 16, 1000), 44, BlockType::Audio, 1000, 2},
      {"wav 16b stereo with LIST chunk",
       wavFile(2, 16, 1000,
               [] {
                 Bytes c;
                 putText(c, "LIST");
                 // The odd size has no pad byte after it, so the header grows by exactly 8 + 9 =
                 // 17. Wav chunks are stepped over by their stated size, unlike the aiff chunk
                 // below.
                 putLe32(c, 9);
                 putFill(c, 9, 'x');
                 return c;
               }()),
       44 + 17, BlockType::Audio, 1000, 3},
      {"aiff 16b stereo", aiffFile(2, 16, 2000), 54, BlockType::Audio, 2000, 7},
      {"aiff 8b mono after odd chunk",
       aiffFile(1, 8, 300,
                [] {
                  Bytes c;
                  putText(c, "MARK");
                  // The stated 3 bytes occupy 4, so with the 8 bytes of chunk head the header
                  // grows by 12.
                  putBe32(c, 3);
                  putFill(c, 4, 0);  // odd size padded to even
                  return c;
                }()),
       54 + 12, BlockType::Audio, 300, 4},
      {"mod M.K.", modFile("M.K.", {100, 50}, 2, 4), 1084 + 3 * 4 * 256, BlockType::Audio, 300, 4},
      {"mod 6CHN", modFile("6CHN", {10}, 0, 6), 1084 + 6 * 256, BlockType::Audio, 20, 4},
      {"mod FLT8", modFile("FLT8", {10}, 1, 8), 1084 + 2 * 8 * 256, BlockType::Audio, 20, 4},
      {"s3m", s3mFile(), 192, BlockType::Audio, 178, 0},
      {"bmp 24b width 3", bmpFile(24, 3, 5), 54, BlockType::Image24b, 60, 12},
      {"bmp 8b", bmpFile(8, 10, 4), 1078, BlockType::Image8b, 48, 12},
      {"bmp 1b width 33", bmpFile(1, 33, 3), 62, BlockType::Image1b, 24, 8},
      {"bmp top-down", bmpFile(24, 4, -3), 54, BlockType::Image24b, 36, 12},
      {"pgm",
       [] {
         Bytes b;
         putText(b, "P5\n640 480\n255\n");
         putFill(b, 640 * 480, 0x10);
         return b;
       }(),
       15, BlockType::Image8b, 307200, 640},
      {"pgm with comment",
       [] {
         Bytes b;
         // The comment line lengthens the header to 3 + 12 + 6 + 4 = 25 bytes.
         putText(b, "P5\n# made here\n64 48\n255\n");
         putFill(b, 64 * 48, 0x10);
         return b;
       }(),
       25, BlockType::Image8b, 3072, 64},
      {"pbm",
       [] {
         Bytes b;
         putText(b, "P4\n33 2\n");
         // 33 pixels of one bit need 5 bytes, and pbm rows are not padded further as bmp rows are,
         // so two rows take 10 bytes.
         putFill(b, 10, 0x10);
         return b;
       }(),
       8, BlockType::Image1b, 10, 5},
      {"ppm",
       [] {
         Bytes b;
         putText(b, "P6\n3 2\n255\n");
         putFill(b, 18, 0x10);
         return b;
       }(),
       11, BlockType::Image24b, 18, 9},
      {"sgi", sgiFile(20, 10, 3), 512, BlockType::Image8b, 600, 20},
      {"tiff grey", tiffFile(16, 8, 1, 8), 98, BlockType::Image8b, 128, 16},
      {"tiff rgb", tiffFile(5, 4, 3, 8), 98, BlockType::Image24b, 60, 15},
      {"tiff bilevel", tiffFile(17, 4, 1, 1), 98, BlockType::Image1b, 12, 3},
      {"tga colour-mapped", tgaFile(1, 10, 4), 786, BlockType::Image8b, 40, 10},
      {"tga true colour", tgaFile(2, 10, 4), 18, BlockType::Image24b, 120, 30},
      {"tga grey", tgaFile(3, 10, 4), 18, BlockType::Image8b, 40, 10},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = textBytes(100);
    append(file, c.file);
    // Bytes the file holds after its declared data, if it has some, join the following text in a
    // single Default block.
    const int trailing = static_cast<int>(c.file.size()) - c.headerLength - c.dataLength;
    append(file, textBytes(50, 9));
    std::vector<Block> expected = {{BlockType::Default, 100, -1},
                                   {BlockType::Hdr, c.headerLength, -1},
                                   {c.dataType, c.dataLength, c.info},
                                   {BlockType::Default, trailing + 50, -1}};
    EXPECT_EQ(segmentBytes(file), expected);
  }
}

TEST(SegmentDetectHeaders, FileThatIsOneWavStartsWithTheHeader) {
  Bytes file = wavFile(2, 8, 1000);
  // The header sits at offset 0, so no empty Default block may come before it.
  EXPECT_EQ(segmentBytes(file), (std::vector<Block>{{BlockType::Hdr, 44, -1}, {BlockType::Audio, 1000, 1}}));
}

TEST(SegmentDetectHeaders, HeadersThatAreNotRecognised) {
  // The 100 body bytes are fewer than the 64 * 48 = 3072 announced, but that is not what rejects
  // these files: a recognised header gives a Hdr block even when its data passes the end, as
  // DataBlockPastTheRangeEnd shows.
  auto pnm = [](const std::string& text) {
    Bytes b;
    putText(b, text);
    putFill(b, 100, 0x10);
    return b;
  };
  Bytes tiffCompressed = tiffFile(16, 8, 1, 8, 5);
  Bytes s3mBadFlags = s3mFile(2);
  Bytes modManyPatterns = modFile("M.K.", {10}, 64, 4);
  Bytes wavNegativeChunk = wavFile(1, 8, 100, [] {
    Bytes c;
    putText(c, "junk");
    // Read as a signed 32-bit number this is -256, which would move a chunk walk backwards.
    putLe32(c, 0xFFFFFF00u);
    return c;
  }());
  Bytes wavHugeChunk = wavFile(1, 8, 100, [] {
    Bytes c;
    putText(c, "junk");
    // Positive even as a signed number, so a check for negative sizes alone does not stop it; the
    // limit on the chunk position has to.
    putLe32(c, 0x7FFFFFF0u);
    return c;
  }());
  // A 16-bit stereo frame is 4 bytes, and 1002 leaves a remainder of 2.
  Bytes wavOddFrames = wavFile(2, 16, 1002);
  Bytes aiffShortSsnd = aiffFile(1, 8, 0);
  // With no samples the file ends in the 4-byte SSND size and two 4-byte fields, so size() - 9 is
  // the low byte of the big-endian size. Those two fields count towards it, hence 4 - 8 = -4.
  aiffShortSsnd[aiffShortSsnd.size() - 9] = 4;  // SSND size 4: data length -4
  Bytes bmpNegativeOffset = bmpFile(8, 10, 4);
  // Byte 13 is the top byte of the little-endian data offset at 10 to 13, so this sets its sign
  // bit.
  bmpNegativeOffset[13] = 0x80;
  Bytes bmpWideRows = bmpFile(24, 0x30001, 1);
  Bytes tiffIfdPastEnd = tiffFile(16, 8, 1, 8);  // 7 entries announced 10 bytes before the end
  // The offset itself is inside the file, but after the 2-byte entry count only 8 bytes remain,
  // less than one 12-byte entry.
  const size_t ifd = tiffIfdPastEnd.size() - 10;
  tiffIfdPastEnd[4] = static_cast<uint8_t>(ifd);
  tiffIfdPastEnd[5] = static_cast<uint8_t>(ifd >> 8);
  tiffIfdPastEnd[ifd] = 7;
  tiffIfdPastEnd[ifd + 1] = 0;
  Bytes tiffStripArrayPastEnd = tiffFile(16, 8, 1, 8);
  // The directory starts at 8 with a 2-byte count, so this is the count field of the sixth entry,
  // at +4 in it. The value field follows at +8.
  tiffStripArrayPastEnd[8 + 2 + 12 * 5 + 4] = 2;  // two strips: the value points to an array
  // The third byte of the value adds 0x700000, so the array would lie more than 7 million bytes
  // into a file of 226.
  tiffStripArrayPastEnd[8 + 2 + 12 * 5 + 10] = 0x70;
  Bytes tgaWrongDepth = tgaFile(2, 10, 4);
  tgaWrongDepth[16] = 32;
  // Both samples empty and at paragraph 0: a header of no bytes before no
  // data, which detection would find again at the same place for ever.
  Bytes s3mNothing = s3mFile();
  for (size_t instrument : {112, 144})
    std::fill(s3mNothing.begin() + instrument + 14, s3mNothing.begin() + instrument + 18, 0);
  // Some cases guard the arithmetic: -64 * -48 gives a plausible 3072, so signs must be checked
  // before multiplying, and 99999 * 99999 * 3 is about 3e10, beyond a 32-bit int.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"wav fmt chunk of 18 bytes", wavFile(1, 8, 100, {}, 18)},
      {"wav with negative chunk size", wavNegativeChunk},
      {"wav with chunk beyond 1 MiB", wavHugeChunk},
      {"wav data not whole frames", wavOddFrames},
      {"aiff ssnd shorter than its offsets", aiffShortSsnd},
      {"mod with 65 patterns", modManyPatterns},
      {"s3m sample flags 2", s3mBadFlags},
      {"s3m with no sample bytes at its start", s3mNothing},
      {"bmp negative data offset", bmpNegativeOffset},
      {"bmp too wide", bmpWideRows},
      {"pgm comment after the size line", pnm("P5\n64 48\n# no\n255\n")},
      {"pgm zero width", pnm("P5\n0 48\n255\n")},
      {"pgm negative sizes", pnm("P5\n-64 -48\n255\n")},
      {"ppm data beyond 2 GiB", pnm("P6\n99999 99999\n255\n")},
      {"pgm maxval above 255", pnm("P5\n64 48\n256\n")},
      {"pgm token of 32 characters", pnm("P5\n0000000000000000000000000000000064 48\n255\n")},
      {"tiff compressed", tiffCompressed},
      {"tiff directory entries past the end", tiffIfdPastEnd},
      {"tiff strip array past the end", tiffStripArrayPastEnd},
      {"tga true colour of depth 32", tgaWrongDepth},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    // The leading text moves the body to offset 30, so offsets inside it count from the header and
    // not from the start of the stream.
    Bytes file = textBytes(30);
    append(file, body);
    EXPECT_EQ(segmentBytes(file), (std::vector<Block>{{BlockType::Default, static_cast<int>(file.size()), -1}}));
  }
}

// Read-aheads that fail must put the stream back: the next file is found at
// its exact place.
TEST(SegmentDetectHeaders, FailedReadAheadsRestoreTheScan) {
  Bytes tiffNegativeIfd = tiffFile(16, 8, 1, 8);
  // Byte 7 is the top byte of the directory offset, which becomes negative as a signed number.
  tiffNegativeIfd[7] = 0xFF;
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"tiff compressed", tiffFile(16, 8, 1, 8, 5)},
      {"tiff negative directory offset", tiffNegativeIfd},
      {"mod with 65 patterns", modFile("M.K.", {10}, 64, 4)},
      {"s3m sample flags 2", s3mFile(2)},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    Bytes file = body;
    const int before = static_cast<int>(file.size());
    // The bmp follows directly. If the failed attempt left the stream or the scan position
    // displaced, the Hdr block would start elsewhere or be missed.
    append(file, bmpFile(24, 3, 5));
    append(file, textBytes(20));
    EXPECT_EQ(segmentBytes(file), (std::vector<Block>{{BlockType::Default, before, -1},
                                                      {BlockType::Hdr, 54, -1},
                                                      {BlockType::Image24b, 60, 12},
                                                      {BlockType::Default, 20, -1}}));
  }
}

// The s3m whose second pointer leads past the file: the pointer reads as 0,
// an instrument at offset 0 is no sample, so the first one alone counts.
TEST(SegmentDetectHeaders, S3mInstrumentPastTheEndIsNoSample) {
  // Pointers count 16-byte paragraphs, so 0xFFFF means offset 1048560 in a file of 370 bytes. The
  // second sample's 78 bytes are then claimed by nobody and end up as Default.
  Bytes file = s3mFile(0, 0xFFFF);
  EXPECT_EQ(segmentBytes(file),
            (std::vector<Block>{{BlockType::Hdr, 192, -1}, {BlockType::Audio, 100, 0}, {BlockType::Default, 78, -1}}));
}

// Declared lengths are not checked against the range: a data block passing
// the end codes its first byte plainly and detection resumes.
TEST(SegmentDetectHeaders, DataBlockPastTheRangeEnd) {
  Bytes file = textBytes(10);
  Bytes bmp = bmpFile(8, 10, 4);
  // Only 20 of the 48 data bytes stay. The announced end is 28 bytes past the range, so the first
  // byte becomes a block of its own and the other 19 are scanned afresh, which is why two Default
  // blocks stand side by side.
  bmp.resize(1078 + 20);
  append(file, bmp);
  EXPECT_EQ(segmentBytes(file), (std::vector<Block>{{BlockType::Default, 10, -1},
                                                    {BlockType::Hdr, 1078, -1},
                                                    {BlockType::Default, 1, -1},
                                                    {BlockType::Default, 19, -1}}));
}

TEST(SegmentDetectHeaders, TgaWhoseLeadingZerosLieBeforeTheScanStart) {
  Bytes tga = tgaFile(2, 10, 4);
  // A match here would place the header at offset -2.
  Bytes file(tga.begin() + 2, tga.end());  // 02 00 00 00 00 00 ...: two zeros missing
  EXPECT_EQ(segmentBytes(file), (std::vector<Block>{{BlockType::Default, static_cast<int>(file.size()), -1}}));
}

// The pending triple ignores n: after a header is announced, the next two
// calls report the header's and the data's ends whatever the range.
TEST(SegmentDetectPending, HeaderAndDataEndsAreReportedWithoutScanning) {
  // Announced ends are kept between calls, so without this a detection left over from an earlier
  // scan could answer the first call.
  clearPendingDetection();
  Bytes file = textBytes(7);
  append(file, sgiFile(4, 2, 1));
  TempFile f(file);
  // A value detection would not produce, so the checks below can tell whether info was written.
  int info = -5;
  EXPECT_EQ(detectBlock(testDetection(), f.get(), static_cast<int>(file.size()), BlockType::Default, info),
            BlockType::Hdr);
  // A call returns the type of the next block and leaves the stream where that block begins, here
  // at the header.
  EXPECT_EQ(ftell(f.get()), 7);
  // The row length arrives together with the header, one call before the data block it describes,
  // so the caller has to keep it until then.
  EXPECT_EQ(info, 4);
  info = -5;
  EXPECT_EQ(detectBlock(testDetection(), f.get(), 0, BlockType::Hdr, info), BlockType::Image8b);
  EXPECT_EQ(ftell(f.get()), 7 + 512);
  EXPECT_EQ(detectBlock(testDetection(), f.get(), 0, BlockType::Image8b, info), BlockType::Default);
  EXPECT_EQ(ftell(f.get()), 7 + 512 + 8);
  EXPECT_EQ(info, -5);  // untouched when nothing is recognised
  // Both pending ends are used up, so this call is an ordinary scan again, and a range of 0 bytes
  // leaves the stream where it is.
  EXPECT_EQ(detectBlock(testDetection(), f.get(), 0, BlockType::Default, info), BlockType::Default);
  EXPECT_EQ(ftell(f.get()), 7 + 512 + 8);
}

TEST(SegmentDetectPending, EndOfFileInsideTheRange) {
  clearPendingDetection();
  Bytes file = textBytes(100);
  TempFile f(file);
  int info = 3;
  // The file has 50 bytes fewer than the range claims. That gives no type at all, which differs
  // from reaching the range end below.
  EXPECT_EQ(detectBlock(testDetection(), f.get(), 150, BlockType::Default, info), std::nullopt);
  EXPECT_EQ(ftell(f.get()), 100);
  rewind(f.get());
  // When the range ends with nothing found, the type passed in comes back: the current block
  // simply runs on to the end.
  EXPECT_EQ(detectBlock(testDetection(), f.get(), 100, BlockType::Jpeg, info), BlockType::Jpeg);
  EXPECT_EQ(ftell(f.get()), 100);
  EXPECT_EQ(info, 3);
}

// ---- JPEG ----

Bytes jpegFixture() { return readFile(std::string(KORVEX_SOURCE_DIR) + "/tests/fixtures/exif-thumbnail.jpg"); }

TEST(SegmentDetectJpeg, ExifThumbnailInsideApp1IsSkipped) {
  Bytes jpeg = jpegFixture();
  // The offsets 1500 and 1463 in the tests below hold only for this exact fixture, so a replaced
  // file should stop here.
  ASSERT_EQ(jpeg.size(), 1602u);
  Bytes file = textBytes(300);
  append(file, jpeg);
  // The second copy follows without a gap: the first block must end at its own end marker, not at
  // the thumbnail's, and the next must start at once.
  append(file, jpeg);
  append(file, textBytes(40));
  EXPECT_EQ(segmentBytes(file), (std::vector<Block>{{BlockType::Default, 300, -1},
                                                    {BlockType::Jpeg, 1602, -1},
                                                    {BlockType::Jpeg, 1602, -1},
                                                    {BlockType::Default, 40, -1}}));
}

TEST(SegmentDetectJpeg, TruncatedJpegRunsToTheRangeEnd) {
  Bytes jpeg = jpegFixture();
  jpeg.resize(1500);  // cut inside the scan, before any end marker
  Bytes file = textBytes(10);
  append(file, jpeg);
  EXPECT_EQ(segmentBytes(file), (std::vector<Block>{{BlockType::Default, 10, -1}, {BlockType::Jpeg, 1500, -1}}));
}

TEST(SegmentDetectJpeg, ScanTooFarFromFrameHeaderIsNotRecognised) {
  Bytes jpeg = jpegFixture();
  // A comment segment of 4100 bytes between the frame header and the scan.
  const size_t sos = 1463;
  // The length field 0x1004 = 4100 includes its own two bytes, hence 4100 - 2 bytes of text. With
  // the marker, the scan moves 4102 bytes further from the frame header.
  Bytes comment = {0xFF, 0xFE, 0x10, 0x04};
  Bytes text = textBytes(4100 - 2);
  append(comment, text);
  jpeg.insert(jpeg.begin() + sos, comment.begin(), comment.end());
  EXPECT_EQ(segmentBytes(jpeg), (std::vector<Block>{{BlockType::Default, static_cast<int>(jpeg.size()), -1}}));
}

// ---- x86 code ----

// count calls, 10 bytes apart, all to one target.
Bytes callBlock(int at, int count) {
  Bytes b;
  const int target = at + 200;
  for (int i = 0; i < count; ++i) {
    const int pos = at + 10 * i;
    b.push_back(0xE8);
    // An x86 call operand is relative to the next instruction, 5 bytes on. With at = 1000 the
    // target is 1200: the first operand is 1200 - 1005 = 195, the second 185, and from the 21st
    // call on they are negative (-5 first), which the cast stores as two's complement.
    putLe32(b, static_cast<uint32_t>(target - (pos + 5)));
    putFill(b, 5, 0x90);
  }
  return b;
}

TEST(SegmentDetectX86, CallsWithRecurringTargetsFormAnExeBlock) {
  Bytes file = textBytes(1000);
  append(file, callBlock(1000, 50));
  // Longer than the 16384 quiet bytes that close a code block, so the end is found inside the
  // range and not forced by it.
  append(file, textBytes(20000, 4));
  // Begins 5 bytes before the first call's last operand byte; ends at the
  // last call's last operand byte, found after 16384 quiet bytes.
  const int exeStart = 1000 + 4 - 5;
  // The block covers 999 to 1493, which is 495 bytes. The operand byte at 1494 already belongs to
  // the 20006 Default bytes.
  const int exeEnd = 1000 + 490 + 4;
  EXPECT_EQ(segmentBytes(file), (std::vector<Block>{{BlockType::Default, exeStart, -1},
                                                    {BlockType::Exe, exeEnd - exeStart, -1},
                                                    {BlockType::Default, 21500 - exeEnd, -1}}));
}

TEST(SegmentDetectX86, ThreeCallsAreNotEnough) {
  Bytes file = textBytes(100);
  append(file, callBlock(100, 4));  // the first call only seeds the tables
  append(file, textBytes(100, 4));
  EXPECT_EQ(segmentBytes(file), (std::vector<Block>{{BlockType::Default, static_cast<int>(file.size()), -1}}));
}

TEST(SegmentDetectX86, HeaderInsideCodeEndsTheExeBlock) {
  Bytes file = textBytes(1000);
  append(file, callBlock(1000, 50));
  // Only 100 quiet bytes, too few to close the code block. They stay in it, and the wav header at
  // 1600 ends it after 601 bytes.
  append(file, textBytes(100, 4));
  append(file, wavFile(1, 8, 64));
  append(file, textBytes(100, 5));
  const int exeStart = 999;
  const int wavAt = 1000 + 500 + 100;
  EXPECT_EQ(segmentBytes(file), (std::vector<Block>{{BlockType::Default, exeStart, -1},
                                                    {BlockType::Exe, wavAt - exeStart, -1},
                                                    {BlockType::Hdr, 44, -1},
                                                    {BlockType::Audio, 64, 0},
                                                    {BlockType::Default, 100, -1}}));
}

// A JPEG whose start overlaps the first call's operand ends the code block
// after three bytes: such short Exe blocks do occur.
TEST(SegmentDetectX86, JpegStartInsideTheFirstCallMakesAThreeByteExeBlock) {
  Bytes file = textBytes(1000);
  // 1000: 90, then a call whose operand 10 FF D8 FF holds the JPEG's FF D8 FF.
  append(file, {0x90, 0xE8, 0x10, 0xFF, 0xD8, 0xFF, 0xE0});
  Bytes app0;
  putText(app0, "JFIF");
  app0.push_back(0);
  // Calls to 1278, whose low byte (less one) matches the first call's target.
  for (int i = 0; i < 5; ++i) {
    // The APP0 contents begin at 1009: 1003 to 1006 hold FF D8 FF E0 and the segment length takes
    // two bytes.
    const int pos = 1009 + static_cast<int>(app0.size());
    app0.push_back(0xE8);
    // The first call ends at 1006 = 0x3EE, so its target has the low byte 0x10 + 0xEE = 0xFE, the
    // same as 1278 = 0x4FE.
    putLe32(app0, static_cast<uint32_t>(1278 - (pos + 5)));
    putFill(app0, 5, 0x90);
  }
  // The length counts its own two bytes: 55 + 2 = 57. A JPEG parser thus steps over the calls and
  // lands on the frame header.
  putBe16(file, static_cast<int>(app0.size()) + 2);
  append(file, app0);
  append(file, {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x08, 0x00, 0x08, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03,
                0x11, 0x01});
  append(file, {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00});
  // No FF among the scan bytes, so the next marker met is the end marker.
  putFill(file, 10, 0x55);
  append(file, {0xFF, 0xD9});
  const int jpegLength = static_cast<int>(file.size()) - 1003;
  append(file, textBytes(100));
  EXPECT_EQ(segmentBytes(file), (std::vector<Block>{{BlockType::Default, 1000, -1},
                                                    {BlockType::Exe, 3, -1},
                                                    {BlockType::Jpeg, jpegLength, -1},
                                                    {BlockType::Default, 100, -1}}));
}

// ---- CD sectors ----

TEST(SegmentDetectCd, RunsOfEachSectorKind) {
  for (int kind = 1; kind <= 3; ++kind) {
    SCOPED_TRACE(kind);
    Bytes file = textBytes(1000);
    // Address 150 is 00:02:00 at 75 sectors per second. The sector kind comes back as the block's
    // info.
    append(file, makeSectors(kind, 150, 5));
    append(file, textBytes(3000));
    EXPECT_EQ(segmentBytes(file),
              (std::vector<Block>{
                  {BlockType::Default, 1000, -1}, {BlockType::Cd, 5 * 2352, kind}, {BlockType::Default, 3000, -1}}));
  }
}

TEST(CorpusCd, ImageIsOneMode1Block) {
  const std::string path = korvex_test::corpusFile("cdrom-mode1.bin");
  // The corpus image is optional; without it the test is skipped, not failed.
  KORVEX_SKIP_WITHOUT(path);
  Bytes image = readFile(path);
  ASSERT_EQ(image.size(), 245u * 2352);
  EXPECT_EQ(segmentBytes(image), (std::vector<Block>{{BlockType::Cd, 245 * 2352, 1}}));
}

TEST(SegmentDetectCd, AddressesCrossingMinutes) {
  // The first run goes from 00:59:72 to 01:00:01. The second starts at 99:59:73, so its third
  // sector passes minute 99, the last that two BCD digits can hold, and must still continue the
  // run.
  for (int first : {59 * 75 + 72, 99 * 4500 + 59 * 75 + 73}) {
    Bytes file = makeSectors(1, first, 5);
    append(file, textBytes(100));
    EXPECT_EQ(segmentBytes(file), (std::vector<Block>{{BlockType::Cd, 5 * 2352, 1}, {BlockType::Default, 100, -1}}));
  }
}

TEST(SegmentDetectCd, RunEndsAtABrokenSector) {
  Bytes badEdc = makeSectors(1, 150, 5);
  // In mode 1 the checksum follows 12 sync, 4 address and 2048 data bytes, at 2064. Flipping a bit
  // there spoils only sector 3: it becomes Default, and the sound sector after it forms a run of
  // one.
  badEdc[3 * 2352 + 2064] ^= 1;
  Bytes gap = makeSectors(1, 150, 3);  // then a jump in the addresses
  // Both parts are sound, but 160 does not follow 152, so they become two neighbouring Cd blocks.
  append(gap, makeSectors(1, 160, 2));
  for (const Bytes& run : {badEdc, gap}) {
    Bytes file = run;
    append(file, textBytes(100));
    const std::vector<Block> expected =
        badEdc == run ? std::vector<Block>{{BlockType::Cd, 3 * 2352, 1},
                                           {BlockType::Default, 2352, -1},
                                           {BlockType::Cd, 2352, 1},
                                           {BlockType::Default, 100, -1}}
                      : std::vector<Block>{
                            {BlockType::Cd, 3 * 2352, 1}, {BlockType::Cd, 2 * 2352, 1}, {BlockType::Default, 100, -1}};
    EXPECT_EQ(segmentBytes(file), expected);
  }
}

TEST(SegmentDetectCd, Mode2RunEndsAfterTheFirstSectorWithANewSubheader) {
  Bytes file = makeSectors(2, 150, 3, 0x01020304);
  // The addresses go on from 152 to 153, so the subheader is the only thing that changes. The
  // sector that brings it still counts to the old run, giving 4 + 2 instead of 3 + 3.
  append(file, makeSectors(2, 153, 3, 0x0A0B0C0D));
  append(file, textBytes(100));
  EXPECT_EQ(
      segmentBytes(file),
      (std::vector<Block>{{BlockType::Cd, 4 * 2352, 2}, {BlockType::Cd, 2 * 2352, 2}, {BlockType::Default, 100, -1}}));
}

TEST(SegmentDetectCd, SectorsNearTheRangeEndAreNotExamined) {
  Bytes file = makeSectors(1, 150, 3);
  // The same flipped byte ends the run in RunEndsAtABrokenSector, where a further sector and text
  // follow the broken one.
  file[2 * 2352 + 2064] ^= 1;  // last sector broken, but too close to the end
  EXPECT_EQ(segmentBytes(file), (std::vector<Block>{{BlockType::Cd, 3 * 2352, 1}}));
}

// A range that starts one byte into a sector: its sync matches with the
// leading 00 taken from before the range, which must not be reported.
TEST(SegmentDetectCd, SyncWhoseLeadingZeroLiesBeforeTheScanStart) {
  clearPendingDetection();
  Bytes file = makeSectors(1, 150, 4);
  append(file, textBytes(100));
  TempFile f(file);
  // Sector 0 would begin one byte before the range, so its remaining 2351 bytes are Default and
  // the run starts with sector 1.
  fseek(f.get(), 1, SEEK_SET);
  EXPECT_EQ(segmentStream(f.get(), static_cast<int>(file.size()) - 1),
            (std::vector<Block>{
                {BlockType::Default, 2351, -1}, {BlockType::Cd, 3 * 2352, 1}, {BlockType::Default, 100, -1}}));
}

TEST(SegmentDetectCd, JpegInsideACdRunIsNotSeen) {
  Bytes sectors = makeSectors(1, 150, 4);
  Bytes jpeg = jpegFixture();
  // The 1602 bytes fit in the 2048 data bytes of the second sector, which begin at its offset 16.
  std::copy(jpeg.begin(), jpeg.end(), sectors.begin() + 2352 + 16);
  // The new contents no longer agree with the stored check codes. Unless the sector is rebuilt,
  // the run would end here and the JPEG would not lie inside it.
  rebuildSector(sectors.data() + 2352, -1, 0);
  append(sectors, textBytes(100));
  EXPECT_EQ(segmentBytes(sectors), (std::vector<Block>{{BlockType::Cd, 4 * 2352, 1}, {BlockType::Default, 100, -1}}));
}

}  // namespace
