// The library with memory and callbacks in place of paths: every source
// and sink kind gives the archive the path-based call gives, and runs that
// are stopped or fail leave nothing behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <korvex/korvex.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scratch_directory.h"
#include "segment_test_util.h"

namespace {

using korvex_test::fileText;
using korvex_test::namesIn;
using Scratch = korvex_test::ScratchDirectory;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Bytes from a string, a piece at a time, giving `extra` bytes more than
// it holds (or fewer, when negative) or failing after failAfter bytes.
struct StringReader {
  const std::string* data;
  size_t at = 0;
  long long extra = 0;
  long long failAfter = -1;
  size_t piece = 1000;
  long long asked = 0;  // bytes the run was given, read again included

  long long length() const { return static_cast<long long>(data->size()) + extra; }
  static ptrdiff_t read(void* c, void* buffer, size_t n) {
    StringReader& r = *static_cast<StringReader*>(c);
    if (r.failAfter >= 0 && static_cast<long long>(r.at) >= r.failAfter) {
      errno = EPIPE;
      return -1;
    }
    long long left = r.length() - static_cast<long long>(r.at);
    size_t k = std::min<size_t>({n, r.piece, static_cast<size_t>(left > 0 ? left : 0)});
    for (size_t i = 0; i < k; ++i)
      static_cast<char*>(buffer)[i] = r.at + i < r.data->size() ? (*r.data)[r.at + i] : 'x';
    r.at += k;
    r.asked += static_cast<long long>(k);
    return static_cast<ptrdiff_t>(k);
  }
  static int seek(void* c, long long offset) {
    static_cast<StringReader*>(c)->at = static_cast<size_t>(offset);
    return 0;
  }
  static long long size(void* c) { return static_cast<StringReader*>(c)->length(); }
  korvex::Reader reader() { return korvex::Reader{read, this}; }
  korvex::SeekableReader seekable() { return korvex::SeekableReader{read, seek, size, this}; }
};

// What a sink received: each entry's bytes and verdict, in order.
struct Received {
  struct One {
    korvex::Entry entry;
    std::string bytes;
    korvex::EntryVerdict verdict = korvex::EntryVerdict::Damaged;
    bool ended = false;
  };
  std::vector<One> entries;
  long long failAfter = -1;  // the write that fails, by bytes received
  int writeError = 0;
  korvex::Reply stopAtBegin = korvex::Reply::Continue;

  korvex::Sink sink() {
    korvex::Sink s;
    s.context = this;
    s.begin = [](void* c, const korvex::Entry& e) {
      auto& r = *static_cast<Received*>(c);
      r.entries.push_back(One{e, "", korvex::EntryVerdict::Damaged, false});
      return r.stopAtBegin;
    };
    s.write = [](void* c, const void* p, size_t n) {
      auto& r = *static_cast<Received*>(c);
      if (r.failAfter >= 0 && static_cast<long long>(r.entries.back().bytes.size() + n) > r.failAfter) {
        errno = r.writeError;
        return korvex::Reply::Failed;
      }
      r.entries.back().bytes.append(static_cast<const char*>(p), n);
      return korvex::Reply::Continue;
    };
    s.end = [](void* c, const korvex::Entry&, korvex::EntryVerdict v) {
      auto& r = *static_cast<Received*>(c);
      r.entries.back().verdict = v;
      r.entries.back().ended = true;
      return korvex::Reply::Continue;
    };
    return s;
  }
};

korvex::Reply appendTo(void* c, const void* p, size_t n) {
  static_cast<std::string*>(c)->append(static_cast<const char*>(p), n);
  return korvex::Reply::Continue;
}

// Two files on disk and the archive the path-based call makes of them.
struct TwoFiles {
  Scratch scratch;
  std::string contents[2];
  std::string paths[2];
  const char* names[2] = {"notes.txt", "mixed.bin"};
  std::string archive;
  korvex::Options options;

  TwoFiles() {
    contents[0] = text(textBytes(9000, 5));
    Bytes mixed = noiseBytes(3000);
    append(mixed, textBytes(4000, 9));
    contents[1] = text(mixed);
    for (int i = 0; i < 2; ++i) paths[i] = scratch.put(names[i], contents[i]);
    options.level = 2;
    archive = scratch.path() + "/by-path.korvex";
    korvex::Result made = korvex::createArchive(archive, {paths[0], paths[1]}, options);
    EXPECT_TRUE(made.ok()) << made.reason;
  }

