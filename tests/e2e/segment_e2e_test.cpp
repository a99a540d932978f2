// Corpus files through the built program: the block segmentation report
// shows the blocks each format implies, and every file comes back byte for
// byte and compares as identical (level 0 for all, level 1 for one file of
// each transformed kind).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_directory.h"
#include "test_corpus.h"

namespace {

// A file that cannot be opened reads as empty, so a missing output shows up below as a mismatch
// rather than as an error of its own.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One corpus file and the report expected of it, the same at whichever level the file is archived.
struct CorpusCase {
  const char* file;
  std::vector<std::string> report;  // the block lines, progress removed
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CorpusCase; failures then name the file instead of dumping the struct.
void PrintTo(const CorpusCase& c, std::ostream* os) { *os << c.file; }

// Progress is overwritten in place with backspaces: what a terminal shows
// of a line is the text after its last backspace.
std::vector<std::string> reportLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // "12%\b\b\bdone" has its last backspace at index 5 and leaves "done".
    const size_t cut = line.rfind('\b');
    if (cut != std::string::npos) line = line.substr(cut + 1);
    // Block rows are known by their column separator. A failed transform is kept too: no expected
    // report holds such a line, so one makes the comparison fail.
    if (line.find(" | ") != std::string::npos || line.find("Transform fails") != std::string::npos)
      lines.push_back(line);
  }
  return lines;
}

// The tuple is (file, level), in the order Combine is given its generators below.
class CorpusSegment : public ::testing::TestWithParam<std::tuple<CorpusCase, int>> {};

// Four runs of the program share one scratch directory: create, extract into out, compare beside
// the archive, test. The last three read the a.korvex of the first, so the order matters; the
// EXPECTs let later runs go on after a failure.
TEST_P(CorpusSegment, ReportAndRoundTrip) {
  const CorpusCase& c = std::get<0>(GetParam());
  const int level = std::get<1>(GetParam());
  const std::string source = korvex_test::corpusFile(c.file);
  KORVEX_SKIP_WITHOUT(source);
  const std::string original = slurp(source);
  // Stops here, since an empty original would equal a missing extracted file.
  ASSERT_FALSE(original.empty()) << source;
  const korvex_test::ScratchDirectory scratch("korvex-seg-e2e");
  const std::string& root = scratch.path();
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the program reads it.
  std::ofstream(root + "/" + c.file, std::ios::binary) << original;
  // A directory apart from the original, so that the first extraction has to write the file
  // instead of comparing it with the one already there.
  mkdir((root + "/out").c_str(), 0777);
  const std::string korvex = std::string(KORVEX_BINARY_DIR) + "/korvex-sse2";
  // timeout turns a hang into a nonzero status, and the empty standard input keeps the program
  // from waiting for an answer. The paths stand in single quotes, so none may contain one.
  const std::string create = "cd '" + root + "' && timeout 120 '" + korvex + "' -" + std::to_string(level) + " a '" +
                             c.file + "' </dev/null >create.txt 2>&1";
  const std::string extract =
      "cd '" + root + "' && timeout 120 '" + korvex + "' -d a.korvex out </dev/null >extract.txt 2>&1";
  EXPECT_EQ(std::system(create.c_str()), 0);
  // Compares the number, order and exact text of the lines, column spacing included.
  EXPECT_EQ(reportLines(slurp(root + "/create.txt")), c.report);
  EXPECT_EQ(std::system(extract.c_str()), 0);
  // EXPECT_TRUE rather than EXPECT_EQ, so that a failure does not print both files.
  EXPECT_TRUE(slurp(root + "/out/" + c.file) == original) << "extracted file differs";
  // Beside the archive the file exists: it is compared, through the inverse
  // transforms in Compare mode.
  const std::string compare =
      "cd '" + root + "' && timeout 120 '" + korvex + "' -d a.korvex </dev/null >compare.txt 2>&1";
  EXPECT_EQ(std::system(compare.c_str()), 0);
  EXPECT_NE(slurp(root + "/compare.txt").find("identical"), std::string::npos);
  // Testing decodes through the same inverse transforms and writes nothing.
  const std::string test = "cd '" + root + "' && timeout 120 '" + korvex + "' -t a.korvex </dev/null >test.txt 2>&1";
  EXPECT_EQ(std::system(test.c_str()), 0) << slurp(root + "/test.txt");
}

