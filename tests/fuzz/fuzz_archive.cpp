// Fuzz target: reading archives through the public library calls. Each input
// is an archive: it is listed, extracted into a fresh directory (Write),
// extracted again over what came out (Compare), and its first entry decoded
// into memory. That runs the header, the file list, the names and every
// block decoder in each mode, and whatever the archive carries after its
// coded stream. A clean Damaged or NotAnArchive is a good answer; a crash, a
// sanitizer report, a hang or two calls that disagree about the same bytes
// are findings.
//
// Only levels 0, 1 and 5 are read: the other levels run the same code with
// other table sizes and cost more memory per run. The listed sizes are
// capped too, since a few bytes of a coded stream can stand for megabytes.
// KORVEX_FUZZ_LEVELS narrows the levels (e.g. "0"), so that parallel runs
// can each keep to one: level 0 runs a hundred times faster than level 5.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "korvex/korvex.h"

#include "fuzz_require.h"

namespace fs = std::filesystem;
using korvex::Status;

namespace {

// Decoding the entries three times at level 5 under the sanitizers must stay
// within seconds (about 10 KB/s there); the seeds list up to 5 KB.
constexpr long long maxListedBytes = 1 << 14;

// A directory of its own for one input, removed with everything extraction
// made in it.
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

bool isLevelRead(const uint8_t* data, size_t size) {
  static const char* const only = getenv("KORVEX_FUZZ_LEVELS");
  if (size < 8 || std::memcmp(data, "korvex\0", 7) != 0) return true;
  const char digit = static_cast<char>(data[7]);
  if (only) return digit != '\0' && std::strchr(only, digit) != nullptr;
  // A digit that is no level is read as the reader reads it.
  return digit < '0' || digit > '8' || digit == '0' || digit == '1' || digit == '5';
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

bool damaged(const korvex::Result& r) { return r.status == Status::Damaged; }

// Decoded without a fault: checked against the archive's checksums, or
// unchecked in an archive that has none.
bool clean(const korvex::Result& r) { return r.status == Status::Ok || r.status == Status::Unverified; }

bool extracted(const korvex::Result& r) {
  return clean(r) || r.status == Status::Incomplete || r.status == Status::Damaged;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!isLevelRead(data, size)) return 0;
  const Scratch box;
  const std::string archive = box.root + "/a.korvex";
  const std::string target = box.root + "/x";
  FILE* f = fopen(archive.c_str(), "wb");
  REQUIRE(f != nullptr);
  if (size) REQUIRE(fwrite(data, 1, size, f) == size);
  REQUIRE(fclose(f) == 0);

  size_t heard = 0;
  korvex::Options options;
  options.observer.callback = hear;
  options.observer.context = &heard;

  std::vector<korvex::Entry> entries;
  std::string stored;
  const korvex::Result listed = korvex::listArchive(archive, entries, &stored, options);
  REQUIRE(listed.status == Status::Ok || listed.status == Status::NotAnArchive || damaged(listed));
  if (listed.status != Status::Ok) {
    // Extraction reads the same header and list and must stop the same way.
    const korvex::Result written = korvex::extractArchive(archive, target, options);
    REQUIRE(written.status == listed.status);
    return 0;
  }
  long long listedBytes = 0;
  for (const korvex::Entry& entry : entries) {
    REQUIRE(entry.size >= 0);
    listedBytes += entry.size;
  }
  if (listedBytes > maxListedBytes) return 0;

  const korvex::Result written = korvex::extractArchive(archive, target, options);
  const korvex::Result compared = korvex::extractArchive(archive, target, options);
  REQUIRE(extracted(written) && extracted(compared));
  // Write and Compare decode the same stream: damage shows in both or in
  // neither, checksums are missing for both or for neither, and what was
  // written compares as identical.
  REQUIRE(damaged(written) == damaged(compared));
  REQUIRE(written.unverified == compared.unverified);
  if (clean(written)) REQUIRE(compared.status == written.status);

  if (entries.empty()) return 0;
  std::string bytes;
  korvex::Sink sink;
  sink.write = collect;
  sink.context = &bytes;
  const korvex::Result one = korvex::extractEntry(archive, entries[0].name, sink, options);
  REQUIRE(extracted(one));
  // With checksums one entry stops at its own end: damage past it is not
  // seen there.
  if (damaged(one)) REQUIRE(damaged(written));
  if (clean(written)) {
    REQUIRE(one.status == written.status);
    REQUIRE(static_cast<long long>(bytes.size()) == entries[0].size);
    REQUIRE(bytes == readFile(target + "/" + entries[0].name));
  }
  return 0;
}