  // The times and mode the path-based call stored for file i.
  korvex::EntryAttributes attributes(int i) const {
    struct stat info;
    EXPECT_EQ(stat(paths[i].c_str(), &info), 0);
    korvex::EntryAttributes a;
    a.mode = info.st_mode & 07777;
    a.seconds = info.st_mtim.tv_sec;
    a.nanoseconds = static_cast<int>(info.st_mtim.tv_nsec);
    return a;
  }
};

}  // namespace

// Path, memory and reader entries, written to a file, a string and a
// callback: each archive equals the path-based one, and reading it back from
// a file, memory or a seekable reader hands every entry over verified.
TEST(LibraryStreams, EverySourceAndSinkKindGivesThePathBasedArchive) {
  TwoFiles files;
  const std::string expected = fileText(files.archive);
  ASSERT_FALSE(expected.empty());
  using Kind = korvex::EntrySource::Kind;
  for (Kind kind : {Kind::Path, Kind::Memory, Kind::Reader}) {
    StringReader readers[2] = {{&files.contents[0]}, {&files.contents[1]}};
    std::vector<korvex::EntrySource> entries;
    for (int i = 0; i < 2; ++i) {
      const std::string& bytes = files.contents[i];
      korvex::EntrySource e = kind == Kind::Path ? korvex::EntrySource::fromPath(files.names[i], files.paths[i])
                              : kind == Kind::Memory
                                  ? korvex::EntrySource::fromMemory(files.names[i], bytes.data(), bytes.size())
                                  : korvex::EntrySource::fromReader(files.names[i], readers[i].reader(),
                                                                    static_cast<long long>(bytes.size()));
      if (kind != Kind::Path) {
        e.hasAttributes = true;
        e.attributes = files.attributes(i);
      }
      entries.push_back(e);
    }
    SCOPED_TRACE(static_cast<int>(kind));
    const std::string toFile = files.scratch.path() + "/entries.korvex";
    korvex::Result made = korvex::createArchive(toFile, entries, files.options);
    ASSERT_TRUE(made.ok()) << made.reason;
    EXPECT_TRUE(fileText(toFile) == expected);
    if (kind == Kind::Reader) {
      for (StringReader& r : readers) r.at = 0;
    }
    std::string inMemory = "left from before";
    ASSERT_TRUE(korvex::createArchive(korvex::ArchiveOutput::toMemory(&inMemory), entries, files.options).ok());
    EXPECT_TRUE(inMemory == expected);
    if (kind == Kind::Reader) {
      for (StringReader& r : readers) r.at = 0;
    }
    std::string written;
    ASSERT_TRUE(
        korvex::createArchive(korvex::ArchiveOutput::toWriter(appendTo, &written), entries, files.options).ok());
    EXPECT_TRUE(written == expected);
  }

  StringReader archiveReader{&expected};
  archiveReader.piece = 777;  // short reads are read again
  const korvex::ArchiveInput inputs[] = {files.archive,
                                         korvex::ArchiveInput::fromMemory(expected.data(), expected.size()),
                                         korvex::ArchiveInput::fromReader(archiveReader.seekable())};
  for (const korvex::ArchiveInput& input : inputs) {
    SCOPED_TRACE(input.label);
    Received received;
    korvex::Result result = korvex::extractArchive(input, received.sink());
    ASSERT_TRUE(result.ok()) << result.reason;
    ASSERT_EQ(received.entries.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      const Received::One& one = received.entries[static_cast<size_t>(i)];
      EXPECT_EQ(one.entry.name, files.names[i]);
      EXPECT_EQ(one.entry.size, static_cast<long long>(files.contents[i].size()));
      EXPECT_EQ(one.entry.mode, files.attributes(i).mode);
      EXPECT_TRUE(one.bytes == files.contents[i]);
      EXPECT_TRUE(one.ended);
      EXPECT_EQ(one.verdict, korvex::EntryVerdict::Verified);
    }
    std::vector<korvex::Entry> listed;
    ASSERT_TRUE(korvex::listArchive(input, listed).ok());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].name, "mixed.bin");
    std::vector<korvex::TestedEntry> tested;
    EXPECT_TRUE(korvex::testArchive(input, tested).ok());
  }
  // A directory as the target, from memory.
  const std::string out = files.scratch.path() + "/out";
  ASSERT_TRUE(korvex::extractArchive(inputs[1], out).ok());
  EXPECT_TRUE(fileText(out + "/mixed.bin") == files.contents[1]);
}

