// Pure logic of the archive driver: strings, names, the file list.
#include <gtest/gtest.h>

#include "scratch_directory.h"
#include "session_util.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include "coding_state_driver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/aligned_array.h"
#include "common/content_hash.h"
#include "common/errors.h"
#include "korvex/korvex.h"
#include "library/container.h"
#include "library/dyn_string.h"
#include "library/enumerate.h"
#include "library/extract.h"
#include "library/platform.h"
#include "library/trailer.h"

TEST(DynString, GrowsByDoublingAndCountsItsStorage) {
  const long long before = testState().memory.inUse;
  {
    DynString s("", &testState().memory);
    EXPECT_EQ(s.size(), 1);
    EXPECT_EQ(s.capacity(), 1);
    std::vector<int> capacities;
    for (char c : std::string("abcdefghi")) {
      s.append(std::string(1, c).c_str());
      capacities.push_back(s.capacity());
    }
    // size counts the NUL: "a" is 2, "abc" is 4, "abcdefg" is 8 ...
    EXPECT_EQ(capacities, (std::vector<int>{2, 4, 4, 8, 8, 8, 8, 16, 16}));
    EXPECT_STREQ(s.c_str(), "abcdefghi");
    EXPECT_EQ(s.size(), 10);
    EXPECT_EQ(testState().memory.inUse - before, 16);
    s.assign("xy");
    EXPECT_STREQ(s.c_str(), "xy");
    EXPECT_EQ(s.size(), 3);
    EXPECT_EQ(s.capacity(), 16);
    s.resize(40);
    EXPECT_STREQ(s.c_str(), "xy");  // the kept prefix and zero fill
    EXPECT_EQ(testState().memory.inUse - before, 40);
    s.assign(s.c_str() + 1);  // from its own storage
    EXPECT_STREQ(s.c_str(), "y");
  }
  EXPECT_EQ(testState().memory.inUse, before);
}

TEST(DynString, CreateOfNothingHasNoStorage) {
  DynString s;
  s.create(0);
  EXPECT_EQ(s.capacity(), 0);
  EXPECT_STREQ(s.c_str(), "");
  s.pushBack('a');
  EXPECT_EQ(s.capacity(), 1);
}

TEST(Names, EqualsIgnoreCaseFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(equalsIgnoreCase("KORVEX", "korvex"));
  EXPECT_TRUE(equalsIgnoreCase("", ""));
  EXPECT_FALSE(equalsIgnoreCase("korve", "korvex"));
  EXPECT_FALSE(equalsIgnoreCase("korvex", "korve"));
  EXPECT_FALSE(equalsIgnoreCase("[", "{"));  // 0x5B and 0x7B differ by 0x20 too
  EXPECT_FALSE(equalsIgnoreCase("\xC4", "\xE4"));
}

TEST(Names, InputNormalisation) {
  struct Case {
    const char* argument;
    const char* path;
    int prefix;
  } cases[] = {
      {"dir1/sub", "dir1/sub", 5},
      {"a//", "a", 0},
      {"..", "..", 0},
      {"/", "", 0},
      {"x", "x", 0},
      {"/etc", "/etc", 1},
      // A backslash and a colon are bytes of a name, not separators.
      {"dir1\\sub\\", "dir1\\sub\\", 0},
      {"e\\a", "e\\a", 0},
      {"C:file", "C:file", 0},
      {"d/C:f", "d/C:f", 2},
  };
  for (const Case& c : cases) {
    DynString path;
    EXPECT_EQ(normaliseInput(c.argument, path), c.prefix) << c.argument;
    EXPECT_STREQ(path.c_str(), c.path) << c.argument;
    EXPECT_EQ(path.size(), static_cast<int>(strlen(c.path)) + 1) << c.argument;
  }
}

TEST(Names, TargetDirectory) {
  struct Case {
    const char* archive;
    const char* directory;
    const char* target;
  } cases[] = {
      {"archive.korvex", nullptr, "./"}, {"dir1/a.korvex", nullptr, "dir1/"},
      {"d/e\\a.korvex", nullptr, "d/"},  {"/a.korvex", nullptr, "/"},
      {"C:a.korvex", nullptr, "./"},     {"C:\\a.korvex", nullptr, "./"},
      {"a.korvex", "out", "out/"},       {"a.korvex", "", ""},
      {"x/a.korvex", "D:", "D:/"},       {"a.korvex", "out/", "out/"},
  };
  for (const Case& c : cases) {
    DynString target;
    targetDirectory(c.archive, c.directory, target);
    EXPECT_STREQ(target.c_str(), c.target) << c.archive << " " << (c.directory ? c.directory : "-");
  }
}

