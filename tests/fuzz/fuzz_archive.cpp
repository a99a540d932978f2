// Fuzz target: reading archives through the public library calls. Each input
// is an archive: it is listed, extracted into a fresh directory (Write),
// extracted again over what came out (Compare), tested, handed to a sink,
// and its first entry decoded into memory (a parallel archive's last one
// too). That runs the header, the file list, the names and every block
// decoder in each mode, and whatever the archive carries after its coded
// stream; for a parallel archive its index, the pieces of cut files and
// the damage of one part. A clean Damaged or NotAnArchive is a good
// answer; a crash, a sanitizer report, a hang, a write outside the target,
// a file left behind, or two calls that disagree about the same bytes are
// findings.
//
// Only levels 0, 1 and 5 are read: the other levels run the same code with
// other table sizes and cost more memory per run. The listed sizes are
// capped too, since a few bytes of a coded stream can stand for megabytes.
// KORVEX_FUZZ_LEVELS narrows the levels (e.g. "0"), so that parallel runs
// can each keep to one: level 0 runs a hundred times faster than level 5.
// A parallel archive's parts are decoded KORVEX_FUZZ_THREADS (2) at a time
// when extracting, one at a time otherwise.
//
// Checksums guard a parallel archive's index and parts, so a mutated byte
// there would only ever be found damaged. The mutator therefore mends them
// in half of its outputs (reseal below), which lets the fuzzer reach the
// index's records and the part decoders with bytes that pass every hash but
// the entries' own.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/content_hash.h"
#include "korvex/korvex.h"
#include "library/trailer.h"

#include "fuzz_require.h"

namespace fs = std::filesystem;
using korvex::Status;

// libFuzzer's own mutations, for the mutator below; absent from the replay
// build, which never mutates.
extern "C" __attribute__((weak)) size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

// Decoding the entries several times at level 5 under the sanitizers must
// stay within seconds (about 10 KB/s there); the seeds list up to 5 KB.
constexpr long long maxListedBytes = 1 << 14;

// Level 5's tables fit, level 6's do not: a part of a higher level is
// refused (Failed) before anything is decoded.
constexpr long long memoryLimit = 300LL << 20;

// A directory of its own for one input, removed with everything extraction
// made in it. The target lies three directories down, so that a name that
// climbs out of it lands where the check below sees it.
struct Scratch {
  std::string root;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "korvex-fuzz-XXXXXX").string();
    REQUIRE(mkdtemp(pattern.data()) != nullptr);
    root = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

const char* const targetBelow = "1/2/x";

bool isParallel(const uint8_t* data, size_t size) { return size >= 8 && std::memcmp(data, "korvexP", 7) == 0; }

bool isLevelRead(const uint8_t* data, size_t size) {
  static const char* const only = getenv("KORVEX_FUZZ_LEVELS");
  if (size < 8 || (std::memcmp(data, "korvex\0", 7) != 0 && !isParallel(data, size))) return true;
  const char digit = static_cast<char>(data[7]);
  if (only) return digit != '\0' && std::strchr(only, digit) != nullptr;
  // A digit that is no level is read as the reader reads it.
  return digit < '0' || digit > '8' || digit == '0' || digit == '1' || digit == '5';
}

int decodingThreads() {
  static const char* const threads = getenv("KORVEX_FUZZ_THREADS");
  return threads ? std::atoi(threads) : 2;
}

std::string readFile(const std::string& path) {
  std::string bytes;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    fclose(f);
  }
  return bytes;
}

// Every message is formatted and read, so that a name printed from the
// archive is checked as well.
korvex::Reply hear(void* context, const korvex::Event& event) {
  if (event.text) *static_cast<size_t*>(context) += std::strlen(event.text);
  return korvex::Reply::Continue;
}

korvex::Reply collect(void* context, const void* bytes, size_t count) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(bytes), count);
  return korvex::Reply::Continue;
}

// What a sink was given: each entry's bytes and verdict, in order.
struct Received {
  struct One {
    korvex::Entry entry;
    std::string bytes;
    bool ended = false;
    korvex::EntryVerdict verdict = korvex::EntryVerdict::Damaged;
  };
  std::vector<One> entries;
  bool open = false;