// Entries without attributes take mode 0644 and the run's time when any
// entry has them; with none, the archive records no times at all.
TEST(LibraryStreams, AttributesAreOptional) {
  const std::string bytes = "a short entry\n";
  std::string archive;
  auto entriesOf = [&](bool withAttributes) {
    korvex::EntrySource a = korvex::EntrySource::fromMemory("a", bytes.data(), bytes.size());
    korvex::EntrySource b = korvex::EntrySource::fromMemory("b", bytes.data(), bytes.size());
    if (withAttributes) {
      b.hasAttributes = true;
      b.attributes.mode = 0600;
      b.attributes.seconds = 1234567890;
    }
    return std::vector<korvex::EntrySource>{a, b};
  };
  std::vector<korvex::Entry> listed;
  ASSERT_TRUE(korvex::createArchive(korvex::ArchiveOutput::toMemory(&archive), entriesOf(false)).ok());
  ASSERT_TRUE(korvex::listArchive(korvex::ArchiveInput::fromMemory(archive.data(), archive.size()), listed).ok());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed[0].hasAttributes);
  ASSERT_TRUE(korvex::createArchive(korvex::ArchiveOutput::toMemory(&archive), entriesOf(true)).ok());
  ASSERT_TRUE(korvex::listArchive(korvex::ArchiveInput::fromMemory(archive.data(), archive.size()), listed).ok());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].hasAttributes);
  EXPECT_EQ(listed[0].mode, 0644u);
  EXPECT_GT(listed[0].seconds, 1600000000);
  EXPECT_EQ(listed[1].mode, 0600u);
  EXPECT_EQ(listed[1].seconds, 1234567890);
}

// A reader that gives more or fewer bytes than it declared, or fails, ends
// the run with IoError naming the entry; the archive that was there stays,
// and no temporary file is left beside it. With threads the readers are
// read before the plan, to the same end.
TEST(LibraryStreams, ReadersThatBreakTheirWordEndTheRunNamingTheEntry) {
  Scratch scratch;
  const std::string archive = scratch.put("kept.korvex", "an earlier archive");
  const std::string content = text(textBytes(5000));
  struct Case {
    long long extra, failAfter;
    const char* reason;
  } cases[] = {
      {1, -1, "late.txt: the reader gave more bytes than the size it declared"},
      {-1, -1, "late.txt: the reader gave fewer bytes than the size it declared"},
      {0, 2000, "late.txt: Broken pipe"},
  };
  for (int threads : {1, 3})
    for (const Case& c : cases) {
      StringReader reader{&content};
      reader.extra = c.extra;
      reader.failAfter = c.failAfter;
      std::vector<korvex::EntrySource> entries = {
          korvex::EntrySource::fromMemory("first.txt", content.data(), content.size()),
          korvex::EntrySource::fromReader("late.txt", reader.reader(), static_cast<long long>(content.size()))};
      korvex::Options options;
      options.threads = threads;
      korvex::Result result = korvex::createArchive(archive, entries, options);
      EXPECT_EQ(result.status, korvex::Status::IoError);
      EXPECT_EQ(result.reason, c.reason);
      EXPECT_EQ(fileText(archive), "an earlier archive");
      EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{"kept.korvex"});
    }
  // A path entry that is missing, and a name the list cannot hold.
  korvex::Result missing =
      korvex::createArchive(archive, {korvex::EntrySource::fromPath("x", scratch.path() + "/absent")});
  EXPECT_EQ(missing.status, korvex::Status::IoError);
  EXPECT_EQ(missing.reason, scratch.path() + "/absent: No such file or directory");
  korvex::Result badName =
      korvex::createArchive(archive, {korvex::EntrySource::fromMemory("two\nlines", content.data(), 10)});
  EXPECT_EQ(badName.status, korvex::Status::IoError);
  EXPECT_EQ(badName.reason.find("two\\x0alines: "), 0u) << badName.reason;
  EXPECT_EQ(fileText(archive), "an earlier archive");
}

// A sink's write that fails ends the run with IoError naming the entry and
// the reason it gave; an archive reader that fails is an IoError, not
// damage.
TEST(LibraryStreams, FailedCallbacksAreIoErrorsThatSayWhich) {
  TwoFiles files;
  Received received;
  received.failAfter = 100;
  received.writeError = ENOSPC;
  korvex::Result full = korvex::extractArchive(files.archive, received.sink());
  EXPECT_EQ(full.status, korvex::Status::IoError);
  EXPECT_EQ(full.reason, "notes.txt: No space left on device");

  const std::string bytes = fileText(files.archive);
  StringReader reader{&bytes};
  reader.failAfter = static_cast<long long>(bytes.size()) / 2;
  reader.at = 0;
  Received ignored;
  korvex::Result broken =
      korvex::extractArchive(korvex::ArchiveInput::fromReader(reader.seekable(), "the tape"), ignored.sink());
  EXPECT_EQ(broken.status, korvex::Status::IoError);
  EXPECT_EQ(broken.reason, "the tape: Broken pipe");

  // Writing an archive through a callback that fails.
  korvex::Result refused = korvex::createArchive(korvex::ArchiveOutput::toWriter(
                                                     [](void*, const void*, size_t) {
                                                       errno = EDQUOT;
                                                       return korvex::Reply::Failed;
                                                     },
                                                     nullptr, "the upload"),
                                                 {korvex::EntrySource::fromPath("notes.txt", files.paths[0])});
  EXPECT_EQ(refused.status, korvex::Status::IoError);
  EXPECT_EQ(refused.reason, "the upload: Disk quota exceeded");
}