TEST(Names, StoredNamesThatWouldLeaveTheTarget) {
  for (const char* name : {"/etc/passwd", "/", "..", "../x", "a/../b", "a/..", "C:/../x"})
    EXPECT_TRUE(isUnsafeStoredName(name)) << name;
  // Only '/' separates on Linux: these are names inside the target.
  for (const char* name :
       {"a", "a/b", "...", "..a", "a..", "a/..b/c", ".", "./a", "", "\\x", "a\\..\\b", "..\\x", "C:x", "c:/x", "a:"})
    EXPECT_FALSE(isUnsafeStoredName(name)) << name;
}

static std::string header(const std::string& bytes, bool& ok) {
  FILE* f = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  int level = -1;
  ok = readHeader(f, level);
  fclose(f);
  return std::to_string(level);
}

TEST(Container, HeaderCheckAndLevel) {
  struct Case {
    std::string bytes;
    bool ok;
    int level;
  } cases[] = {
      {std::string("korvex\0"
                   "0",
                   8),
       true, 0},
      {std::string("korvex\0"
                   "8rest",
                   12),
       true, 8},
      // A digit that is no level, or none, marks a damaged archive.
      {std::string("korvex\0"
                   "9",
                   8),
       true, -1},
      {std::string("korvex\0/", 8), true, -1},
      {std::string("korvex\0", 7), true, -1},
      {"korvex", true, -1},
      {"korve", false, -1},
      {std::string("korvex1"
                   "0",
                   8),
       false, -1},
      {std::string("Korvex\0"
                   "0",
                   8),
       false, -1},
      {"", false, -1},
  };
  for (const Case& c : cases) {
    bool ok = false;
    std::string level = header(c.bytes, ok);
    EXPECT_EQ(ok, c.ok) << c.bytes.size();
    if (c.ok) {
      EXPECT_EQ(level, std::to_string(c.level)) << c.bytes.size();
    }
  }
}

TEST(Container, WellFormedFileLists) {
  auto valid = [](const std::string& text) { return isValidFileList(text.data(), static_cast<int>(text.size())); };
  EXPECT_TRUE(valid(std::string("2\ta.txt\n\0", 9)));
  EXPECT_TRUE(valid(std::string("0\ta\tb\n12\tc d\n\0", 14)));  // a TAB inside a name
  EXPECT_TRUE(valid(std::string("2147483647\tx\n\0", 14)));
  EXPECT_TRUE(valid(std::string("\0", 1)));
  for (const std::string& text : {
           std::string("2\ta.txt\n", 8),          // no NUL
           std::string("2\ta.txt\0", 8),          // last line without LF
           std::string("2 a.txt\n\0", 9),         // no TAB
           std::string("\ta.txt\n\0", 8),         // no size
           std::string("-2\ta.txt\n\0", 10),      // negative size
           std::string("2147483648\tx\n\0", 14),  // beyond 32 bits
           std::string("2\ta\0b\n\0", 7),         // NUL inside the text
           std::string("", 0),
       })
    EXPECT_FALSE(valid(text)) << text.size();
}