  static korvex::Reply begin(void* context, const korvex::Entry& entry) {
    Received& r = *static_cast<Received*>(context);
    REQUIRE(!r.open);
    r.entries.push_back(One{entry, {}, false, korvex::EntryVerdict::Damaged});
    r.open = true;
    return korvex::Reply::Continue;
  }
  static korvex::Reply write(void* context, const void* bytes, size_t count) {
    Received& r = *static_cast<Received*>(context);
    REQUIRE(r.open);
    r.entries.back().bytes.append(static_cast<const char*>(bytes), count);
    return korvex::Reply::Continue;
  }
  static korvex::Reply end(void* context, const korvex::Entry& entry, korvex::EntryVerdict verdict) {
    Received& r = *static_cast<Received*>(context);
    REQUIRE(r.open && entry.name == r.entries.back().entry.name);
    r.entries.back().ended = true;
    r.entries.back().verdict = verdict;
    r.open = false;
    return korvex::Reply::Continue;
  }
  korvex::Sink sink() {
    korvex::Sink s;
    s.begin = begin;
    s.write = write;
    s.end = end;
    s.context = this;
    return s;
  }
};

bool damaged(const korvex::Result& r) { return r.status == Status::Damaged; }

// Decoded without a fault: checked against the archive's checksums, or
// unchecked in an archive that has none.
bool clean(const korvex::Result& r) { return r.status == Status::Ok || r.status == Status::Unverified; }

bool extracted(const korvex::Result& r) {
  return clean(r) || r.status == Status::Incomplete || r.status == Status::Damaged;
}

// Everything under root is the archive or lies in the target, and
// everything in the target is a listed entry or a directory on the way to
// one: nothing written outside it, no temporary file left behind.
void requireOnlyListed(const std::string& root, const std::vector<korvex::Entry>& entries) {
  const fs::path below = targetBelow;
  std::set<std::string> allowed{"a.korvex", "1", "1/2", targetBelow};
  for (const korvex::Entry& entry : entries) {
    fs::path name = (below / entry.name).lexically_normal();
    // A name that leaves the target allows nothing.
    const fs::path inside = name.lexically_relative(below);
    if (name.is_absolute() || inside.empty() || *inside.begin() == "..") continue;
    for (; !name.empty() && name != below.parent_path(); name = name.parent_path()) {
      std::string text = name.string();
      if (text.size() > 1 && text.back() == '/') text.pop_back();
      allowed.insert(text);
    }
  }
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string found = it->path().lexically_relative(root).string();
    if (allowed.count(found) == 0) {
      fprintf(stderr, "%s: not a listed entry\n", found.c_str());
      REQUIRE(allowed.count(found) != 0);
    }
  }
  REQUIRE(!error);
}

// The big-endian number of bytes at at.
uint64_t bigEndian(const uint8_t* at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
  return value;
}

void putBigEndian(uint8_t* at, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) at[i] = static_cast<uint8_t>(value);
}

// The start of the records that end in the end record just before `end`
// (17 bytes: type 0, length 12, the records' length from their magic, hash),
// or 0 when there is no such record or magic.
size_t recordsStart(const uint8_t* data, size_t end, const char* magic) {
  if (end < 8 + 17 || data[end - 17] != 0 || bigEndian(data + end - 16, 4) != 12) return 0;
  const uint64_t length = bigEndian(data + end - 12, 4);
  if (length < 5 + 17 || length > end - 8) return 0;
  const size_t start = end - length;
  return std::memcmp(data + start, magic, 4) == 0 ? start : 0;
}

// Calls visit(type, payload, length) for each record in [start + 5, end - 17).
template <typename Visit>
void forRecords(uint8_t* data, size_t start, size_t end, Visit visit) {
  for (size_t at = start + 5; at + 5 <= end - 17;) {
    const uint64_t length = bigEndian(data + at + 1, 4);
    if (length > end - 17 - at - 5) return;
    visit(data[at], data + at + 5, static_cast<size_t>(length));
    at += 5 + length;
  }
}

