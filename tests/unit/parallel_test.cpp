// Parallel archives: the parts are plain archives' streams, the archive
// depends on nothing but the inputs, N and the level, and damage stops only
// what it touches. The suites are named Parallel* (the ThreadSanitizer
// build runs these).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <korvex/korvex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "library/container.h"
#include "library/dyn_string.h"
#include "library/enumerate.h"
#include "library/parallel.h"
#include "library/parallel_format.h"
#include "library/parallel_plan.h"
#include "scratch_directory.h"
#include "segment/session.h"
#include "segment_formats.h"
#include "segment_test_util.h"

namespace {

using namespace korvex;
using korvex_test::fileText;
using korvex_test::writeFile;
using Scratch = korvex_test::ScratchDirectory;

std::string asText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A file of several top-level blocks (text, audio, an image, text again),
// so that the plan has boundaries to cut it at.
std::string blockyFile(size_t n, uint32_t seed) {
  Bytes b = textBytes(n, seed);
  append(b, wavFile(1, 16, static_cast<int>(n / 2)));
  append(b, textBytes(n / 2, seed + 1));
  append(b, bmpFile(8, 256, static_cast<int>(n / 512 + 1)));
  append(b, textBytes(n, seed + 2));
  return asText(b);
}

struct Events {
  std::string text;
  static Reply hear(void* context, const Event& e) {
    if (e.kind == EventKind::Message || e.kind == EventKind::Note) static_cast<Events*>(context)->text += e.text;
    return Reply::Continue;
  }
  Observer observer() { return Observer{hear, this}; }
};

// A sink that appends an entry's bytes to text.
Sink into(std::string& text) {
  Sink sink;
  sink.write = [](void* c, const void* p, size_t n) {
    static_cast<std::string*>(c)->append(static_cast<const char*>(p), n);
    return Reply::Continue;
  };
  sink.context = &text;
  return sink;
}

Options parallelOptions(int level, int threads) {
  Options o;
  o.level = level;
  o.threads = threads;
  return o;
}

// Writes the parallel archive of the inputs under dir with parts planned
// down to minimumPart bytes (the library's own floor is far larger than a
// test's inputs); returns the plan.
Plan writeSmallParts(const std::string& dir, const std::string& archive, int level, int parts, long long minimumPart,
                     int atOnce = 2) {
  Session session;
  DynString fileList("", &session.state.memory), pathList("", &session.state.memory);
  DynString path;
  int prefix = normaliseInput(dir.c_str(), path);
  Metadata metadata;
  scanPath(session, fileList, pathList, path.c_str(), prefix, FileIdentity(), false, &metadata);
  Plan plan = planArchive(fileList, pathList, level, parts, minimumPart);
  FILE* out = fopen(archive.c_str(), "wb+");
  writeParallelArchive(session, out, archive.c_str(), level, plan, fileList, pathSources(pathList), &metadata, atOnce);
  fclose(out);
  return plan;
}

// An archive's bytes through a seekable reader, in short reads; a read
// that touches byte failAt fails.
struct ArchiveReader {
  const std::string* bytes;
  size_t at = 0;
  long long failAt = -1;
  size_t given = 0;  // bytes handed out, read again included
  static ptrdiff_t read(void* c, void* buffer, size_t n) {
    ArchiveReader& r = *static_cast<ArchiveReader*>(c);
    const size_t k = std::min({n, size_t{777}, r.bytes->size() - std::min(r.at, r.bytes->size())});
    if (r.failAt >= 0 && static_cast<long long>(r.at) <= r.failAt && r.failAt < static_cast<long long>(r.at + k)) {
      errno = EPIPE;
      return -1;
    }
    std::memcpy(buffer, r.bytes->data() + r.at, k);
    r.at += k;
    r.given += k;
    return static_cast<ptrdiff_t>(k);
  }
  static int seek(void* c, long long offset) {
    static_cast<ArchiveReader*>(c)->at = static_cast<size_t>(offset);
    return 0;
  }
  static long long size(void* c) { return static_cast<long long>(static_cast<ArchiveReader*>(c)->bytes->size()); }
  SeekableReader seekable() { return SeekableReader{read, seek, size, this}; }
};

ParallelIndex indexOf(const std::string& archive) {
  ParallelIndex index;
  FILE* f = fopen(archive.c_str(), "rb");
  unsigned char header[8];
  EXPECT_EQ(fread(header, 1, 8, f), 8u);
  EXPECT_TRUE(isParallelHeader(header, index.level));
  fseek(f, 0, SEEK_END);
  EXPECT_TRUE(readIndex(f, ftell(f), index));
  fclose(f);
  return index;
}

}  // namespace

