// Generated entries handed to the library as paths, memory and readers
// that give their bytes in pieces of any size: the archive is the one the
// path-based call makes of the same files, and it reads back whole from
// memory and from a seekable reader.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

TEST(PropertyLibrarySources, EveryKindOfSourceGivesThePathBasedArchive) {
  property::checkProperty("every kind of source gives the path-based archive", 40, [] {
    const auto entries =
        *rc::gen::resize(20, rc::gen::nonEmpty(rc::gen::container<std::vector<GeneratedEntry>>(entry())));
    const int level = *rc::gen::element(0, 1);
    RC_CLASSIFY(level == 1, "level 1");
    RC_CLASSIFY(entries.size() > 3, "more than three entries");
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
      korvex::EntrySource s =
          e.kind == 0   ? korvex::EntrySource::fromPath(name, paths.back())
          : e.kind == 1 ? korvex::EntrySource::fromMemory(name, e.bytes.data(), e.bytes.size())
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
      RC_ASSERT(korvex::extractArchive(input, sink).ok());
      RC_ASSERT(got.allVerified);
      RC_ASSERT(got.bytes.size() == entries.size());
      for (size_t i = 0; i < entries.size(); ++i) RC_ASSERT(got.bytes[i] == entries[i].bytes);
    }
  });
}
