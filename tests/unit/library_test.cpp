// The public library calls: one input gives one archive alone, again or in two threads; each
// Result says how a run ended; length sums near 2 GiB do not overflow.
#include <gtest/gtest.h>
#include <korvex/korvex.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "scratch_directory.h"
#include "segment_test_util.h"

namespace {

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ScratchFiles {
  korvex_test::ScratchDirectory scratch{"korvex-library"};
  const std::string dir = scratch.path();
  std::string write(const std::string& name, const Bytes& bytes) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
};

// Text with repeats and an x86-looking stretch, so that models learn.
Bytes sample() {
  Bytes b = textBytes(6000, 3);
  const Bytes again(b.begin(), b.begin() + 2000);
  append(b, again);
  append(b, noiseBytes(500));
  return b;
}

// A sink that appends an entry's bytes to text.
korvex::Sink intoString(std::string* text) {
  korvex::Sink sink;
  sink.write = [](void* s, const void* p, size_t n) {
    static_cast<std::string*>(s)->append(static_cast<const char*>(p), n);
    return korvex::Reply::Continue;
  };
  sink.context = text;
  return sink;
}

}  // namespace

// Every call is a session of its own: the same input gives the same archive
// whether coded alone, again in the same process, or in two threads at once.
TEST(Library, SessionsInOneProcessAndInThreadsGiveTheSameArchive) {
  ScratchFiles files;
  const std::string input = files.write("input.bin", sample());
  korvex::Options options;
  options.level = 2;
  auto archiveAt = [&](const std::string& name) {
    const std::string path = files.dir + "/" + name;
    korvex::Result result = korvex::createArchive(path, {input}, options);
    EXPECT_TRUE(result.ok()) << result.reason;
    return fileText(path);
  };
  const std::string first = archiveAt("first.korvex");
  EXPECT_EQ(archiveAt("second.korvex"), first);

  std::string inThread[2];
  std::thread a([&] { inThread[0] = archiveAt("a.korvex"); });
  std::thread b([&] { inThread[1] = archiveAt("b.korvex"); });
  a.join();
  b.join();
  EXPECT_EQ(inThread[0], first);
  EXPECT_EQ(inThread[1], first);

  // And two extractions at once restore it.
  std::string restored[2];
  std::thread c(
      [&] { EXPECT_TRUE(korvex::extractEntry(files.dir + "/a.korvex", "input.bin", intoString(&restored[0])).ok()); });
  std::thread d(
      [&] { EXPECT_TRUE(korvex::extractEntry(files.dir + "/b.korvex", "input.bin", intoString(&restored[1])).ok()); });
  c.join();
  d.join();
  EXPECT_EQ(restored[0], fileText(input));
  EXPECT_EQ(restored[1], fileText(input));
}