// Makes the checksums of the index and the trailer (and the parts' and the
// list's they keep) agree with the bytes as they are now.
void reseal(uint8_t* data, size_t size) {
  const size_t trailer = recordsStart(data, size, "KVXT");
  if (trailer == 0) return;
  if (isParallel(data, size)) {
    const size_t index = recordsStart(data, trailer, "KVXI");
    uint64_t listHash = 0;
    bool haveList = false;
    if (index != 0) {
      forRecords(data, index, trailer, [&](uint8_t type, uint8_t* payload, size_t length) {
        if (type == 1 && length > 0 && payload[0] < 0x80) {
          // One byte of part count, then 25 bytes a part.
          for (size_t k = 0; k < payload[0] && 1 + 25 * (k + 1) <= length; ++k) {
            uint8_t* part = payload + 1 + 25 * k;
            const uint64_t offset = bigEndian(part, 8), bytes = bigEndian(part + 8, 8);
            if (offset <= index && bytes <= index - offset)
              putBigEndian(part + 17, korvex::hashBytes(data + offset, static_cast<size_t>(bytes)), 8);
          }
        } else if (type == 2 && length <= 1 << 20) {
          listHash = korvex::fileListHash(data[7] - '0', reinterpret_cast<const char*>(payload), static_cast<int>(length));
          haveList = true;
        }
      });
      putBigEndian(data + trailer - 8, korvex::hashBytes(data + index, trailer - 8 - index), 8);
    }
    if (haveList)
      forRecords(data, trailer, size, [&](uint8_t type, uint8_t* payload, size_t length) {
        if (type == 2 && length == 8) putBigEndian(payload, listHash, 8);
      });
  }
  putBigEndian(data + size - 8, korvex::hashBytes(data + trailer, size - 8 - trailer), 8);
}

