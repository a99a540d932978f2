// Generated entries handed to the library as paths, memory and readers
// that give their bytes in pieces of any size: the archive, single-stream
// or parallel, is the one the path-based call makes of the same files, and
// it reads back whole from memory and from a seekable reader.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "library/parallel_format.h"
#include "property.h"
#include "scratch_directory.h"

namespace {

struct GeneratedEntry {
  std::string bytes;
  int kind;      // 0 path, 1 memory, 2 reader
  size_t piece;  // a reader gives at most this many bytes a call
};

// Bytes from a string, at most piece at a time; seeks anywhere.
struct PieceReader {
  const std::string* data;
  size_t piece;
  size_t at = 0;
  static ptrdiff_t read(void* c, void* buffer, size_t n) {
    PieceReader& r = *static_cast<PieceReader*>(c);
    size_t k = std::min({n, r.piece, r.data->size() - std::min(r.at, r.data->size())});
    std::copy_n(r.data->data() + r.at, k, static_cast<char*>(buffer));
    r.at += k;
    return static_cast<ptrdiff_t>(k);
  }
  static int seek(void* c, long long offset) {
    static_cast<PieceReader*>(c)->at = static_cast<size_t>(offset);
    return 0;
  }
  static long long size(void* c) { return static_cast<long long>(static_cast<PieceReader*>(c)->data->size()); }
};

// Text, runs and noise, so that blocks of several kinds and lengths occur.
rc::Gen<std::string> content() {
  return rc::gen::oneOf(rc::gen::container<std::string>(rc::gen::inRange<char>('a', 'f')),
                        rc::gen::map(rc::gen::inRange<size_t>(0, 20000), [](size_t n) { return std::string(n, 'x'); }),
                        rc::gen::string<std::string>());
}

rc::Gen<GeneratedEntry> entry() {
  return rc::gen::construct<GeneratedEntry>(content(), rc::gen::inRange(0, 3), rc::gen::inRange<size_t>(1, 70000));
}

}  // namespace