TEST(Library, ResultsNameHowARunEnded) {
  ScratchFiles files;
  const std::string input = files.write("x.txt", textBytes(300));
  std::vector<korvex::Entry> entries;
  std::string stored;

  korvex::Result missing = korvex::listArchive(files.dir + "/none.korvex", entries);
  EXPECT_EQ(missing.status, korvex::Status::IoError);
  EXPECT_NE(missing.reason.find("none.korvex: No such file"), std::string::npos) << missing.reason;

  korvex::Result notArchive = korvex::listArchive(input, entries);
  EXPECT_EQ(notArchive.status, korvex::Status::NotAnArchive);

  const std::string archive = files.dir + "/x.korvex";
  korvex::Options options;
  options.level = 1;
  // A missing input is left out, and the run says it is incomplete.
  ASSERT_TRUE(korvex::createArchive(archive, {input, files.dir + "/absent"}, options).status ==
              korvex::Status::Incomplete);
  korvex::Result listed = korvex::listArchive(archive, entries, &stored);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "x.txt");
  EXPECT_EQ(entries[0].size, 300);
  EXPECT_EQ(stored, "300\tx.txt\n");

  korvex::Sink none;
  korvex::Result absent = korvex::extractEntry(archive, "y.txt", none);
  EXPECT_EQ(absent.status, korvex::Status::NotFound);
  EXPECT_EQ(absent.reason, "y.txt: not in the archive");

  // A cut archive is damaged, never a success.
  std::string bytes = fileText(archive);
  files.write("cut.korvex", Bytes(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size()) / 2));
  korvex::Result cut = korvex::extractEntry(files.dir + "/cut.korvex", "x.txt", none);
  EXPECT_EQ(cut.status, korvex::Status::Damaged);
  // Testing gives a verdict per entry: the cut one is damaged.
  std::vector<korvex::TestedEntry> tested;
  EXPECT_EQ(korvex::testArchive(files.dir + "/cut.korvex", tested).status, korvex::Status::Damaged);
  ASSERT_EQ(tested.size(), 1u);
  EXPECT_EQ(tested[0].name, "x.txt");
  EXPECT_EQ(tested[0].size, 300);
  EXPECT_EQ(tested[0].verdict, korvex::Verdict::Damaged);
  EXPECT_TRUE(korvex::testArchive(archive, tested).ok());
  ASSERT_EQ(tested.size(), 1u);
  EXPECT_EQ(tested[0].verdict, korvex::Verdict::Ok);
  EXPECT_EQ(korvex::testArchive(input, tested).status, korvex::Status::NotAnArchive);
  EXPECT_TRUE(tested.empty());

  // Extraction counts each entry's outcome: written, then compared.
  const std::string out = files.dir + "/out";
  korvex::Result first = korvex::extractArchive(archive, out);
  EXPECT_TRUE(first.ok());
  EXPECT_EQ(first.counts.extracted, 1);
  korvex::Result again = korvex::extractArchive(archive, out);
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(again.counts.extracted, 0);
  EXPECT_EQ(again.counts.identical, 1);

  // The reason names what was given, on one line.
  korvex::Result nothing = korvex::createArchive(files.dir + "/n.korvex", {files.dir + "/absent"}, options);
  EXPECT_EQ(nothing.status, korvex::Status::Failed);
  EXPECT_EQ(nothing.reason, "Nothing to compress in " + files.dir + "/absent");

  // The stream without its trailer: whole, but nothing can check it. Every
  // run that decodes it says so; listing decodes no content.
  const std::string bare = files.dir + "/bare.korvex";
  files.write("bare.korvex", Bytes(bytes.begin(), bytes.begin() + static_cast<long>(bytes.rfind("\xFF\xFF\xFFKVXT"))));
  EXPECT_EQ(korvex::listArchive(bare, entries).status, korvex::Status::Ok);
  korvex::Result bareTest = korvex::testArchive(bare, tested);
  EXPECT_EQ(bareTest.status, korvex::Status::Unverified);
  EXPECT_TRUE(bareTest.unverified);
  EXPECT_EQ(korvex::extractEntry(bare, "x.txt", none).status, korvex::Status::Unverified);
  korvex::Result bareOut = korvex::extractArchive(bare, files.dir + "/bare");
  EXPECT_EQ(bareOut.status, korvex::Status::Unverified);
  EXPECT_EQ(bareOut.counts.extracted, 1);
  // Something else went wrong as well: that is what the status says.
  korvex::Result differs = korvex::extractArchive(bare, files.dir + "/bare");
  EXPECT_EQ(differs.status, korvex::Status::Unverified);
  EXPECT_EQ(differs.counts.identical, 1);
  files.write("bare/x.txt", Bytes{'x'});
  differs = korvex::extractArchive(bare, files.dir + "/bare");
  EXPECT_EQ(differs.status, korvex::Status::Incomplete);
  EXPECT_TRUE(differs.unverified);
  EXPECT_FALSE(korvex::extractArchive(archive, out).unverified);
}

// A CD segment in an entry of 2 GiB less a byte: the length checks sum in
// 64 bits (under UBSan an overflow there ends the test), and the cut
// archive is damaged.
TEST(Library, LengthSumsNearTwoGibibytesDoNotOverflow) {
  ScratchFiles files;
  const std::string list("2147483647\tx\n", 14);  // with its NUL
  std::string bytes = std::string(
                          "korvex\0"
                          "0",
                          8) +
                      '\0' + std::string("\0\0\0\x0e", 4) + list;
  bytes += std::string("\x08\0\0\0\x0a", 5);
  const std::string archive = files.write("big.korvex", Bytes(bytes.begin(), bytes.end()));
  korvex::Result result = korvex::extractArchive(archive, files.dir + "/out");
  EXPECT_EQ(result.status, korvex::Status::Damaged);
  EXPECT_FALSE(std::ifstream(files.dir + "/out/x").good()) << "no empty file is left";
}