// Each part's bytes are exactly the coded stream of a single-stream archive
// of that part's entries, the pieces of a cut file as files of their own
// named as the part's list names them.
TEST(ParallelFormat, EachPartIsThePlainStreamOfItsEntries) {
  for (int level : {1, 3}) {
    Scratch inputs, pieces;
    inputs.put("in/a.txt", asText(textBytes(4500, 4)));
    inputs.put("in/b.bin", blockyFile(8000, 9));
    inputs.put("in/c.txt", asText(textBytes(2500, 5)));
    inputs.put("in/empty", "");
    const std::string archive = inputs.path() + "/p.korvex";
    Plan plan = writeSmallParts(inputs.path() + "/in", archive, level, 3, 4000);
    ASSERT_EQ(plan.parts.size(), 3u);
    bool cut = false;
    for (int n : plan.pieceCounts) cut = cut || n > 1;
    EXPECT_TRUE(cut) << "the test wants a cut file";
    const ParallelIndex index = indexOf(archive);
    const std::string bytes = fileText(archive);
    for (size_t k = 0; k < index.parts.size(); ++k) {
      // The part's files, from the bytes of the inputs.
      for (const PlannedPiece& p : plan.parts[k]) {
        const ListedEntry& entry = index.entries[static_cast<size_t>(p.entry)];
        const std::string whole = fileText(inputs.path() + "/" + entry.name);
        const bool isCut = plan.pieceCounts[static_cast<size_t>(p.entry)] > 1;
        pieces.put(std::to_string(k) + "/" + (isCut ? pieceName(entry.name, static_cast<size_t>(p.piece)) : entry.name),
                   whole.substr(static_cast<size_t>(p.offset), static_cast<size_t>(p.length)));
      }
      const std::vector<std::string> sources{pieces.path() + "/" + std::to_string(k) + "/in"};
      const std::string plain = pieces.path() + "/plain" + std::to_string(k);
      Options o;
      o.level = level;
      ASSERT_TRUE(createArchive(plain, sources, o).ok());
      const std::string single = fileText(plain);
      Trailer trailer;
      FILE* f = fopen(plain.c_str(), "rb");
      ASSERT_EQ(findTrailer(f, static_cast<long>(single.size()), trailer), TrailerSearch::Found);
      fclose(f);
      // Above level 0 the trailer starts with the three bytes the decoder reads past the stream.
      const size_t end = static_cast<size_t>(trailer.start) - (level > 0 ? 3 : 0);
      const PartRecord& part = index.parts[k];
      EXPECT_EQ(bytes.substr(static_cast<size_t>(part.offset), static_cast<size_t>(part.length)),
                single.substr(8, end - 8))
          << "level " << level << ", part " << k;
    }
    // And the archive reads back whole.
    std::vector<TestedEntry> tested;
    EXPECT_TRUE(testArchive(archive, tested).ok());
    EXPECT_EQ(tested.size(), 4u);
  }
}

// The plan depends on the inputs, N and the level only: runs, thread counts
// and memory limits that change how many parts run at once give the same
// bytes; a plan of the same inputs differs with N.
TEST(ParallelFormat, ArchivesDependOnlyOnInputsPartsAndLevel) {
  Scratch s;
  s.put("in/big.bin", blockyFile(1 << 20, 3));
  s.put("in/small.txt", asText(textBytes(300000, 8)));
  std::vector<std::string> archives;
  for (int atOnce : {1, 4, 2}) {
    const std::string archive = s.path() + "/a" + std::to_string(atOnce);
    writeSmallParts(s.path() + "/in", archive, 0, 4, 1 << 18, atOnce);
    archives.push_back(fileText(archive));
  }
  EXPECT_EQ(archives[0], archives[1]);
  EXPECT_EQ(archives[0], archives[2]);
  // Through the library, twice, and with a memory limit that lets one part
  // run at a time.
  Options o = parallelOptions(0, 3);
  ASSERT_TRUE(createArchive(s.path() + "/x", {s.path() + "/in"}, o).ok());
  ASSERT_TRUE(createArchive(s.path() + "/y", {s.path() + "/in"}, o).ok());
  o.memoryLimit = levelMemory(0) + 1;
  ASSERT_TRUE(createArchive(s.path() + "/z", {s.path() + "/in"}, o).ok());
  EXPECT_EQ(fileText(s.path() + "/x"), fileText(s.path() + "/y"));
  EXPECT_EQ(fileText(s.path() + "/x"), fileText(s.path() + "/z"));
  EXPECT_EQ(indexOf(s.path() + "/x").parts.size(), 3u);  // 4 MiB in three parts of at least 1 MiB
}

// Too small an input to gain, or one thread, gives today's single-stream
// archive byte for byte.
TEST(ParallelFormat, SmallInputsAndOneThreadGiveTheSingleStreamArchive) {
  Scratch s;
  s.put("in/a.txt", asText(textBytes(20000, 2)));
  ASSERT_TRUE(createArchive(s.path() + "/one", {s.path() + "/in"}, parallelOptions(2, 1)).ok());
  ASSERT_TRUE(createArchive(s.path() + "/all", {s.path() + "/in"}, parallelOptions(2, 0)).ok());
  ASSERT_TRUE(createArchive(s.path() + "/four", {s.path() + "/in"}, parallelOptions(2, 4)).ok());
  const std::string one = fileText(s.path() + "/one");
  EXPECT_EQ(one.substr(0, 7), std::string("korvex\0", 7));
  EXPECT_EQ(fileText(s.path() + "/all"), one);
  EXPECT_EQ(fileText(s.path() + "/four"), one);
}