// One entry of an archive with checksums is decoded up to its own end: the
// reader is asked for a small part of the archive. Without checksums the
// whole stream is read, since only its end tells the entry is whole.
TEST(LibraryStreams, ExtractEntryStopsOnceTheEntryIsChecked) {
  const std::string first = text(textBytes(10000, 3));
  const std::string large = text(noiseBytes(1 << 18));
  std::string archive;
  korvex::Options options;
  options.level = 1;
  ASSERT_TRUE(korvex::createArchive(korvex::ArchiveOutput::toMemory(&archive),
                                    {korvex::EntrySource::fromMemory("first.txt", first.data(), first.size()),
                                     korvex::EntrySource::fromMemory("large.bin", large.data(), large.size())},
                                    options)
                  .ok());
  StringReader reader{&archive};
  Received received;
  korvex::Result one =
      korvex::extractEntry(korvex::ArchiveInput::fromReader(reader.seekable()), "first.txt", received.sink());
  ASSERT_TRUE(one.ok()) << one.reason;
  ASSERT_EQ(received.entries.size(), 1u);
  EXPECT_TRUE(received.entries[0].bytes == first);
  EXPECT_EQ(received.entries[0].verdict, korvex::EntryVerdict::Verified);
  EXPECT_LT(reader.asked, static_cast<long long>(archive.size()) / 8)
      << reader.asked << " bytes read of " << archive.size();

  // An archive without its trailer (cut where it begins) is read to the
  // end, and the entry is unverified.
  const std::string second = text(textBytes(20000, 4));
  std::string small;
  ASSERT_TRUE(korvex::createArchive(korvex::ArchiveOutput::toMemory(&small),
                                    {korvex::EntrySource::fromMemory("first.txt", first.data(), first.size()),
                                     korvex::EntrySource::fromMemory("second.txt", second.data(), second.size())},
                                    options)
                  .ok());
  const size_t trailerStart = small.rfind("KVXT");
  ASSERT_NE(trailerStart, std::string::npos);
  std::string bare = small.substr(0, trailerStart - 3);  // and its three 0xFF bytes
  StringReader bareReader{&bare};
  Received unverified;
  korvex::Result whole =
      korvex::extractEntry(korvex::ArchiveInput::fromReader(bareReader.seekable()), "first.txt", unverified.sink());
  EXPECT_EQ(whole.status, korvex::Status::Unverified) << whole.reason;
  ASSERT_EQ(unverified.entries.size(), 1u);
  EXPECT_EQ(unverified.entries[0].verdict, korvex::EntryVerdict::Unverified);
  EXPECT_TRUE(unverified.entries[0].bytes == first);
  EXPECT_GE(bareReader.asked, static_cast<long long>(bare.size()));

  Received none;
  korvex::Result absent =
      korvex::extractEntry(korvex::ArchiveInput::fromMemory(archive.data(), archive.size()), "other", none.sink());
  EXPECT_EQ(absent.status, korvex::Status::NotFound);
  EXPECT_EQ(absent.reason, "other: not in the archive");
  EXPECT_TRUE(none.entries.empty());
}

namespace {

// Counts a run's events and answers Stop at the one chosen: the nth
// progress event, or the nth event of any kind.
struct Stopper {
  long long stopAtProgress = -1;
  long long stopAtEvent = -1;
  long long events = 0, progress = 0;
  long long stoppedAt = -1;  // the event answered Stop
  static korvex::Reply hear(void* c, const korvex::Event& e) {
    Stopper& s = *static_cast<Stopper*>(c);
    bool isProgress = e.kind == korvex::EventKind::Progress;
    bool stop = s.events == s.stopAtEvent || (isProgress && s.progress == s.stopAtProgress);
    if (stop) s.stoppedAt = s.events;
    ++s.events;
    s.progress += isProgress;
    return stop ? korvex::Reply::Stop : korvex::Reply::Continue;
  }
  korvex::Observer observer() { return korvex::Observer{hear, this}; }
};

// Every name under dir, recursively, as paths relative to it.
std::vector<std::string> treeOf(const std::string& dir, const std::string& prefix = "") {
  std::vector<std::string> all;
  for (const std::string& name : namesIn(dir)) {
    all.push_back(prefix + name);
    for (const std::string& below : treeOf(dir + "/" + name, prefix + name + "/")) all.push_back(below);
  }
  return all;
}

}  // namespace