namespace {

std::string word(unsigned v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The file list segment: type 0, the length, the text.
std::string listSegment(unsigned length, const std::string& text) { return std::string(1, '\0') + word(length) + text; }

// Codes stream at level into a temporary file, as the archiver codes it.
FILE* coded(int level, const std::string& stream) {
  FILE* f = tmpfile();
  auto session = sessionOn(level, CoderMode::Compress, f);
  for (char c : stream) session->coder->encodeByte(static_cast<unsigned char>(c));
  session->coder->flush();
  rewind(f);
  return f;
}

}  // namespace

TEST(Container, DecodingAListStopsAtItsFirstImpossibleByte) {
  FILE* sound = coded(0, listSegment(9, std::string("2\ta.txt\n\0", 9)));
  auto session = sessionOn(0, CoderMode::Decompress, sound);
  DynString list;
  EXPECT_TRUE(decodeFileList(*session, list, 14));
  EXPECT_EQ(std::string(list.c_str()), "2\ta.txt\n");
  fclose(sound);

  // A second line that starts with a letter: the other 995 bytes are never read.
  FILE* damaged = coded(0, listSegment(1000, "5\ta\nX" + std::string(995, 'y')));
  session = sessionOn(0, CoderMode::Decompress, damaged);
  EXPECT_THROW(decodeFileList(*session, list, 1005), ArchiveDamage);
  EXPECT_EQ(ftell(damaged), 10);
  fclose(damaged);
}

// A coded length of 2 GiB before a list that is not there: nothing is
// reserved for it.
TEST(Container, ADamagedListLengthReservesNothing) {
  auto peak = [](unsigned length, bool sound) {
    FILE* f = coded(1, listSegment(length, std::string("5\ta\n\0", 5)));
    auto session = sessionOn(1, CoderMode::Decompress, f);
    DynString list("", &session->state.memory);
    if (sound)
      EXPECT_NO_THROW(decodeFileList(*session, list, 0));
    else
      EXPECT_THROW(decodeFileList(*session, list, 0), ArchiveDamage);
    fclose(f);
    return session->state.memory.peak;
  };
  const long long listed = peak(5, true);
  EXPECT_LT(peak(0x7FFFFF00u, false) - listed, 1 << 16);
}

TEST(Container, ParseTakesSizesNamesAndPaths) {
  DynString list("5\ta.txt\n0\tsub/e\n");
  std::vector<FileEntry> entries = parseFileList(list, nullptr);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].size, 5);
  EXPECT_STREQ(entries[0].name, "a.txt");
  EXPECT_EQ(entries[1].size, 0);
  EXPECT_STREQ(entries[1].name, "sub/e");

  DynString again("5\ta.txt\n0\tsub/e\n");
  DynString paths("x/a.txt\nx/sub/e\n");
  entries = parseFileList(again, &paths);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_STREQ(entries[0].name, "x/a.txt");
  EXPECT_STREQ(entries[1].name, "x/sub/e");
  EXPECT_EQ(entries[0].size, 5);
}

TEST(Platform, ClosingAWriteThatFailedReportsTheReason) {
  FILE* f = fopen("/dev/full", "wb");
  ASSERT_NE(f, nullptr);
  fputs("data that cannot be stored", f);
  EXPECT_EQ(closeWrittenFile(f), ENOSPC);

  FILE* g = tmpfile();
  fputs("fine", g);
  EXPECT_EQ(closeWrittenFile(g), 0);
}

// A scratch directory removed at the end of a test.
struct ScratchDir {
  korvex_test::ScratchDirectory scratch{"korvex-unit"};
  const std::string path = scratch.path();
  std::string at(const std::string& relative) const { return path + "/" + relative; }
  void write(const std::string& relative, const std::string& content) const {
    FILE* f = fopen(at(relative).c_str(), "wb");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }
};