// Ranges are inclusive and top-level blocks follow on without gaps: 12346 bytes from 0 end at
// 12345, and the next block starts at 12346. Row 0-0 lies inside block 0 and counts from 0 again,
// over the 501766 bytes left of 576240. An image's width is in bytes a row: 1215 is 405 pixels of
// 3 bytes, and 324405 / 1215 gives 267 rows.
const std::vector<CorpusCase> kTransformed = {
    {"liblzma-i386.so",
     {" 0           | default   |     12346 bytes [0 - 12345]",
      " 1           | exe       |    133458 bytes [12346 - 145803]",
      " 2           | default   |     72668 bytes [145804 - 218471]"}},
    {"cdrom-mode1.bin",
     {" 0           | cd        |    576240 bytes [0 - 576239] (m1/f1)",
      " 0-0         | default   |    501766 bytes [0 - 501765]"}},
    {"citrus-fruits.tga",
     {" 0           | hdr       |        18 bytes [0 - 17]",
      " 1           | 24b-image |    324405 bytes [18 - 324422] (width: 1215)"}},
    {"guitar-8bit.wav",
     {" 0           | hdr       |        44 bytes [0 - 43]",
      " 1           | audio     |    131678 bytes [44 - 131721] (8b mono)"}},
    {"raccoon-face.jpg", {" 0           | jpeg      |    170102 bytes [0 - 170101]"}},
};

// The 1-bit image's width is in bytes as well: 160 a row, 264000 / 160 = 1650 rows. Files with no
// recognised structure are expected as one default block over their full length.
const std::vector<CorpusCase> kOthers = {
    {"astronaut.ppm",
     {" 0           | hdr       |        15 bytes [0 - 14]",
      " 1           | 24b-image |    786432 bytes [15 - 786446] (width: 1536)"}},
    {"coffee.bmp",
     {" 0           | hdr       |        54 bytes [0 - 53]",
      " 1           | 24b-image |    720000 bytes [54 - 720053] (width: 1800)"}},
    {"bash-i386.elf",
     {" 0           | default   |    131130 bytes [0 - 131129]",
      " 1           | exe       |    852850 bytes [131130 - 983979]",
      " 2           | default   |    424108 bytes [983980 - 1408087]"}},
    {"brick-grey.tif",
     {" 0           | hdr       |         8 bytes [0 - 7]",
      " 1           | 8b-image  |    262144 bytes [8 - 262151] (width: 512)",
      " 2           | default   |       162 bytes [262152 - 262313]"}},
    {"cameraman.pgm",
     {" 0           | hdr       |        15 bytes [0 - 14]",
      " 1           | 8b-image  |    262144 bytes [15 - 262158] (width: 512)"}},
    {"policy-page30.pbm",
     {" 0           | hdr       |        13 bytes [0 - 12]",
      " 1           | 1b-image  |    264000 bytes [13 - 264012] (width: 160)"}},
    {"glass-rub.aiff",
     {" 0           | hdr       |        54 bytes [0 - 53]",
      " 1           | audio     |    555548 bytes [54 - 555601] (16b stereo)"}},
    {"piano-stereo16.wav",
     {" 0           | hdr       |        44 bytes [0 - 43]",
      " 1           | audio     |    495992 bytes [44 - 496035] (16b stereo)"}},
    {"speech-mono16.wav",
     {" 0           | hdr       |        44 bytes [0 - 43]",
      " 1           | audio     |    137090 bytes [44 - 137133] (16b mono)"}},
    {"policy.txt", {" 0           | default   |    479229 bytes [0 - 479228]"}},
    {"devils-dictionary.dict", {" 0           | default   |    383656 bytes [0 - 383655]"}},
    {"git-user-manual.txt", {" 0           | default   |    172648 bytes [0 - 172647]"}},
    {"sqlite3.h", {" 0           | default   |    616357 bytes [0 - 616356]"}},
    {"stb_image.h", {" 0           | default   |    279339 bytes [0 - 279338]"}},
    {"elflink.c", {" 0           | default   |    454413 bytes [0 - 454412]"}},
    {"iso_3166-2.xml", {" 0           | default   |    334692 bytes [0 - 334691]"}},
    {"ieee-oui36.csv", {" 0           | default   |    456416 bytes [0 - 456415]"}},
    {"fhs-3.0.html", {" 0           | default   |    223541 bytes [0 - 223540]"}},
};

// GoogleTest takes only letters, digits and underscores in a parameter name, and each name once
// per suite: coffee.bmp at level 0 becomes coffee_bmp_level0. Files whose names differ only in
// punctuation would collide.
std::string caseName(const ::testing::TestParamInfo<std::tuple<CorpusCase, int>>& info) {
  std::string name = std::get<0>(info.param).file;
  for (char& ch : name)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name + "_level" + std::to_string(std::get<1>(info.param));
}

// Each file runs at both levels against the same expected report, so segmentation must not depend
// on the level here.
INSTANTIATE_TEST_SUITE_P(Transformed, CorpusSegment,
                         ::testing::Combine(::testing::ValuesIn(kTransformed), ::testing::Values(0, 1)), caseName);
// Level 0 only; a file moved to kTransformed gains the level 1 run.
INSTANTIATE_TEST_SUITE_P(Others, CorpusSegment, ::testing::Combine(::testing::ValuesIn(kOthers), ::testing::Values(0)),
                         caseName);

}  // namespace