// Writes the entries to files, archives them by path and as generated
// sources at level with threads, and checks that the two archives are the
// same and read back whole from memory and through a reader of small
// pieces; returns the archive.
std::string checkSources(const std::vector<GeneratedEntry>& entries, int level, int threads) {
  char pattern[] = "/tmp/korvex-sources-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  std::vector<std::string> paths;
  std::vector<korvex::EntrySource> sources;
  std::vector<PieceReader> readers(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string name = "f" + std::to_string(i);
    paths.push_back(dir + "/" + name);
    std::ofstream(paths.back(), std::ios::binary) << entries[i].bytes;
    struct stat info;
    RC_ASSERT(stat(paths.back().c_str(), &info) == 0);
    const GeneratedEntry& e = entries[i];
    readers[i] = PieceReader{&e.bytes, e.piece};
    korvex::EntrySource s = e.kind == 0 ? korvex::EntrySource::fromPath(name, paths.back())
                            : e.kind == 1
                                ? korvex::EntrySource::fromMemory(name, e.bytes.data(), e.bytes.size())
                                : korvex::EntrySource::fromReader(name, korvex::Reader{PieceReader::read, &readers[i]},
                                                                  static_cast<long long>(e.bytes.size()));
    if (e.kind != 0) {
      s.hasAttributes = true;
      s.attributes.mode = info.st_mode & 07777;
      s.attributes.seconds = info.st_mtim.tv_sec;
      s.attributes.nanoseconds = static_cast<int>(info.st_mtim.tv_nsec);
    }
    sources.push_back(s);
  }
  korvex::Options options;
  options.level = level;
  options.threads = threads;
  const std::string byPath = dir + "/by-path.korvex";
  const korvex::Result made = korvex::createArchive(byPath, paths, options);
  std::string inMemory;
  const korvex::Result fromSources =
      korvex::createArchive(korvex::ArchiveOutput::toMemory(&inMemory), sources, options);
  std::ifstream in(byPath, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  korvex_test::removeTree(dir);
  RC_ASSERT(made.ok());
  RC_ASSERT(fromSources.ok());
  RC_ASSERT(inMemory == expected);

  // Back out of memory and through a reader of small pieces.
  PieceReader archiveReader{&inMemory, *rc::gen::inRange<size_t>(1, 5000)};
  for (const korvex::ArchiveInput& input :
       {korvex::ArchiveInput::fromMemory(inMemory.data(), inMemory.size()),
        korvex::ArchiveInput::fromReader(
            korvex::SeekableReader{PieceReader::read, PieceReader::seek, PieceReader::size, &archiveReader})}) {
    struct Got {
      std::vector<std::string> bytes;
      bool allVerified = true;
    } got;
    korvex::Sink sink;
    sink.context = &got;
    sink.begin = [](void* c, const korvex::Entry&) {
      static_cast<Got*>(c)->bytes.emplace_back();
      return korvex::Reply::Continue;
    };
    sink.write = [](void* c, const void* p, size_t n) {
      static_cast<Got*>(c)->bytes.back().append(static_cast<const char*>(p), n);
      return korvex::Reply::Continue;
    };
    sink.end = [](void* c, const korvex::Entry&, korvex::EntryVerdict v) {
      static_cast<Got*>(c)->allVerified &= v == korvex::EntryVerdict::Verified;
      return korvex::Reply::Continue;
    };
    RC_ASSERT(korvex::extractArchive(input, sink, options).ok());
    RC_ASSERT(got.allVerified);
    RC_ASSERT(got.bytes.size() == entries.size());
    for (size_t i = 0; i < entries.size(); ++i) RC_ASSERT(got.bytes[i] == entries[i].bytes);
  }
  return inMemory;
}

TEST(PropertyLibrarySources, EveryKindOfSourceGivesThePathBasedArchive) {
  property::checkProperty("every kind of source gives the path-based archive", 40, [] {
    const auto entries =
        *rc::gen::resize(20, rc::gen::nonEmpty(rc::gen::container<std::vector<GeneratedEntry>>(entry())));
    const int level = *rc::gen::element(0, 1);
    RC_CLASSIFY(level == 1, "level 1");
    RC_CLASSIFY(entries.size() > 3, "more than three entries");
    checkSources(entries, level, 1);
  });
}

// Entries of a MiB and more (lines of text with a sound somewhere in them,
// where the plan may cut) among small ones, of every kind, at several
// threads: the parallel archive too is the path-based one, and reads back
// whole with its parts decoded at once.
TEST(PropertyLibrarySources, ParallelArchivesFromEveryKindOfSource) {
  property::checkProperty("parallel archives from every kind of source", 12, [] {
    auto entries = *rc::gen::resize(6, rc::gen::container<std::vector<GeneratedEntry>>(entry()));
    const int large = *rc::gen::inRange(1, 4);
    for (int i = 0; i < large; ++i) {
      GeneratedEntry e = *entry();
      const uint32_t seed = *rc::gen::arbitrary<uint32_t>();
      // Two MiB at least in all, or there is no second part.
      const size_t size = *rc::gen::inRange<size_t>(large == 1 ? 17 << 17 : 9 << 17, 3 << 20);
      e.bytes.clear();
      for (uint32_t n = seed; e.bytes.size() < size; n = n * 1103515245u + 12345u)
        e.bytes += "line " + std::to_string(n >> 16) + " of text\n";
      for (int sounds = *rc::gen::inRange(1, 4); sounds > 0; --sounds)
        e.bytes.insert(*rc::gen::inRange<size_t>(0, e.bytes.size()),
                       media_files::wave(*rc::gen::inRange(2000, 40000), 1, 16));
      entries.insert(entries.begin() + *rc::gen::inRange<size_t>(0, entries.size() + 1), e);
    }
    const std::string archive = checkSources(entries, 0, *rc::gen::inRange(2, 5));
    RC_ASSERT(archive.compare(0, 7, "korvexP") == 0);
    // Whether the plan cut an entry, from the index.
    korvex::ParallelIndex index;
    FILE* f = fmemopen(const_cast<char*>(archive.data()), archive.size(), "rb");
    RC_ASSERT(korvex::readIndex(f, static_cast<long>(archive.size()), index));
    fclose(f);
    bool cut = false;
    for (const auto& pieces : index.pieces) cut = cut || pieces.size() > 1;
    RC_CLASSIFY(cut, "an entry cut into pieces");
    RC_CLASSIFY(index.parts.size() > 2, "more than two parts");
  });
}