// The first file is the decoded one, the second the one found in its place.
// A file that cannot be opened or read is an error with its reason, never
// a difference at 0 or an equality.
TEST(Extract, FirstDifferenceOrWhyTheFilesCouldNotBeCompared) {
  ScratchDir dir;
  dir.write("abc", "abc");
  dir.write("abc2", "abc");
  dir.write("abd", "abd");
  dir.write("abcd", "abcd");
  dir.write("empty", "");
  mkdir(dir.at("directory").c_str(), 0777);
  ASSERT_EQ(symlink("abc", dir.at("link").c_str()), 0);
  UniqueFd directory(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  const struct {
    const char* a;
    const char* b;
    std::optional<long long> position;
    int error;
  } cases[] = {
      {"abc", "abc2", std::nullopt, 0},
      {"empty", "empty", std::nullopt, 0},
      {"abc", "abd", 2, 0},
      {"abcd", "abc", 3, 0},
      {"abc", "abcd", -1, 0},
      {"empty", "abc", -1, 0},
      {"abc", "directory", std::nullopt, EISDIR},
      {"empty", "directory", std::nullopt, EISDIR},
      {"abc", "missing", std::nullopt, ENOENT},
      {"missing", "abc", std::nullopt, ENOENT},
      {"abc", "link", std::nullopt, ELOOP},
  };
  for (const auto& c : cases) {
    const FileComparison comparison = firstDifference(directory.get(), c.a, c.b);
    EXPECT_EQ(comparison.position, c.position) << c.a << " " << c.b;
    EXPECT_EQ(comparison.error, c.error) << c.a << " " << c.b << ": " << std::strerror(comparison.error);
  }
}

TEST(Enumerate, DirectoryTreeInByteOrderWithStoredNames) {
  ScratchDir dir;
  mkdir(dir.at("top").c_str(), 0777);
  mkdir(dir.at("top/b").c_str(), 0777);
  mkdir(dir.at("top/empty").c_str(), 0777);
  dir.write("top/b/c.txt", "abc");
  dir.write("top/B.txt", "");
  dir.write("top/a", "12345");
  Session session(printingObserver());
  int problems = session.problems;
  for (const char* suffix : {"", "/", "//"}) {
    DynString fileList(""), pathList(""), path;
    std::string argument = dir.path + "/top" + suffix;
    int prefix = normaliseInput(argument.c_str(), path);
    EXPECT_EQ(scanPath(session, fileList, pathList, path.c_str(), prefix), 3);
    EXPECT_STREQ(fileList.c_str(), "0\ttop/B.txt\n5\ttop/a\n3\ttop/b/c.txt\n") << suffix;
    EXPECT_EQ(std::string(pathList.c_str()), dir.at("top/B.txt\n") + dir.at("top/a\n") + dir.at("top/b/c.txt\n"));
  }
  DynString fileList(""), pathList("");
  testing::internal::CaptureStdout();
  EXPECT_EQ(scanPath(session, fileList, pathList, dir.at("top/empty").c_str(), 0), 0);
  EXPECT_EQ(session.problems, problems);  // an empty directory is only noted
  EXPECT_EQ(scanPath(session, fileList, pathList, dir.at("missing").c_str(), 0), 0);
  EXPECT_EQ(session.problems, problems + 1);
  EXPECT_EQ(scanPath(session, fileList, pathList, dir.at("missing").c_str(), 0, FileIdentity(), true), 0);
  EXPECT_EQ(session.problems, problems + 1);  // the archive's own base name may be missing
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, dir.at("top/empty") + ": no files in it, skipping...\n" + dir.at("missing") +
                     ": No such file or directory, skipping...\n");
}

