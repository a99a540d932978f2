// Writes the parallel-archive seeds of fuzz_archive (parallel-*.korvex) into
// the directory named: archives of a few small files in 2 to 4 parts, which
// the library would only make of megabytes, since it plans no part under
// 1 MiB. Here parts are planned down to a few hundred bytes, so that a seed
// holds a file cut into pieces, an empty file, a directory and a link and
// still stays a few KB. Modes and times are fixed: the same seeds every time.
//   make_parallel_seeds OUT-DIR REGRESSION-INPUTS-DIR
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "library/dyn_string.h"
#include "library/enumerate.h"
#include "library/parallel.h"
#include "library/parallel_plan.h"
#include "library/trailer.h"
#include "segment/session.h"

namespace fs = std::filesystem;
using namespace korvex;

namespace {

std::string inputs;

std::string slice(const std::string& name, size_t offset, size_t count) {
  std::ifstream in(inputs + "/" + name, std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (offset >= all.size()) {
    fprintf(stderr, "%s/%s: too short\n", inputs.c_str(), name.c_str());
    exit(1);
  }
  return all.substr(offset, count);
}

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A 16-bit mono WAV of the tone's first samples: a block of its own between
// texts, where the plan may cut.
std::string wav(size_t dataBytes) {
  auto le = [](uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
  };
  const uint32_t size = static_cast<uint32_t>(dataBytes);
  return "RIFF" + le(36 + size, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(22050, 4) + le(44100, 4) +
         le(2, 2) + le(16, 2) + "data" + le(size, 4) + slice("audio/tone.wav", 44, dataBytes);
}

// The archive of what is under dir, in parts parts of at least minimumPart
// bytes; says how the plan went.
void write(const fs::path& dir, const std::string& archive, int level, int parts, long long minimumPart) {
  // Fixed modes and times, which the trailer keeps.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_symlink()) chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
  }
  const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  utimensat(AT_FDCWD, dir.c_str(), times, 0);

  Session session;
  DynString fileList("", &session.state.memory), pathList("", &session.state.memory);
  DynString path;
  const int prefix = normaliseInput(dir.c_str(), path);
  Metadata metadata;
  scanPath(session, fileList, pathList, path.c_str(), prefix, FileIdentity(), false, &metadata);
  const Plan plan = planArchive(fileList, pathList, level, parts, minimumPart);
  if (plan.parts.size() != static_cast<size_t>(parts)) {
    fprintf(stderr, "%s: planned %zu parts, not %d\n", archive.c_str(), plan.parts.size(), parts);
    exit(1);
  }
  int cut = 0;
  for (int n : plan.pieceCounts) cut += n > 1;
  FILE* out = fopen(archive.c_str(), "wb+");
  if (!out) {
    perror(archive.c_str());
    exit(1);
  }
  writeParallelArchive(session, out, archive.c_str(), level, plan, fileList, pathSources(pathList), &metadata, 1);
  const long size = ftell(out);
  fclose(out);
  printf("%s: %ld bytes, %d parts, %d file(s) cut\n", archive.c_str(), size, parts, cut);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s OUT-DIR REGRESSION-INPUTS-DIR\n", argv[0]);
    return 1;
  }
  const std::string out = argv[1];
  inputs = argv[2];
  char pattern[] = "/tmp/korvex-seeds-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path work = pattern;

  // A tree: a file cut at the boundaries of its text, audio and text
  // blocks, a text beside it, an empty file, an empty directory and a link.
  const fs::path tree = work / "tree" / "tree";
  put(tree / "mixed.bin", slice("text/text.txt", 0, 500) + wav(600) + slice("text/text.txt", 2000, 500));
  put(tree / "a.txt", slice("several/a.txt", 0, 400));
  put(tree / "sub" / "empty", "");
  fs::create_directories(tree / "none");
  fs::create_symlink("a.txt", tree / "link");
  for (int level : {0, 1}) write(tree, out + "/parallel-cut-" + std::to_string(level) + ".korvex", level, 3, 500);

  // Two parts of whole files, and four of different kinds of block.
  const fs::path two = work / "two" / "two";
  put(two / "b.bin", slice("several/b.bin", 0, 300));
  put(two / "c.txt", slice("several/c.txt", 0, 300));
  put(two / "empty", "");
  write(two, out + "/parallel-two-0.korvex", 0, 2, 250);
  const fs::path four = work / "four" / "four";
  put(four / "1.txt", slice("text/text.txt", 0, 300));
  put(four / "2.bin", slice("code/code.bin", 4096, 300));
  put(four / "3.wav", wav(300));
  put(four / "4.pgm", "P5\n16 16\n255\n" + slice("grey/cameraman.pgm", 4000, 256));
  write(four, out + "/parallel-four-1.korvex", 1, 4, 250);

  fs::remove_all(work);
  return 0;
}