// For each entry of a parallel archive's index, whether it is cut into
// pieces (record 3); empty when the index cannot be read that far.
std::vector<bool> cutEntries(const uint8_t* bytes, size_t size) {
  std::vector<uint8_t> data(bytes, bytes + size);
  std::vector<bool> cut;
  const size_t trailer = recordsStart(data.data(), size, "KVXT");
  const size_t index = trailer ? recordsStart(data.data(), trailer, "KVXI") : 0;
  if (index == 0) return cut;
  forRecords(data.data(), index, trailer, [&](uint8_t type, uint8_t* at, size_t length) {
    const uint8_t* end = at + length;
    auto number = [&](uint64_t& n) {
      n = 0;
      for (int shift = 0; at < end && shift < 64; shift += 7) {
        n |= static_cast<uint64_t>(*at & 0x7F) << shift;
        if (!(*at++ & 0x80)) return true;
      }
      return false;
    };
    uint64_t pieces = 0, ignored = 0;
    while (type == 3 && at < end && number(pieces) && pieces < size) {
      cut.push_back(pieces > 1);
      for (uint64_t k = 0; k < pieces && at < end; ++k) {
        number(ignored);
        if (pieces > 1) {
          number(ignored);
          at += std::min<size_t>(8, static_cast<size_t>(end - at));
        }
      }
    }
  });
  return cut;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, maxSize);
  if (seed & 1) reseal(data, size);
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!isLevelRead(data, size)) return 0;
  const Scratch box;
  const std::string archive = box.root + "/a.korvex";
  const std::string target = box.root + "/" + targetBelow;
  FILE* f = fopen(archive.c_str(), "wb");
  REQUIRE(f != nullptr);
  if (size) REQUIRE(fwrite(data, 1, size, f) == size);
  REQUIRE(fclose(f) == 0);
  const bool parallel = isParallel(data, size);

  size_t heard = 0;
  korvex::Options options;
  options.observer.callback = hear;
  options.observer.context = &heard;
  options.memoryLimit = memoryLimit;

  std::vector<korvex::Entry> entries;
  std::string stored;
  const korvex::Result listed = korvex::listArchive(archive, entries, &stored, options);
  REQUIRE(listed.status == Status::Ok || listed.status == Status::NotAnArchive || damaged(listed));
  if (listed.status != Status::Ok) {
    // Extraction reads the same header and list and must stop the same way.
    const korvex::Result written = korvex::extractArchive(archive, target, options);
    REQUIRE(written.status == listed.status);
    requireOnlyListed(box.root, {});
    return 0;
  }
  long long listedBytes = 0;
  std::vector<const korvex::Entry*> files;
  for (const korvex::Entry& entry : entries) {
    REQUIRE(entry.size >= 0);
    listedBytes += entry.size;
    if (entry.kind == korvex::EntryKind::File) files.push_back(&entry);
  }
  if (listedBytes > maxListedBytes) return 0;

  korvex::Options writing = options;
  writing.threads = decodingThreads();
  const korvex::Result written = korvex::extractArchive(archive, target, writing);
  // Parts of a level whose tables exceed the limit: refused by every call alike.
  if (parallel && written.status == Status::Failed) {
    std::vector<korvex::TestedEntry> tested;
    REQUIRE(korvex::testArchive(archive, tested, options).status == Status::Failed);
    requireOnlyListed(box.root, entries);
    return 0;
  }
  const korvex::Result compared = korvex::extractArchive(archive, target, options);
  REQUIRE(extracted(written) && extracted(compared));
  // Write and Compare decode the same stream: damage shows in both or in
  // neither, checksums are missing for both or for neither, and what was
  // written compares as identical.
  REQUIRE(damaged(written) == damaged(compared));
  REQUIRE(written.unverified == compared.unverified);
  if (clean(written)) REQUIRE(compared.status == written.status);
  requireOnlyListed(box.root, entries);

  // Test and a sink decode what extraction did, and find the same damage;
  // the sink reads the archive from memory.
  std::vector<korvex::TestedEntry> tested;
  const korvex::Result checked = korvex::testArchive(archive, tested, options);
  REQUIRE(clean(checked) || damaged(checked));
  REQUIRE(damaged(checked) == damaged(written));
  Received received;
  const korvex::Result handed =
      korvex::extractArchive(korvex::ArchiveInput::fromMemory(data, size), received.sink(), options);
  REQUIRE(extracted(handed));
  REQUIRE(damaged(handed) == damaged(written));
  REQUIRE(!received.open);
  for (const Received::One& got : received.entries) REQUIRE(got.ended);
  if (parallel) {
    // The files the sink was given, in list order: one verified there is
    // whole, tested sound, and what extraction wrote of it; one tested
    // sound was verified there. Damaged entries are named lost and nothing
    // is left of them.
    REQUIRE(tested.size() == files.size());
    std::vector<const Received::One*> given(files.size(), nullptr);
    size_t next = 0;
    for (const Received::One& got : received.entries) {
      if (got.entry.kind != korvex::EntryKind::File) continue;
      while (next < files.size() && files[next]->name != got.entry.name) ++next;
      REQUIRE(next < files.size());
      given[next++] = &got;
    }
    std::set<std::string> names;
    for (const korvex::Entry* file : files) names.insert(file->name);
    // Test checks a cut file by its pieces' checksums, which it decodes on
    // threads of their own; the file's whole checksum (the trailer's) only
    // extraction takes.
    const std::vector<bool> cut = cutEntries(data, size);
    for (size_t i = 0; i < files.size(); ++i) {
      const bool verified = given[i] && given[i]->verdict == korvex::EntryVerdict::Verified;
      const bool sound = tested[i].verdict == korvex::Verdict::Ok;
      REQUIRE(verified ? sound : !sound || (cut.size() == files.size() && cut[i]));
      if (!verified) continue;
      REQUIRE(static_cast<long long>(given[i]->bytes.size()) == files[i]->size);
      // A name stored twice is compared the second time, not written.
      if (names.size() == files.size() && clean(written))
        REQUIRE(readFile(target + "/" + files[i]->name) == given[i]->bytes);
    }
  }

  if (files.empty()) return 0;
  for (const korvex::Entry* file : {files.front(), files.back()}) {
    std::string bytes;
    korvex::Sink sink;
    sink.write = collect;
    sink.context = &bytes;
    const korvex::Result one = korvex::extractEntry(archive, file->name, sink, options);
    REQUIRE(extracted(one));
    // With checksums one entry stops at its own end: damage past it is not
    // seen there.
    if (damaged(one)) REQUIRE(damaged(written));
    if (clean(written)) {
      REQUIRE(one.status == written.status);
      REQUIRE(static_cast<long long>(bytes.size()) == file->size);
      REQUIRE(bytes == readFile(target + "/" + file->name));
    }
    // In a plain archive the last entry is decoded through the whole
    // stream, as the sink just was; in a parallel one it is in another part.
    if (files.size() == 1 || !parallel) break;
  }
  return 0;
}
