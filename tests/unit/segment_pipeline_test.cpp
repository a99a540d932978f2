// Detection and the transforms inside the pipeline at level 0: CD images
// nested in CD images, labels, the depth limit, and exact restoration.
#include <gtest/gtest.h>

#include "session_util.h"

#include <regex>

#include "segment_test_util.h"

namespace {

// data as the user data of whole mode 1 sectors, the last one zero-padded.
Bytes asCdImage(const Bytes& data, int firstFrame) {
  Bytes image;
  for (size_t at = 0, i = 0; at < data.size(); at += 2048, ++i) {
    Bytes s(2352, 0);
    const int address = msfAddress(firstFrame + static_cast<int>(i));
    s[12] = address >> 16;
    s[13] = (address >> 8) & 0xFF;
    s[14] = address & 0xFF;
    s[15] = 1;
    std::copy(data.begin() + at, data.begin() + std::min(data.size(), at + 2048), s.begin() + 16);
    rebuild_sector(s.data(), -1, 0);
    append(image, s);
  }
  return image;
}

struct Coded {
  std::vector<std::string> report;  // "label type length" per block line
  Bytes restored;
};

Coded codeAndRestore(const Bytes& file) {
  TempFile in(file), archive, out;
  Coded result;
  {
    auto session = sessionOn(0, Compress, archive.get());
    testing::internal::CaptureStdout();
    segmentAndEncode(*session, in.get(), static_cast<int>(file.size()), "", 0, 0, 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::regex line(R"( (\S+) +\| (\S+) +\| *(\d+) bytes)");
    for (auto it = std::sregex_iterator(printed.begin(), printed.end(), line); it != std::sregex_iterator(); ++it)
      result.report.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
    EXPECT_EQ(printed.find("Transform fails"), std::string::npos);
  }
  fflush(archive.get());
  rewind(archive.get());
  auto session = sessionOn(0, Decompress, archive.get());
  testing::internal::CaptureStdout();
  EXPECT_EQ(decodeBlocks(*session, out.get(), static_cast<int>(file.size()), OutputMode::Write, 0, 0, 0), std::nullopt);
  testing::internal::GetCapturedStdout();
  fflush(out.get());
  result.restored = out.contents();
  return result;
}

TEST(SegmentPipeline, CdInsideCdIsSegmentedAgain) {
  const Bytes text = textBytes(5000);
  Bytes image = textBytes(300, 3);
  append(image, asCdImage(asCdImage(text, 150), 150));
  const Coded coded = codeAndRestore(image);
  EXPECT_EQ(coded.report, (std::vector<std::string>{
                              "0 default 300", "1 cd 9408",
                              "1-0 default 6",  // tail length and first address of the outer run
                              "1-1 cd 7056", "1-1-0 default 6150",
                              "1-2 default 1136"}));  // the outer run's zero padding
  EXPECT_EQ(coded.restored, image);
}

TEST(SegmentPipeline, RangesFiveCdBlocksDeepAreOneDefaultBlock) {
  Bytes image = textBytes(5000);
  for (int i = 0; i < 6; ++i) image = asCdImage(image, 150);
  const Coded coded = codeAndRestore(image);
  std::vector<std::string> cdLabels;
  for (const std::string& line : coded.report)
    if (line.find(" cd ") != std::string::npos) cdLabels.push_back(line.substr(0, line.find(' ')));
  // Depth 5 is reached inside the fifth Cd block: its range is coded plainly
  // and not segmented (or reported) any further.
  EXPECT_EQ(cdLabels, (std::vector<std::string>{"0", "0-1", "0-1-1", "0-1-1-1", "0-1-1-1-1"}));
  for (const std::string& line : coded.report)
    EXPECT_LT(std::count(line.begin(), line.end(), '-'), 5) << line;
  EXPECT_EQ(coded.restored, image);
}

}  // namespace