TEST(Enumerate, FilesThatCannotBeArchivedAreReportedInsideADirectory) {
  ScratchDir dir;
  mkdir(dir.at("d").c_str(), 0777);
  dir.write("d/ok", "x");
  ASSERT_EQ(symlink("nowhere", dir.at("d/dangling").c_str()), 0);
  // Sparse, so it costs no disk; 2 GiB does not fit the archive's sizes.
  dir.write("d/huge", "");
  ASSERT_EQ(truncate(dir.at("d/huge").c_str(), 1LL << 31), 0);
  dir.write("d/line\nbreak", "y");
  DynString fileList(""), pathList("");
  Session session(printingObserver());
  int problems = session.problems;
  testing::internal::CaptureStdout();
  int added = scanPath(session, fileList, pathList, dir.at("d").c_str(), static_cast<int>(dir.path.size()) + 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(added, 1);
  EXPECT_STREQ(fileList.c_str(), "1\td/ok\n");
  EXPECT_EQ(session.problems - problems, 3);
  EXPECT_NE(out.find(dir.at("d/dangling") + ": dangling symbolic link, skipping...\n"), std::string::npos) << out;
  EXPECT_NE(out.find(dir.at("d/huge") + ": too large: the format holds files below 2 GiB, skipping...\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("has a line break in its name, skipping...\n"), std::string::npos) << out;
  // The same file named directly adds nothing and reports nothing itself.
  EXPECT_EQ(addFileEntry(fileList, pathList, dir.at("d/huge").c_str(), 0), 0);
  EXPECT_EQ(addFileEntry(fileList, pathList, dir.at("d/ok").c_str(), 0), 1);
}

// The inputs of one archive share its names: what would make two entries
// of one name, of which only one can be extracted, is left out and named.
TEST(Enumerate, InputsThatWouldStoreTwoThingsUnderOneName) {
  ScratchDir dir;
  for (const char* d : {"d1", "d2", "a", "a/b", "b2", "b2/b", "p", "q", "q/b"}) mkdir(dir.at(d).c_str(), 0777);
  dir.write("d1/x.h", "one");
  dir.write("d2/x.h", "two");
  dir.write("a/b/f", "1");
  dir.write("b2/b/f", "2");
  dir.write("b2/b/g", "3");
  dir.write("p/b", "a file");
  dir.write("q/b/inside", "4");
  ASSERT_EQ(link(dir.at("d1/x.h").c_str(), dir.at("p/x.h").c_str()), 0);
  ASSERT_EQ(symlink("t", dir.at("b2/b/l").c_str()), 0);
  ASSERT_EQ(symlink("u", dir.at("a/b/l").c_str()), 0);
  struct Case {
    std::vector<std::string> inputs;
    const char* list;
    std::vector<std::string> directories;
    std::vector<std::string> notes;  // each names the input left out and the one kept
  } cases[] = {
      {{"d1/x.h", "d2/x.h"}, "3\tx.h\n", {}, {"d2/x.h: the archive already holds x.h, from " + dir.at("d1/x.h")}},
      // The same file (a hard link too) named twice is listed twice.
      {{"d1/x.h", "d1/x.h", "p/x.h", "./d1/x.h"}, "3\tx.h\n3\tx.h\n3\tx.h\n3\tx.h\n", {}, {}},
      // One directory record; its files join, but not one whose name is a
      // different file's, nor a link whose name is a different link's.
      {{"a/b", "b2/b"}, "1\tb/f\n1\tb/g\n", {"b"}, {"b2/b/f: the archive already holds b/f, from ", "b2/b/l: "}},
      {{"a/b", "a/b"}, "1\tb/f\n1\tb/f\n", {"b"}, {}},
      // A file and a directory of one name, in either order.
      {{"p/b", "q/b"}, "6\tb\n", {}, {"q/b: the archive already holds b, from " + dir.at("p/b")}},
      {{"q/b", "p/b"}, "1\tb/inside\n", {"b"}, {"p/b: the archive already holds b, from " + dir.at("q/b")}},
  };
  for (const Case& c : cases) {
    Session session(printingObserver());
    DynString fileList(""), pathList("");
    Metadata metadata;
    StoredNames names;
    testing::internal::CaptureStdout();
    for (const std::string& input : c.inputs) {
      DynString path;
      int prefix = normaliseInput(dir.at(input).c_str(), path);
      scanPath(session, fileList, pathList, path.c_str(), prefix, FileIdentity(), false, &metadata, &names);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string what = ::testing::PrintToString(c.inputs);
    EXPECT_STREQ(fileList.c_str(), c.list) << what;
    std::vector<std::string> directories;
    for (const Metadata::Directory& d : metadata.directories) directories.push_back(d.name);
    EXPECT_EQ(directories, c.directories) << what;
    EXPECT_EQ(session.problems, static_cast<int>(c.notes.size())) << what << "\n" << out;
    for (const std::string& note : c.notes) EXPECT_NE(out.find(dir.at(note)), std::string::npos) << what << "\n" << out;
  }
}

// A socket in a tree is left out for what it is, as a FIFO is.
TEST(Enumerate, SocketsAndFifosAreNotRegularFiles) {
  ScratchDir dir;
  mkdir(dir.at("d").c_str(), 0777);
  ASSERT_EQ(mkfifo(dir.at("d/fifo").c_str(), 0644), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = dir.at("d/socket");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  dir.write("d/file", "x");
  Session session(printingObserver());
  DynString fileList(""), pathList("");
  testing::internal::CaptureStdout();
  EXPECT_EQ(scanPath(session, fileList, pathList, dir.at("d").c_str(), static_cast<int>(dir.path.size()) + 1), 1);
  for (const char* top : {"d/socket", "d/fifo"})
    EXPECT_EQ(scanPath(session, fileList, pathList, dir.at(top).c_str(), static_cast<int>(dir.path.size()) + 1), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  close(sock);
  EXPECT_EQ(out, dir.at("d/fifo") + ": not a regular file, skipping...\n" + dir.at("d/socket") +
                     ": not a regular file, skipping...\n" + dir.at("d/socket") +
                     ": not a regular file, skipping...\n" + dir.at("d/fifo") + ": not a regular file, skipping...\n");
  EXPECT_EQ(session.problems, 4);
}

namespace {

TrailerSearch searchIn(const std::string& bytes, Trailer& trailer) {
  FILE* f = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), f);
  fflush(f);
  TrailerSearch result = findTrailer(f, static_cast<long>(bytes.size()), trailer);
  fclose(f);
  return result;
}

std::string bigEndian(uint64_t value, int bytes) {
  std::string s;
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) s.push_back(static_cast<char>(value >> shift));
  return s;
}

}  // namespace

TEST(Trailer, FoundOnlyWhenWholeAndSkipsRecordsOfLaterTypes) {
  const std::vector<uint64_t> hashes = {1, 0x0123456789abcdefull, ~0ull};
  // Stands in for the header and the coded stream.
  const std::string stream = std::string(
                                 "korvex\0"
                                 "1",
                                 8) +
                             std::string(20, 'x');
  for (int level : {0, 1}) {
    const std::string trailer = trailerBytes(level, 42, hashes);
    const size_t own = level > 0 ? 3 : 0;  // the three 0xFF bytes belong to the stream's end
    EXPECT_EQ(trailer.substr(0, own + 5), std::string(own, '\xFF') + "KVXT\x01");
    Trailer found;
    ASSERT_EQ(searchIn(stream + trailer, found), TrailerSearch::Found);
    EXPECT_EQ(found.start, static_cast<long>(stream.size() + own));
    EXPECT_EQ(found.entryCount, 3u);
    EXPECT_EQ(found.listHash, 42u);
    EXPECT_EQ(found.entryHashes, hashes);
    for (size_t n = 0; n < trailer.size(); ++n)
      EXPECT_NE(searchIn(stream + trailer.substr(0, n), found), TrailerSearch::Found) << "cut at " << n;
    EXPECT_NE(searchIn(stream + trailer + '\0', found), TrailerSearch::Found);
    for (size_t i = own; i < trailer.size(); ++i) {
      std::string flipped = stream + trailer;
      flipped[stream.size() + i] ^= 0x04;
      EXPECT_NE(searchIn(flipped, found), TrailerSearch::Found) << "byte " << i;
    }
  }
  // A record of a type this reader does not know, as a later version may
  // add (file times, say), is skipped; the end record is rebuilt around it.
  const std::string trailer = trailerBytes(0, 42, hashes);
  std::string body = trailer.substr(0, trailer.size() - 17) + '\xC8' + bigEndian(6, 4) + "future";
  body += std::string(1, '\0') + bigEndian(12, 4) + bigEndian(body.size() + 17, 4);
  body += bigEndian(hashBytes(body.data(), body.size()), 8);
  Trailer found;
  ASSERT_EQ(searchIn(stream + body, found), TrailerSearch::Found);
  EXPECT_EQ(found.entryHashes, hashes);
  EXPECT_EQ(found.listHash, 42u);
}

namespace {

Metadata sampleMetadata() {
  Metadata m;
  m.entries = {{0755, 981173106, 123456789}, {06644, -86400, 999999999}};
  m.directories = {{"top", {0700, 1, 2}}, {"top/empty dir", {01777, 3, 0}}};
  // The extremes of the times' differences.
  m.links = {{"top/l", "../../elsewhere", {0777, INT64_MAX, 6}}, {"x", "/absolute/target", {0777, INT64_MIN, 0}}};
  return m;
}

bool operator==(const Attributes& a, const Attributes& b) {
  return a.mode == b.mode && a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

// The trailer with a record added before the end record, sealed again.
std::string withRecord(const std::string& trailer, int type, const std::string& payload) {
  std::string body =
      trailer.substr(0, trailer.size() - 17) + static_cast<char>(type) + bigEndian(payload.size(), 4) + payload;
  body += std::string(1, '\0') + bigEndian(12, 4) + bigEndian(body.size() + 17, 4);
  return body + bigEndian(hashBytes(body.data(), body.size()), 8);
}

std::string leb(uint64_t value) {
  std::string s;
  for (; value >= 0x80; value >>= 7) s.push_back(static_cast<char>((value & 0x7F) | 0x80));
  return s + static_cast<char>(value);
}

}  // namespace

TEST(Trailer, KeepsTimesModesDirectoriesAndLinks) {
  const std::vector<uint64_t> hashes = {7, 8};
  const std::string stream = std::string(
                                 "korvex\0"
                                 "0",
                                 8) +
                             std::string(20, 'x');
  const Metadata m = sampleMetadata();
  Trailer found;
  ASSERT_EQ(searchIn(stream + trailerBytes(0, 42, hashes, &m), found), TrailerSearch::Found);
  EXPECT_EQ(found.entryHashes, hashes);
  ASSERT_EQ(found.metadata.entries.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(found.metadata.entries[i] == m.entries[i]) << i;
  ASSERT_EQ(found.metadata.directories.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(found.metadata.directories[i].name, m.directories[i].name);
    EXPECT_TRUE(found.metadata.directories[i].attributes == m.directories[i].attributes);
  }
  ASSERT_EQ(found.metadata.links.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(found.metadata.links[i].name, m.links[i].name);
    EXPECT_EQ(found.metadata.links[i].target, m.links[i].target);
    EXPECT_TRUE(found.metadata.links[i].attributes == m.links[i].attributes);
  }
  // Without them (as the first trailers were) nothing is made up.
  ASSERT_EQ(searchIn(stream + trailerBytes(0, 42, hashes), found), TrailerSearch::Found);
  EXPECT_TRUE(found.metadata.entries.empty() && found.metadata.directories.empty() && found.metadata.links.empty());

  // Records a writer cannot have made: the trailer is damaged.
  const std::string plain = trailerBytes(0, 42, hashes);
  // Mode 0644, one second after the one before, no nanoseconds.
  const std::string good = leb(0644) + leb(2) + leb(0);
  const std::string link = good + leb(0) + leb(1) + "l" + leb(1) + "t";
  struct Case {
    const char* what;
    int type;
    std::string payload;
  } cases[] = {
      {"attributes of one entry of two", 4, good},
      {"nanoseconds past a second", 4, good + leb(0644) + leb(0) + leb(1000000000)},
      {"a mode beyond the permission bits", 4, good + leb(010000) + leb(0) + leb(0)},
      {"a number past the record's end", 4, good + leb(0644) + leb(0) + "\x80"},
      {"a number of more than 64 bits", 4, good + leb(0644) + std::string(9, '\xFF') + "\x02" + leb(0)},
      {"a directory without a name", 5, good + leb(0) + leb(0)},
      {"a name sharing more than the name before", 5, good + leb(1) + leb(1) + "a"},
      {"a NUL in a directory's name", 5, good + leb(0) + leb(3) + std::string("a\0b", 3)},
      {"a link without a target", 6, good + leb(0) + leb(1) + "l" + leb(0)},
      {"a link's target past the record's end", 6, good + leb(0) + leb(1) + "l" + leb(9) + "t"},
  };
  const std::string twoEntries = withRecord(plain, 4, good + good);
  for (const Case& c : cases) {
    const std::string& base = c.type == 4 ? plain : twoEntries;
    EXPECT_EQ(searchIn(stream + withRecord(base, c.type, c.payload), found), TrailerSearch::Damaged) << c.what;
  }
  EXPECT_EQ(searchIn(stream + withRecord(withRecord(twoEntries, 6, link), 6, link), found), TrailerSearch::Damaged)
      << "two records of links";
  ASSERT_EQ(searchIn(stream + withRecord(twoEntries, 6, link), found), TrailerSearch::Found);
  EXPECT_EQ(found.metadata.entries.at(1).seconds, 2);
  EXPECT_EQ(found.metadata.links.at(0).target, "t");

  // A name that is the one before it, or a start of it (the rest is
  // empty): archives holding a directory twice that way exist.
  const std::string repeated = good + leb(0) + leb(3) + "a/b" + good + leb(3) + leb(0) + good + leb(1) + leb(0);
  ASSERT_EQ(searchIn(stream + withRecord(twoEntries, 5, repeated), found), TrailerSearch::Found);
  std::vector<std::string> names;
  for (const Metadata::Directory& d : found.metadata.directories) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a/b", "a/b", "a"}));
  const std::string linkTwice = link + good + leb(1) + leb(0) + leb(1) + "u";
  ASSERT_EQ(searchIn(stream + withRecord(twoEntries, 6, linkTwice), found), TrailerSearch::Found);
  EXPECT_EQ(found.metadata.links.at(1).name, "l");
  EXPECT_EQ(found.metadata.links.at(1).target, "u");
}

namespace {

// A level-0 archive made by hand around the given metadata.
std::string archiveWith(const std::vector<std::pair<std::string, std::string>>& files, const Metadata* metadata) {
  std::string list;
  for (auto& f : files) list += std::to_string(f.second.size()) + "\t" + f.first + "\n";
  list.push_back('\0');
  std::string a = std::string(
                      "korvex\0"
                      "0",
                      8) +
                  '\0' + bigEndian(list.size(), 4) + list;
  std::vector<uint64_t> hashes;
  for (auto& f : files) {
    if (!f.second.empty()) a += '\0' + bigEndian(f.second.size(), 4) + f.second;
    hashes.push_back(hashBytes(f.second.data(), f.second.size()));
  }
  return a + trailerBytes(0, fileListHash(0, list.data(), static_cast<int>(list.size())), hashes, metadata);
}

mode_t modeOf(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

}  // namespace

// Records a writer would not make, in an order it would not use: links
// through links, a link where a directory is recorded, a read-only
// directory with a file in it.
TEST(Extraction, RecordedLinksAndDirectoriesInAnyOrder) {
  ScratchDir dir;
  mkdir(dir.at("outside").c_str(), 0777);
  const std::string outside = dir.at("outside");
  Metadata m;
  m.entries = {{04755, 10, 0}, {0444, 20, 0}};
  m.directories = {{"ro", {0555, 30, 0}}, {"both", {0700, 40, 0}}, {"../up", {0777, 0, 0}}};
  m.links = {{"esc", outside, {0777, 50, 0}},
             {"esc/inner", "x", {0777, 0, 0}},
             {"both", "elsewhere", {0777, 0, 0}},
             {"/abs", "x", {0777, 0, 0}}};
  const std::string archive = dir.at("a.korvex");
  dir.write("a.korvex", archiveWith({{"f", "file"}, {"ro/g", "in a read-only directory"}}, &m));
  korvex::Result r = korvex::extractArchive(archive, dir.at("t"));
  EXPECT_EQ(r.status, korvex::Status::Incomplete);
  // "../up", "esc/inner", the link "both" (a directory is there) and "/abs".
  EXPECT_EQ(r.problems, 4);
  EXPECT_EQ(modeOf(dir.at("t/f")) & 07777, 0755u);
  EXPECT_EQ(modeOf(dir.at("t/ro/g")) & 07777, 0444u);
  EXPECT_EQ(modeOf(dir.at("t/ro")) & 07777, 0555u);
  EXPECT_TRUE(S_ISDIR(modeOf(dir.at("t/both"))));
  EXPECT_EQ(modeOf(dir.at("t/both")) & 07777, 0700u);
  EXPECT_TRUE(S_ISLNK(modeOf(dir.at("t/esc"))));
  EXPECT_EQ(modeOf(dir.at("up")), 0u);
  EXPECT_EQ(modeOf(dir.at("abs")), 0u);
  EXPECT_EQ(modeOf(dir.at("outside/inner")), 0u);
  chmod(dir.at("t/ro").c_str(), 0755);

  // Modes and times go only to what the run made: an existing directory
  // keeps its own.
  mkdir(dir.at("t2").c_str(), 0777);
  mkdir(dir.at("t2/ro").c_str(), 0751);
  r = korvex::extractArchive(archive, dir.at("t2"));
  EXPECT_EQ(modeOf(dir.at("t2/ro")) & 07777, 0751u);
  EXPECT_EQ(modeOf(dir.at("t2/ro/g")) & 07777, 0444u);

  // A trailer without the records, as the first korvex wrote: files only,
  // in the default mode.
  dir.write("old.korvex", archiveWith({{"f", "file"}, {"ro/g", "in a read-only directory"}}, nullptr));
  EXPECT_TRUE(korvex::extractArchive(dir.at("old.korvex"), dir.at("t3")).ok());
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(modeOf(dir.at("t3/f")) & 07777, 0666u & ~mask);
  EXPECT_EQ(modeOf(dir.at("t3/ro")) & 07777, 0777u & ~mask);
  EXPECT_EQ(modeOf(dir.at("t3/esc")), 0u);
}
