// segment/pipeline.cpp: the segment stream at level 0, where the archive
// holds it byte for byte, so streams can be written and damaged by hand;
// then detection and the transforms inside the pipeline: CD images nested
// in CD images, labels, the depth limit, and exact restoration.
#include <gtest/gtest.h>

#include "coding_state_driver.h"
#include "segment_test_util.h"
#include "session_util.h"

#include <unistd.h>
#include <cstdio>
#include <regex>
#include <string>

#include "common/errors.h"
#include "engine/coding_state.h"
#include "models/arithmetic_coder.h"
#include "segment/segment.h"

namespace {

// Rewound so that a reader starts at the first byte. The caller closes the file, which also
// deletes it.
FILE* fileWith(const std::string& bytes) {
  FILE* f = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  return f;
}

// Reads from the start whatever the current position was, and leaves the stream at its end. Zero
// bytes are kept, so binary archives compare correctly.
std::string contents(FILE* f) {
  fflush(f);
  rewind(f);
  std::string s;
  for (int c; (c = getc(f)) != EOF;) s.push_back(static_cast<char>(c));
  return s;
}

// Big-endian, as the stream stores its lengths and info words: 6 becomes the bytes 0, 0, 0, 6.
std::string word(unsigned v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A segment by its stored type byte, which damage can make any value.
std::string segment(int typeByte, unsigned length, const std::string& payload) {
  // The length is written as given and never checked against the payload, which lets a test claim
  // more or less than is there. An info word, such as an image's row length, belongs at the front
  // of the payload and is not part of the length.
  return std::string(1, static_cast<char>(typeByte)) + word(length) + payload;
}
std::string segment(BlockType type, unsigned length, const std::string& payload) {
  return segment(static_cast<int>(type), length, payload);
}

struct LevelZero : testing::Test {
  void SetUp() override { testState().level = 0; }
};

// Decodes an entry of size n from stream; the written bytes go to *written.
FirstDifference decode(const std::string& stream, int n, std::string* written = nullptr) {
  // Both temporary files are closed on the normal and the throwing path, and the exception is
  // passed on so that EXPECT_THROW can see it.
  FILE* archive = fileWith(stream);
  FILE* output = tmpfile();
  auto session = sessionOn(0, CoderMode::Decompress, archive);
  [[maybe_unused]] ArithmeticCoder& coder = *session->coder;
  testing::internal::CaptureStdout();
  FirstDifference diff;
  try {
    diff = decodeBlocks(*session, output, n, OutputMode::Write, 0, 0, 0);
  } catch (...) {
    // The capture has to end before the exception leaves, because gtest allows only one capture of
    // standard output at a time and the next decode starts another.
    testing::internal::GetCapturedStdout();
    fclose(archive);
    fclose(output);
    throw;
  }
  testing::internal::GetCapturedStdout();
  if (written) *written = contents(output);
  fclose(archive);
  fclose(output);
  return diff;
}

}  // namespace

// The lengths 2 + 1 + 2 make up the entry size of 5; the row length word of the image is consumed
// but neither counted nor written out.
TEST_F(LevelZero, DecodesSegmentsOfAnEntry) {
  std::string written;
  EXPECT_EQ(decode(segment(BlockType::Default, 2, "hi") + segment(BlockType::Jpeg, 1, "!") +
                       segment(BlockType::Image8b, 2, word(2) + "xy"),
                   5, &written),
            std::nullopt);
  EXPECT_EQ(written, "hi!xy");
}

// Each stream breaks one rule of the format, and decoding must report it as ArchiveDamage rather
// than return a result. Several cases depend on the pair of stream and n: a segment of 3 bytes is
// well formed by itself and wrong only because the entry has 2. The length 0x80000000 has the top
// bit set, so it is negative as a signed 32-bit number.
TEST_F(LevelZero, DamagedStreamsEndDecoding) {
  struct Case {
    const char* what;
    std::string stream;
    int n;
  } cases[] = {
      {"type above 8", segment(9, 2, "hi"), 2},
      {"type byte missing", "", 2},
      {"length beyond the entry", segment(BlockType::Default, 3, "hi!"), 2},
      {"second segment beyond the entry", segment(BlockType::Default, 1, "h") + segment(BlockType::Default, 2, "ij"),
       2},
      {"negative length", segment(BlockType::Default, 0x80000000u, "hi"), 2},
      {"empty segment", segment(BlockType::Default, 0, "") + segment(BlockType::Default, 2, "hi"), 2},
      {"payload cut short", segment(BlockType::Default, 4, "hi"), 4},
      {"header cut short", std::string("\0\0\0", 3), 4},
      {"image row length 0", segment(BlockType::Image24b, 6, word(0) + "abcdef"), 6},
      {"image of partial rows", segment(BlockType::Image24b, 6, word(4) + "abcdef"), 6},
      {"executable shorter than its address", segment(BlockType::Exe, 3, "abc"), 3},
      {"executable beyond the entry", segment(BlockType::Exe, 9, "\0\0\0\0abcde"), 4},
      {"cd layout beyond the entry", segment(BlockType::Cd, 7, segment(BlockType::Default, 7, "abcdefg")), 4},
      {"nested stream not adding up", segment(BlockType::Cd, 5, segment(BlockType::Default, 6, "abcdef")), 8},
  };
  for (const Case& c : cases) EXPECT_THROW(decode(c.stream, c.n), ArchiveDamage) << c.what;

  // Cd inside Cd beyond the depth the pipeline ever writes.
  std::string deep = segment(BlockType::Default, 4, "abcd");
  // Every layer claims the same length of 4 as the data inside it, so no two lengths disagree and
  // the six levels of nesting are what is left to reject.
  for (int depth = 0; depth < 6; ++depth) deep = segment(BlockType::Cd, 4, deep);
  EXPECT_THROW(decode(deep, 4), ArchiveDamage);
}

// The files differ at the second byte of the second segment. The expected 4 is the 3 bytes of the
// first segment plus 1, which shows that the position is not counted from the segment start.
TEST_F(LevelZero, CompareReportsTheFirstDifferenceFromTheFileStart) {
  FILE* archive = fileWith(segment(BlockType::Default, 3, "abc") + segment(BlockType::Default, 3, "def"));
  FILE* existing = fileWith("abcdXf");
  auto session = sessionOn(0, CoderMode::Decompress, archive);
  [[maybe_unused]] ArithmeticCoder& coder = *session->coder;
  testing::internal::CaptureStdout();
  const FirstDifference diff = decodeBlocks(*session, existing, 6, OutputMode::Compare, 0, 0, 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(diff, 4);
  EXPECT_EQ(getc(archive), EOF);  // the rest was still consumed
  fclose(archive);
  fclose(existing);
}

// No output file is needed in this mode. The entry ends after 3 + 2 bytes, so the next byte from
// the coder must be the first one of "next"; a wrong count would misplace whatever entry follows.
TEST_F(LevelZero, DiscardConsumesWhatWriteConsumes) {
  FILE* archive = fileWith(segment(BlockType::Default, 3, "abc") + segment(BlockType::Hdr, 2, "de") + "next");
  auto session = sessionOn(0, CoderMode::Decompress, archive);
  [[maybe_unused]] ArithmeticCoder& coder = *session->coder;
  testing::internal::CaptureStdout();
  EXPECT_EQ(decodeBlocks(*session, nullptr, 5, OutputMode::Discard, 0, 0, 0), std::nullopt);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(coder.decodeByte(), 'n');
  fclose(archive);
}

// The info value 3 is stored between header and pixels, while the length stays 6. The second block
// is empty and has no info, yet still gets its five header bytes. On the console it prints the
// begin and end texts without a percentage, and the 15 backspaces match the 15 characters of the
// begin text.
TEST_F(LevelZero, EncodeBlockWritesHeaderInfoAndBytes) {
  FILE* archive = tmpfile();
  FILE* input = fileWith("pixels");
  auto session = sessionOn(0, CoderMode::Compress, archive);
  [[maybe_unused]] ArithmeticCoder& coder = *session->coder;
  testing::internal::CaptureStdout();
  encodeBlock(*session, BlockType::Image8b, input, 6, 0, 0, 3);
  encodeBlock(*session, BlockType::Default, input, 0, 6, 0, std::nullopt);
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(contents(archive), segment(BlockType::Image8b, 6, word(3) + "pixels") + segment(BlockType::Default, 0, ""));
  EXPECT_EQ(console,
            "Compressing...   0.00%\b\b\b\b\b\b\b" + std::string(15, '\b') + "Compressing... " + std::string(15, '\b'));
  fclose(archive);
  fclose(input);
}

// A file that shrank or grew since it was listed: exactly the listed size
// is coded (missing bytes as 0xFF) and the change is a problem of the run.
TEST_F(LevelZero, AFileThatChangedStillCodesItsListedSize) {
  // The reported totals include the header of 1 type byte and 4 length bytes: 5 + 6 = 11 and 5 + 3
  // = 8.
  struct Case {
    const char* content;
    int listed;
    std::string coded, report;
  } cases[] = {
      {"abc", 6, segment(BlockType::Default, 6, "abc\xFF\xFF\xFF"), "Compressed from 6 to 11 bytes.\n"},
      {"abcde", 3, segment(BlockType::Default, 3, "abc"), "Compressed from 3 to 8 bytes.\n"},
  };
  for (const Case& c : cases) {
    // compressFile takes a path, so an unnamed tmpfile will not do. mkstemp writes the chosen name
    // into the array, which is why the template is set up afresh for each case.
    char path[] = "/tmp/korvex-changed-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.content, strlen(c.content)), static_cast<ssize_t>(strlen(c.content)));
    close(fd);
    FILE* archive = tmpfile();
    auto session = sessionOn(0, CoderMode::Compress, archive);
    // Taken before the call so that only the problems it adds are counted.
    int problems = session->problems;
    testing::internal::CaptureStdout();
    (void)compressFile(*session, path, c.listed);
    std::string console = testing::internal::GetCapturedStdout();
    remove(path);
    EXPECT_EQ(contents(archive), c.coded);
    EXPECT_NE(console.find(std::string(path) + ": file changed as we read it\n"), std::string::npos) << console;
    EXPECT_NE(console.find(c.report), std::string::npos) << console;
    EXPECT_EQ(session->problems - problems, 1);
    fclose(archive);
  }
}

namespace {

// data as the user data of whole mode 1 sectors, the last one zero-padded.
Bytes asCdImage(const Bytes& data, int firstFrame) {
  // Each sector carries 2048 data bytes in 2352, so 5000 bytes become 3 sectors or 7056 bytes.
  // Addresses count up by one frame from firstFrame, as in a real consecutive run.
  Bytes image;
  for (size_t at = 0, i = 0; at < data.size(); at += 2048, ++i) {
    Bytes s(2352, 0);
    const int address = msfAddress(firstFrame + static_cast<int>(i));
    s[12] = address >> 16;
    s[13] = (address >> 8) & 0xFF;
    s[14] = address & 0xFF;
    s[15] = 1;
    std::copy(data.begin() + at, data.begin() + std::min(data.size(), at + 2048), s.begin() + 16);
    // Comes after the address, mode and data are in place, since the rest of the sector is
    // computed from them.
    rebuildSector(s.data(), -1, 0);
    append(image, s);
  }
  return image;
}

struct Coded {
  std::vector<std::string> report;  // "label type length" per block line
  Bytes restored;
};

// Compresses file at level 0, collects the printed block lines, then decodes the archive with a
// new session. The caller compares the restored bytes and the report.
Coded codeAndRestore(const Bytes& file) {
  TempFile in(file), archive, out;
  Coded result;
  {
    auto session = sessionOn(0, CoderMode::Compress, archive.get());
    testing::internal::CaptureStdout();
    segmentAndEncode(*session, in.get(), static_cast<int>(file.size()), "", 0, 0, 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::regex line(R"( (\S+) +\| (\S+) +\| *(\d+) bytes)");
    for (auto it = std::sregex_iterator(printed.begin(), printed.end(), line); it != std::sregex_iterator(); ++it)
      result.report.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
    // A transform that fails its check must fail the test here, even if the file is restored
    // exactly.
    EXPECT_EQ(printed.find("Transform fails"), std::string::npos);
  }
  // The same stream was just written, so it is flushed and set back to the start before the second
  // session reads it.
  fflush(archive.get());
  rewind(archive.get());
  auto session = sessionOn(0, CoderMode::Decompress, archive.get());
  testing::internal::CaptureStdout();
  EXPECT_EQ(decodeBlocks(*session, out.get(), static_cast<int>(file.size()), OutputMode::Write, 0, 0, 0), std::nullopt);
  testing::internal::GetCapturedStdout();
  fflush(out.get());
  result.restored = out.contents();
  return result;
}

// The 5000 text bytes fill 3 inner sectors, 7056 bytes, and these fill 4 outer ones, 9408 bytes.
// The outer block's side data holds 6 + 4 * 2048 = 8198 bytes, which split into 6 + 7056 + 1136.
// The inner one holds 6 + 3 * 2048 = 6150, with the padding of the text included.
TEST(SegmentPipeline, CdInsideCdIsSegmentedAgain) {
  const Bytes text = textBytes(5000);
  Bytes image = textBytes(300, 3);
  append(image, asCdImage(asCdImage(text, 150), 150));
  const Coded coded = codeAndRestore(image);
  EXPECT_EQ(coded.report, (std::vector<std::string>{"0 default 300", "1 cd 9408",
                                                    "1-0 default 6",  // tail length and first address of the outer run
                                                    "1-1 cd 7056", "1-1-0 default 6150",
                                                    "1-2 default 1136"}));  // the outer run's zero padding
  EXPECT_EQ(coded.restored, image);
}

TEST(SegmentPipeline, RangesFiveCdBlocksDeepAreOneDefaultBlock) {
  Bytes image = textBytes(5000);
  // Six layers, one more than the five that may be opened, so the innermost image is still intact
  // when the limit is reached.
  for (int i = 0; i < 6; ++i) image = asCdImage(image, 150);
  const Coded coded = codeAndRestore(image);
  std::vector<std::string> cdLabels;
  for (const std::string& line : coded.report)
    if (line.find(" cd ") != std::string::npos) cdLabels.push_back(line.substr(0, line.find(' ')));
  // Depth 5 is reached inside the fifth Cd block: its range is coded plainly
  // and not segmented (or reported) any further.
  EXPECT_EQ(cdLabels, (std::vector<std::string>{"0", "0-1", "0-1-1", "0-1-1-1", "0-1-1-1-1"}));
  // Each level adds a dash to the label. The deepest Cd block has four, so a line with five would
  // mean that its content was segmented after all.
  for (const std::string& line : coded.report) EXPECT_LT(std::count(line.begin(), line.end(), '-'), 5) << line;
  EXPECT_EQ(coded.restored, image);
}

}  // namespace