// A run told to stop, at its first progress event, in the middle or at its
// very last event, ends Cancelled: creating, the earlier archive stays as it
// was and no temporary file is left; extracting, no partial file is left.
TEST(LibraryStreams, CancelledRunsLeaveNothingBehind) {
  Scratch scratch;
  const std::string input = scratch.put("big.txt", text(textBytes(60000, 2)));
  scratch.put("small.txt", text(textBytes(3000, 6)));
  const std::string archive = scratch.put("earlier.korvex", "an earlier archive");
  const std::vector<std::string> sources = {input, scratch.path() + "/small.txt"};
  const std::string made = scratch.path() + "/made.korvex";
  const std::string out = scratch.path() + "/out";
  korvex::Options options;
  options.level = 1;
  ASSERT_TRUE(korvex::createArchive(made, sources, options).ok());

  enum class Operation { Create, Extract };
  for (Operation operation : {Operation::Create, Operation::Extract}) {
    auto run = [&](Stopper& stopper) {
      korvex::Options o = options;
      o.observer = stopper.observer();
      if (operation == Operation::Create) return korvex::createArchive(archive, sources, o);
      return korvex::extractArchive(made, out, o);
    };
    Stopper counted;
    ASSERT_TRUE(run(counted).ok());
    ASSERT_GT(counted.progress, 4);
    korvex_test::removeTree(out);
    // The counting run replaced it.
    if (operation == Operation::Create) scratch.put("earlier.korvex", "an earlier archive");
    const std::vector<std::string> before = treeOf(scratch.path());
    struct Point {
      const char* where;
      long long progress, event;
    } points[] = {
        {"first progress event", 0, -1}, {"middle", counted.progress / 2, -1}, {"last event", -1, counted.events - 1}};
    for (const Point& point : points) {
      SCOPED_TRACE(std::string(operation == Operation::Create ? "create, " : "extract, ") + point.where);
      Stopper stopper;
      stopper.stopAtProgress = point.progress;
      stopper.stopAtEvent = point.event;
      korvex::Result result = run(stopper);
      EXPECT_EQ(result.status, korvex::Status::Cancelled) << result.reason;
      // Nothing was heard after the stop.
      ASSERT_GE(stopper.stoppedAt, 0);
      EXPECT_EQ(stopper.events, stopper.stoppedAt + 1);
      EXPECT_TRUE(fileText(archive) == "an earlier archive");
      for (const std::string& name : treeOf(scratch.path())) {
        EXPECT_EQ(name.find(".part-"), std::string::npos) << name << " was left behind";
      }
      if (operation == Operation::Create) {
        EXPECT_EQ(treeOf(scratch.path()), before);
      }
      korvex_test::removeTree(out);
    }
  }

  // A sink or a write callback that answers Stop cancels the run as well.
  Received received;
  korvex::Sink sink = received.sink();
  sink.write = [](void*, const void*, size_t) { return korvex::Reply::Stop; };
  EXPECT_EQ(korvex::extractArchive(made, sink).status, korvex::Status::Cancelled);
  korvex::Result stopped = korvex::createArchive(
      korvex::ArchiveOutput::toWriter([](void*, const void*, size_t) { return korvex::Reply::Stop; }, nullptr),
      {korvex::EntrySource::fromPath("big.txt", input)}, options);
  EXPECT_EQ(stopped.status, korvex::Status::Cancelled);

  // A run into the caller's string that stops midway leaves it empty, from
  // paths as from entries: never a valid-looking head of an archive.
  for (bool fromPaths : {true, false}) {
    SCOPED_TRACE(fromPaths ? "from paths" : "from entries");
    Stopper midway;
    midway.stopAtProgress = 2;
    korvex::Options o = options;
    o.observer = midway.observer();
    std::string memory = "the caller's earlier bytes";
    korvex::Result r = fromPaths ? korvex::createArchive(korvex::ArchiveOutput::toMemory(&memory), sources, o)
                                 : korvex::createArchive(korvex::ArchiveOutput::toMemory(&memory),
                                                         {korvex::EntrySource::fromPath("big.txt", input)}, o);
    EXPECT_EQ(r.status, korvex::Status::Cancelled);
    EXPECT_TRUE(memory.empty()) << memory.size() << " bytes left";
  }
}