// A tree with a cut file, empty files, a link and directories (one empty)
// comes back whole: extracted, listed, tested, one entry read alone, and
// compared as identical when extracted over itself.
TEST(ParallelArchive, RoundTripsCutFilesEmptyFilesLinksAndDirectories) {
  Scratch s;
  const std::string big = blockyFile(1 << 20, 5);
  s.put("in/d/big.bin", big);
  s.put("in/d/empty", "");
  s.put("in/e/text.txt", asText(textBytes(700000, 6)));
  s.put("in/e/zero", "");
  mkdir((s.path() + "/in/hollow").c_str(), 0755);
  ASSERT_EQ(symlink("d/big.bin", (s.path() + "/in/link").c_str()), 0);
  const std::string archive = s.path() + "/t.korvex";
  Events created;
  Options o = parallelOptions(0, 4);
  o.observer = created.observer();
  ASSERT_TRUE(createArchive(archive, {s.path() + "/in"}, o).ok()) << created.text;
  const ParallelIndex index = indexOf(archive);
  ASSERT_GE(index.parts.size(), 2u);
  bool cut = false;
  for (const std::vector<Piece>& p : index.pieces) cut = cut || p.size() > 1;
  EXPECT_TRUE(cut);

  std::vector<Entry> entries;
  std::string stored;
  ASSERT_TRUE(listArchive(archive, entries, &stored).ok());
  EXPECT_EQ(stored + std::string(1, '\0'), index.fileList);
  int links = 0, directories = 0;
  for (const Entry& e : entries) {
    links += e.kind == EntryKind::Link;
    directories += e.kind == EntryKind::Directory;
  }
  EXPECT_EQ(links, 1);
  EXPECT_GE(directories, 3);

  for (int threads : {1, 3}) {
    const std::string out = s.path() + "/out" + std::to_string(threads);
    Options x;
    x.threads = threads;
    Result r = extractArchive(archive, out, x);
    ASSERT_TRUE(r.ok()) << r.reason;
    EXPECT_EQ(r.counts.extracted, 5);
    EXPECT_EQ(fileText(out + "/in/d/big.bin"), big);
    EXPECT_EQ(fileText(out + "/in/e/text.txt"), asText(textBytes(700000, 6)));
    EXPECT_EQ(fileText(out + "/in/d/empty"), "");
    struct stat info;
    EXPECT_EQ(stat((out + "/in/hollow").c_str(), &info), 0);
    char target[64] = {};
    EXPECT_GT(readlink((out + "/in/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "d/big.bin");
    // Again over what is there: everything compares identical.
    r = extractArchive(archive, out, x);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.counts.identical, 5);
  }
  std::vector<TestedEntry> tested;
  EXPECT_TRUE(testArchive(archive, tested).ok());
  for (const TestedEntry& t : tested) EXPECT_EQ(t.verdict, Verdict::Ok) << t.name;
  std::string alone;
  EXPECT_TRUE(extractEntry(archive, "in/d/big.bin", into(alone)).ok());
  EXPECT_EQ(alone, big);
  // Every entry to a sink, in the list's order, the cut file whole.
  struct Taken {
    std::vector<std::string> names;
    std::map<std::string, std::string> bytes;
    int verified = 0;
  } taken;
  Sink all;
  all.begin = [](void* c, const Entry& e) {
    static_cast<Taken*>(c)->names.push_back(e.name);
    return Reply::Continue;
  };
  all.write = [](void* c, const void* p, size_t n) {
    Taken& t = *static_cast<Taken*>(c);
    t.bytes[t.names.back()].append(static_cast<const char*>(p), n);
    return Reply::Continue;
  };
  all.end = [](void* c, const Entry&, EntryVerdict v) {
    static_cast<Taken*>(c)->verified += v == EntryVerdict::Verified;
    return Reply::Continue;
  };
  all.context = &taken;
  Result r = extractArchive(archive, all);
  EXPECT_TRUE(r.ok()) << r.reason;
  ASSERT_EQ(taken.names.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(taken.names[i], entries[i].name);
  EXPECT_EQ(taken.verified, static_cast<int>(entries.size()));
  EXPECT_EQ(taken.bytes["in/d/big.bin"], big);
}

// A parallel archive reads alike from a file, from memory and from a
// seekable reader that the parts in flight share; a reader that fails is
// an IoError naming the archive, not damage.
TEST(ParallelArchive, ReadsFromFilesMemoryAndSeekableReaders) {
  Scratch s;
  const std::string big = blockyFile(1 << 20, 7);
  const std::string text = asText(textBytes(900000, 8));
  s.put("in/big.bin", big);
  s.put("in/text.txt", text);
  const std::string archive = s.path() + "/r.korvex";
  ASSERT_TRUE(createArchive(archive, {s.path() + "/in"}, parallelOptions(0, 3)).ok());
  const ParallelIndex index = indexOf(archive);
  ASSERT_EQ(index.parts.size(), 3u);
  EXPECT_GT(index.pieces[0].size(), 1u) << "the test wants a cut file";
  const std::string bytes = fileText(archive);
  ArchiveReader reader{&bytes};
  const ArchiveInput inputs[] = {archive, ArchiveInput::fromMemory(bytes.data(), bytes.size()),
                                 ArchiveInput::fromReader(reader.seekable())};
  Options threads;
  threads.threads = 3;
  for (const ArchiveInput& input : inputs) {
    SCOPED_TRACE(input.label);
    std::vector<Entry> entries;
    ASSERT_TRUE(listArchive(input, entries).ok());
    EXPECT_EQ(entries.size(), 3u);  // the two files and their directory
    std::vector<TestedEntry> tested;
    EXPECT_TRUE(testArchive(input, tested, threads).ok());
    EXPECT_EQ(tested.size(), 2u);
    std::string alone, all;
    EXPECT_TRUE(extractEntry(input, "in/big.bin", into(alone)).ok());
    EXPECT_TRUE(alone == big);
    EXPECT_TRUE(extractArchive(input, into(all)).ok());
    EXPECT_TRUE(all == big + text);
    const std::string out = s.path() + "/out" + std::to_string(static_cast<int>(input.kind));
    Result r = extractArchive(input, out, threads);
    ASSERT_TRUE(r.ok()) << r.reason;
    EXPECT_EQ(r.counts.extracted, 2);
    EXPECT_TRUE(fileText(out + "/in/big.bin") == big);
    EXPECT_TRUE(fileText(out + "/in/text.txt") == text);
  }
  // One entry through the reader: the index and the parts that hold it are
  // read, never the others.
  long long others = 0;
  for (size_t k = 0; k < index.parts.size(); ++k) {
    bool holds = false;
    for (const Piece& p : index.pieces[1]) holds = holds || p.part == static_cast<int>(k);
    if (!holds) others += index.parts[k].length;
  }
  ASSERT_GT(others, 0);
  reader.given = 0;
  std::string alone;
  EXPECT_TRUE(extractEntry(inputs[2], "in/text.txt", into(alone)).ok());
  EXPECT_TRUE(alone == text);
  // (The index, and a buffer here and there, are read twice.)
  EXPECT_LT(reader.given, bytes.size() - static_cast<size_t>(others) / 2);
  // The reader fails in the middle of part 2, or in the index: every call
  // says why, and none calls it damage.
  for (long long at : {index.parts[1].offset + index.parts[1].length / 2, index.start + 5}) {
    reader.failAt = at;
    Events heard;
    Options o = threads;
    o.observer = heard.observer();
    const ArchiveInput failing = ArchiveInput::fromReader(reader.seekable(), "the tape");
    std::vector<TestedEntry> tested;
    std::string ignored;
    const Result results[] = {testArchive(failing, tested, o), extractArchive(failing, into(ignored), o),
                              extractArchive(failing, s.path() + "/failed", o),
                              extractEntry(failing, "in/big.bin", into(ignored), o)};
    for (const Result& r : results) {
      EXPECT_EQ(r.status, Status::IoError) << at;
      EXPECT_EQ(r.reason, "the tape: Broken pipe");
    }
    EXPECT_EQ(heard.text.find("damaged"), std::string::npos) << heard.text;
  }
}

// Entries from paths, from memory and from readers make the parallel
// archive the path-based call makes of the same files, byte for byte, a
// cut file and an empty one among them; entries without attributes give
// an archive that records none, as the single stream does.
TEST(ParallelArchive, EntriesFromMemoryAndReadersGiveThePathBasedArchive) {
  Scratch s;
  const std::string contents[] = {blockyFile(1 << 20, 11), asText(textBytes(900000, 12)), ""};
  const char* names[] = {"big.bin", "text.txt", "empty"};
  std::vector<std::string> paths;
  for (size_t i = 0; i < 3; ++i) paths.push_back(s.put(std::string("in/") + names[i], contents[i]));
  const Options o = parallelOptions(0, 3);
  const std::string byPath = s.path() + "/paths.korvex";
  ASSERT_TRUE(createArchive(byPath, paths, o).ok());
  const std::string expected = fileText(byPath);
  ASSERT_EQ(expected.substr(0, 7), "korvexP");
  EXPECT_GT(indexOf(byPath).pieces[0].size(), 1u) << "the test wants a cut file";
  using Kind = EntrySource::Kind;
  for (bool attributes : {true, false})
    for (Kind kind : {Kind::Path, Kind::Memory, Kind::Reader}) {
      if (kind == Kind::Path && !attributes) continue;  // a path always has them
      SCOPED_TRACE(static_cast<int>(kind) + 10 * attributes);
      std::vector<ArchiveReader> readers;
      for (const std::string& c : contents) readers.push_back(ArchiveReader{&c});
      std::vector<EntrySource> entries;
      for (size_t i = 0; i < 3; ++i) {
        const long long size = static_cast<long long>(contents[i].size());
        entries.push_back(kind == Kind::Path ? EntrySource::fromPath(names[i], paths[i])
                          : kind == Kind::Memory
                              ? EntrySource::fromMemory(names[i], contents[i].data(), contents[i].size())
                              : EntrySource::fromReader(names[i], Reader{ArchiveReader::read, &readers[i]}, size));
        struct stat info;
        ASSERT_EQ(stat(paths[i].c_str(), &info), 0);
        entries.back().hasAttributes = attributes;
        entries.back().attributes =
            EntryAttributes{info.st_mode & 07777, info.st_mtim.tv_sec, static_cast<int>(info.st_mtim.tv_nsec)};
      }
      std::string archive;
      Result r = createArchive(ArchiveOutput::toMemory(&archive), entries, o);
      ASSERT_TRUE(r.ok()) << r.reason;
      if (attributes) {
        EXPECT_TRUE(archive == expected);
        continue;
      }
      ASSERT_EQ(archive.substr(0, 7), "korvexP");
      const ArchiveInput input = ArchiveInput::fromMemory(archive.data(), archive.size());
      std::vector<Entry> listed;
      ASSERT_TRUE(listArchive(input, listed).ok());
      ASSERT_EQ(listed.size(), 3u);
      for (const Entry& e : listed) EXPECT_FALSE(e.hasAttributes) << e.name;
      std::string all;
      EXPECT_TRUE(extractArchive(input, into(all)).ok());
      EXPECT_TRUE(all == contents[0] + contents[1]);
    }
}

// A byte changed in one part stops that part's entries only: the others are
// extracted and verified, the run ends damaged and names what was lost, and
// nothing of the lost entries is left in place.
TEST(ParallelArchive, DamageToOnePartLosesOnlyItsEntries) {
  Scratch s;
  s.put("in/a.txt", asText(textBytes(1200000, 1)));
  s.put("in/b.txt", asText(textBytes(1200000, 2)));
  s.put("in/c.txt", asText(textBytes(1200000, 3)));
  const std::string archive = s.path() + "/d.korvex";
  ASSERT_TRUE(createArchive(archive, {s.path() + "/in"}, parallelOptions(0, 3)).ok());
  const ParallelIndex index = indexOf(archive);
  ASSERT_EQ(index.parts.size(), 3u);
  std::string bytes = fileText(archive);
  bytes[static_cast<size_t>(index.parts[1].offset + index.parts[1].length / 2)] ^= 0x20;
  writeFile(archive, bytes);

  Events heard;
  Options o;
  o.observer = heard.observer();
  Result r = extractArchive(archive, s.path() + "/out", o);
  EXPECT_EQ(r.status, Status::Damaged);
  EXPECT_EQ(r.counts.extracted, 2);
  EXPECT_EQ(fileText(s.path() + "/out/in/a.txt"), asText(textBytes(1200000, 1)));
  EXPECT_EQ(fileText(s.path() + "/out/in/c.txt"), asText(textBytes(1200000, 3)));
  struct stat info;
  EXPECT_NE(stat((s.path() + "/out/in/b.txt").c_str(), &info), 0);
  EXPECT_NE(heard.text.find("Part 2 of the archive is damaged"), std::string::npos) << heard.text;
  EXPECT_NE(heard.text.find("in/b.txt"), std::string::npos) << heard.text;
  // No temporary file is left beside the extracted ones.
  std::vector<std::string> names;
  for (const char* name : {"a.txt", "c.txt"}) names.push_back(name);
  std::string listing;
  FILE* ls = popen(("ls -A '" + s.path() + "/out/in'").c_str(), "r");
  char line[256];
  while (fgets(line, sizeof line, ls)) listing += line;
  pclose(ls);
  EXPECT_EQ(listing, "a.txt\nc.txt\n");

  // One entry alone decodes only its own part: sound beside the damage.
  for (const char* entry : {"in/a.txt", "in/c.txt", "in/b.txt"}) {
    std::string alone;
    Result one = extractEntry(archive, entry, into(alone));
    EXPECT_EQ(one.status, entry[3] == 'b' ? Status::Damaged : Status::Ok) << entry;
    if (entry[3] != 'b') {
      EXPECT_EQ(alone, fileText(s.path() + "/out/" + entry));
    }
  }

  std::vector<TestedEntry> tested;
  EXPECT_EQ(testArchive(archive, tested).status, Status::Damaged);
  ASSERT_EQ(tested.size(), 3u);
  EXPECT_EQ(tested[0].verdict, Verdict::Ok);
  EXPECT_NE(tested[1].verdict, Verdict::Ok);
  EXPECT_EQ(tested[2].verdict, Verdict::Ok);
}

// Damage to the index is said plainly, and nothing is extracted; a plain
// archive's reader refuses a parallel archive as not its kind.
TEST(ParallelArchive, DamagedIndexAndThePlainReaderRefuse) {
  Scratch s;
  s.put("in/a.txt", asText(textBytes(1100000, 1)));
  s.put("in/b.txt", asText(textBytes(1100000, 2)));
  const std::string archive = s.path() + "/i.korvex";
  ASSERT_TRUE(createArchive(archive, {s.path() + "/in"}, parallelOptions(0, 2)).ok());
  const ParallelIndex index = indexOf(archive);
  const std::string sound = fileText(archive);

  FILE* f = fopen(archive.c_str(), "rb");
  int level = 0;
  EXPECT_FALSE(readHeader(f, level));
  fclose(f);

  for (long long at : {index.start + 3, index.start + 20, static_cast<long long>(sound.size()) - 2}) {
    std::string bytes = sound;
    bytes[static_cast<size_t>(at)] ^= 0x01;
    writeFile(archive, bytes);
    Events heard;
    Options o;
    o.observer = heard.observer();
    Result r = extractArchive(archive, s.path() + "/out", o);
    EXPECT_EQ(r.status, Status::Damaged) << at;
    EXPECT_NE(heard.text.find("the index of this parallel archive is damaged"), std::string::npos) << heard.text;
    struct stat info;
    EXPECT_NE(stat((s.path() + "/out").c_str(), &info), 0);
    std::vector<Entry> entries;
    EXPECT_EQ(listArchive(archive, entries).status, Status::Damaged);
  }
}

// The memory limit caps the parts in flight (a note says so) without
// changing the archive; one part over it is an error naming both figures,
// at one thread too.
TEST(ParallelArchive, MemoryLimitLowersThePartsAtOnce) {
  Scratch s;
  for (const char* name : {"a", "b", "c", "d"}) s.put(std::string("in/") + name, asText(textBytes(1100000, name[0])));
  Events heard;
  Options o = parallelOptions(0, 4);
  o.observer = heard.observer();
  o.memoryLimit = 2 * levelMemory(0) + 1000;
  Result r = createArchive(s.path() + "/m", {s.path() + "/in"}, o);
  ASSERT_TRUE(r.ok()) << r.reason;
  EXPECT_NE(heard.text.find("Note: 2 parts at a time, not 4"), std::string::npos) << heard.text;
  EXPECT_NE(heard.text.find("in 4 parts, 2 at a time"), std::string::npos) << heard.text;
  EXPECT_GT(r.memoryPeak, levelMemory(0) / 4);

  Options full = parallelOptions(0, 4);
  ASSERT_TRUE(createArchive(s.path() + "/n", {s.path() + "/in"}, full).ok());
  EXPECT_EQ(fileText(s.path() + "/m"), fileText(s.path() + "/n"));

  // Entries too; such a run reads no reader.
  const std::string bytes = asText(textBytes(3000000, 4));
  ArchiveReader unread{&bytes};
  const std::vector<EntrySource> entries{
      EntrySource::fromReader("r", Reader{ArchiveReader::read, &unread}, static_cast<long long>(bytes.size()))};
  for (int threads : {1, 4}) {
    Options tight = parallelOptions(5, threads);
    tight.memoryLimit = 100 << 20;
    for (const Result& failed :
         {createArchive(s.path() + "/t", {s.path() + "/in"}, tight), createArchive(s.path() + "/t", entries, tight)}) {
      EXPECT_EQ(failed.status, Status::Failed);
      EXPECT_EQ(failed.reason, "Level 5 needs 265 MiB of memory, more than the memory limit of 100 MiB");
    }
    EXPECT_EQ(unread.at, 0u);
    struct stat info;
    EXPECT_NE(stat((s.path() + "/t").c_str(), &info), 0);
  }
}

// A grey TIFF whose directory follows its pixels: found only when the
// range scanned reaches past them.
Bytes tiffDirectoryLast(int width, int height) {
  Bytes b = {'I', 'I', 0x2A, 0x00};
  putLe32(b, static_cast<uint32_t>(8 + width * height));
  for (int i = 0; i < width * height; ++i) b.push_back(static_cast<uint8_t>((i * 7 + i / width) & 0xFF));
  const uint32_t entries[][4] = {{256, 3, 1, static_cast<uint32_t>(width)},
                                 {257, 3, 1, static_cast<uint32_t>(height)},
                                 {258, 3, 1, 8},
                                 {259, 3, 1, 1},
                                 {262, 3, 1, 1},
                                 {273, 4, 1, 8},
                                 {277, 3, 1, 1}};
  putLe16(b, 7);
  for (const auto& e : entries) {
    putLe16(b, static_cast<int>(e[0]));
    putLe16(b, static_cast<int>(e[1]));
    putLe32(b, e[2]);
    putLe32(b, e[3]);
  }
  putLe32(b, 0);
  return b;
}

// A file is cut before a plain block or inside one just after a line end
// (at a step of the block where there is none), and every typed block of the whole file's segmentation is found by its
// piece's own segmentation at the same place (a cut between an image's
// header and its pixels would code them as plain bytes). The pieces cover
// the file in order; four equal files make four parts of one piece each.
TEST(ParallelPlan, CutsKeepEveryTypedBlockWithItsHeader) {
  Scratch s;
  Bytes far = textBytes(400000, 7);
  append(far, tiffDirectoryLast(512, 400));
  append(far, textBytes(300000, 9));
  const std::vector<std::string> files = {s.put("blocky", blockyFile(400000, 1)), s.put("tiff", asText(far)),
                                          s.put("plain", asText(textBytes(900000, 2)))};
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const std::string bytes = fileText(path);
    FILE* f = fopen(path.c_str(), "rb");
    const std::vector<SegmentSpan> spans = topLevelSegments(f, static_cast<int>(bytes.size()));
    fclose(f);
    for (int parts : {2, 3, 4, 6}) {
      Plan plan = planParts({{static_cast<long long>(bytes.size()), path}}, 5, parts, 1000);
      ASSERT_GE(plan.parts.size(), 2u) << parts << " parts";
      long long next = 0;
      for (const std::vector<PlannedPiece>& part : plan.parts)
        for (const PlannedPiece& p : part) {
          EXPECT_EQ(p.offset, next);
          // Or, where no line end is near, at a 64 KiB step of the block.
          bool atPlain = p.offset == 0 || bytes[static_cast<size_t>(p.offset - 1)] == '\n';
          for (const SegmentSpan& span : spans)
            atPlain = atPlain || (span.type == BlockType::Default && span.begin <= p.offset &&
                                  p.offset < span.begin + span.length && (p.offset - span.begin) % (64 << 10) == 0);
          EXPECT_TRUE(atPlain) << p.offset;
          // The piece's own blocks: every typed block of the whole that lies
          // in it, at the same place.
          FILE* piece = fmemopen(const_cast<char*>(bytes.data() + p.offset), static_cast<size_t>(p.length), "rb");
          const std::vector<SegmentSpan> own = topLevelSegments(piece, static_cast<int>(p.length));
          fclose(piece);
          for (const SegmentSpan& span : spans) {
            if (span.type == BlockType::Default || span.begin < p.offset || span.begin >= p.offset + p.length) continue;
            EXPECT_LE(span.begin + span.length, p.offset + p.length) << "a typed block is split";
            bool found = false;
            for (const SegmentSpan& o : own)
              found = found || (o.begin + p.offset == span.begin && o.length == span.length && o.type == span.type);
            EXPECT_TRUE(found) << "the block at " << span.begin << " is lost to the piece at " << p.offset;
          }
          next = p.offset + p.length;
        }
      EXPECT_EQ(next, static_cast<long long>(bytes.size()));
    }
  }
  const std::string plain = files[2];
  Plan four = planParts({{900000, plain}, {900000, plain}, {900000, plain}, {900000, plain}}, 5, 4, 1000);
  ASSERT_EQ(four.parts.size(), 4u);
  for (const std::vector<PlannedPiece>& part : four.parts) EXPECT_EQ(part.size(), 1u);
}

// Whole files of plain text, of sizes no hand-picked case covers: the
// slowest part has the least work any division into runs of the list gives
// (a nearest-boundary split can leave one part a whole file heavier).
TEST(ParallelPlan, SlowestPartHasTheLeastWorkAnyDivisionAllows) {
  Scratch s;
  uint32_t random = 12345;
  auto next = [&](uint32_t n) {
    random = random * 1103515245u + 12345u;
    return (random >> 8) % n;
  };
  for (int round = 0; round < 40; ++round) {
    const int files = 2 + static_cast<int>(next(7)), parts = 2 + static_cast<int>(next(4));
    std::vector<PlanInput> inputs;
    std::vector<long long> work;
    for (int f = 0; f < files; ++f) {
      const int size = 200 + static_cast<int>(next(4000));
      const std::string name = "r" + std::to_string(round) + "-" + std::to_string(f);
      inputs.push_back({size, s.put(name, asText(textBytes(size, round * 8 + f)))});
      work.push_back(static_cast<long long>(size) * blockCost(BlockType::Default, 5));
    }
    // The least bound over every division into at most `parts` runs.
    const long long none = 1LL << 60;
    std::vector<std::vector<long long>> best(files + 1, std::vector<long long>(parts + 1, none));
    best[0][0] = 0;
    for (int end = 1; end <= files; ++end)
      for (int k = 1; k <= parts; ++k) {
        long long run = 0;
        for (int begin = end - 1; begin >= 0; --begin) {
          run += work[begin];
          if (best[begin][k - 1] < none) best[end][k] = std::min(best[end][k], std::max(best[begin][k - 1], run));
        }
      }
    long long least = none;
    for (int k = 1; k <= parts; ++k) least = std::min(least, best[files][k]);
    Plan plan = planParts(inputs, 5, parts, 1);
    long long slowest = 0;
    int covered = 0;
    for (const std::vector<PlannedPiece>& part : plan.parts) {
      long long sum = 0;
      for (const PlannedPiece& p : part) {
        EXPECT_EQ(p.entry, covered++);
        sum += work[p.entry];
      }
      slowest = std::max(slowest, sum);
    }
    if (plan.parts.empty()) slowest = std::accumulate(work.begin(), work.end(), 0LL);
    EXPECT_LE(plan.parts.size(), static_cast<size_t>(parts));
    EXPECT_EQ(slowest, least) << "round " << round;
  }
}

// A file cut into pieces that changes while the parts are coded: its
// pieces hold the bytes read then, so no checksum of the whole file could
// verify them; the run fails naming it, and the earlier archive stays.
TEST(ParallelArchive, CutFileChangedWhileCodedFailsTheRun) {
  Scratch s;
  const std::string path = s.put("in/log.txt", asText(textBytes(2600000, 3)));
  const std::string archive = s.put("earlier.korvex", "an earlier archive");
  struct Rewriter {
    std::string path;
    bool done = false;
    static Reply hear(void* c, const Event& e) {
      Rewriter& r = *static_cast<Rewriter*>(c);
      // The first part's events are heard once it is done: its piece, the
      // file's start, was read before this rewrites it.
      if (e.kind == EventKind::EntryEnd && !r.done) {
        r.done = true;
        FILE* f = fopen(r.path.c_str(), "r+b");
        fputs("rewritten while it was read", f);
        fclose(f);
      }
      return Reply::Continue;
    }
  } rewriter{path};
  Options o = parallelOptions(0, 3);
  o.observer = Observer{Rewriter::hear, &rewriter};
  Result r = createArchive(archive, {s.path() + "/in"}, o);
  EXPECT_TRUE(rewriter.done);
  EXPECT_EQ(r.status, Status::Failed);
  EXPECT_EQ(r.reason, path + ": file changed as we read it, after it was cut into pieces: archive it again");
  EXPECT_EQ(fileText(archive), "an earlier archive");
  for (const std::string& name : korvex_test::namesIn(s.path())) EXPECT_EQ(name.find(".korvex-"), std::string::npos);
}

// An observer that stops the run while parts are coded: every part stops at
// its next event, the run ends Cancelled and leaves no archive.
TEST(ParallelArchive, StoppedRunEndsEveryPartAndLeavesNothing) {
  Scratch s;
  for (const char* name : {"a", "b", "c"}) s.put(std::string("in/") + name, asText(textBytes(1100000, name[0])));
  struct StopAtProgress {
    static Reply hear(void*, const Event& e) { return e.kind == EventKind::Progress ? Reply::Stop : Reply::Continue; }
  };
  Options o = parallelOptions(1, 3);
  o.observer.callback = StopAtProgress::hear;
  Result r = createArchive(s.path() + "/stopped", {s.path() + "/in"}, o);
  EXPECT_EQ(r.status, Status::Cancelled);
  struct stat info;
  EXPECT_NE(stat((s.path() + "/stopped").c_str(), &info), 0);
  EXPECT_LT(r.seconds, 5.0);  // level 1 takes about 12 CPU seconds for these
}

namespace {

// An archive of a text, a file cut into pieces, another text and an empty
// file in three small parts, with its index as written.
struct CutArchive {
  Scratch s;
  std::string archive = s.path() + "/c.korvex";
  std::map<std::string, std::string> files;
  ParallelIndex index;
  size_t cut = 0;  // the cut entry
  CutArchive() {
    files = {{"in/a.txt", asText(textBytes(9000, 4))},
             {"in/b.bin", blockyFile(16000, 9)},
             {"in/c.txt", asText(textBytes(5000, 5))},
             {"in/empty", ""}};
    for (const auto& [name, bytes] : files) s.put(name, bytes);
    writeSmallParts(s.path() + "/in", archive, 0, 3, 8000);
    index = indexOf(archive);
    while (cut < index.pieces.size() && index.pieces[cut].size() < 2) ++cut;
  }
  // The archive with its index (and trailer) rewritten from changed.
  void rewrite(const ParallelIndex& changed) {
    const std::string bytes = fileText(archive).substr(0, static_cast<size_t>(index.start));
    writeFile(archive, bytes + indexBytes(changed, &index.trailer.metadata));
  }
};

// A sink that records "begin NAME" and "ok NAME" or "damaged NAME" (and a
// begin inside another entry as "begin while open NAME"), and each entry's
// bytes.
struct Recorded {
  std::vector<std::string> events;
  std::map<std::string, std::string> bytes;
  std::string open;
  Sink sink() {
    Sink all;
    all.begin = [](void* p, const Entry& e) {
      Recorded& t = *static_cast<Recorded*>(p);
      t.events.push_back((t.open.empty() ? "begin " : "begin while open ") + e.name);
      t.open = e.name;
      return Reply::Continue;
    };
    all.write = [](void* p, const void* bytes, size_t n) {
      Recorded& t = *static_cast<Recorded*>(p);
      t.bytes[t.open].append(static_cast<const char*>(bytes), n);
      return Reply::Continue;
    };
    all.end = [](void* p, const Entry& e, EntryVerdict v) {
      Recorded& t = *static_cast<Recorded*>(p);
      t.events.push_back((v == EntryVerdict::Verified ? "ok " : "damaged ") + e.name);
      t.open.clear();
      return Reply::Continue;
    };
    all.context = this;
    return all;
  }
};

}  // namespace

// The parts hold the entries in the list's order, each entry's pieces in
// parts of non-decreasing number, as every writer plans them and as a sink
// takes them; an index that says otherwise is damaged, before anything is
// decoded.
TEST(ParallelArchive, IndexOutOfListOrderIsDamaged) {
  CutArchive c;
  ASSERT_LT(c.cut, c.index.pieces.size()) << "the test wants a cut file";
  ASSERT_GE(c.index.pieces.front().size(), 1u);
  const std::vector<Piece>& pieces = c.index.pieces[c.cut];
  ASSERT_LT(pieces.front().part, pieces.back().part);
  struct Case {
    const char* what;
    void (*change)(ParallelIndex&, size_t cut);
  };
  const Case cases[] = {
      {"a cut file's pieces in falling parts",
       [](ParallelIndex& i, size_t cut) { std::swap(i.pieces[cut].front().part, i.pieces[cut].back().part); }},
      {"a later entry in an earlier part",
       [](ParallelIndex& i, size_t) { i.pieces.back().back().part = i.pieces.front().front().part; }},
  };
  for (const Case& k : cases) {
    ParallelIndex changed = c.index;
    k.change(changed, c.cut);
    c.rewrite(changed);
    std::vector<Entry> entries;
    EXPECT_EQ(listArchive(c.archive, entries).status, Status::Damaged) << k.what;
    Sink nothing;
    EXPECT_EQ(extractArchive(c.archive, nothing).status, Status::Damaged) << k.what;
  }
}

// A piece that fails its own checksum loses its entry in every reader: a
// sink is told it is damaged (each entry begun is ended, once) and gets the
// entries after it whole; extraction and test agree.
TEST(ParallelArchive, PieceFailingItsChecksumLosesItsEntryOnly) {
  CutArchive c;
  ASSERT_LT(c.cut, c.index.pieces.size()) << "the test wants a cut file";
  const std::string cutName = c.index.entries[c.cut].name;
  ParallelIndex changed = c.index;
  changed.pieces[c.cut].front().hash ^= 1;
  c.rewrite(changed);

  Recorded taken;
  EXPECT_EQ(extractArchive(c.archive, taken.sink()).status, Status::Damaged);
  // The files, then the directory.
  std::vector<std::string> expected;
  for (const ListedEntry& e : c.index.entries) {
    expected.push_back("begin " + e.name);
    expected.push_back((e.name == cutName ? "damaged " : "ok ") + e.name);
  }
  expected.push_back("begin in");
  expected.push_back("ok in");
  EXPECT_EQ(taken.events, expected);
  for (const auto& [name, bytes] : c.files) {
    if (name != cutName) {
      EXPECT_EQ(taken.bytes[name], bytes) << name;
    }
  }

  std::vector<TestedEntry> tested;
  EXPECT_EQ(testArchive(c.archive, tested).status, Status::Damaged);
  for (const TestedEntry& t : tested) EXPECT_EQ(t.verdict == Verdict::Ok, t.name != cutName) << t.name;
  const Result r = extractArchive(c.archive, c.s.path() + "/out");
  EXPECT_EQ(r.status, Status::Damaged);
  EXPECT_EQ(r.counts.extracted, 3);
  struct stat info;
  EXPECT_NE(stat((c.s.path() + "/out/" + cutName).c_str(), &info), 0);
}

// Damage that stops the part holding a cut file's first piece loses the
// file: a sink never sees it, not even its later pieces, and gets the
// entries of the other parts whole.
TEST(ParallelArchive, CutFileWhoseFirstPieceIsLostNeverReachesASink) {
  CutArchive c;
  ASSERT_LT(c.cut, c.index.pieces.size()) << "the test wants a cut file";
  const std::string cutName = c.index.entries[c.cut].name;
  const int first = c.index.pieces[c.cut].front().part;
  // The part's first byte is in its file list, which then differs from the index's.
  std::string bytes = fileText(c.archive);
  bytes[static_cast<size_t>(c.index.parts[static_cast<size_t>(first)].offset)] ^= 0x40;
  writeFile(c.archive, bytes);

  Recorded taken;
  EXPECT_EQ(extractArchive(c.archive, taken.sink()).status, Status::Damaged);
  std::vector<std::string> expected;
  for (size_t e = 0; e < c.index.entries.size(); ++e) {
    if (c.index.pieces[e].front().part <= first) continue;
    expected.push_back("begin " + c.index.entries[e].name);
    expected.push_back("ok " + c.index.entries[e].name);
    EXPECT_EQ(taken.bytes[c.index.entries[e].name], c.files[c.index.entries[e].name]);
  }
  ASSERT_FALSE(expected.empty()) << "the test wants an entry after the cut file";
  expected.push_back("begin in");
  expected.push_back("ok in");
  EXPECT_EQ(taken.events, expected);
  EXPECT_EQ(taken.bytes.count(cutName), 0u);
}
