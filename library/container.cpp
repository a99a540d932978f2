// The single-stream archive's start: the 8-byte header, and the file list coded as the first
// block and checked a byte at a time as it decodes, so that a damaged list stops early.
#include "library/container.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/errors.h"
#include "common/stream_format.h"
#include "models/arithmetic_coder.h"
#include "segment/session.h"

namespace korvex {

void writeHeader(FILE* archive, int level) {
  const auto header = format::header(level);
  fwrite(header.data(), 1, header.size(), archive);
}

bool readHeader(FILE* archive, int& level) {
  unsigned char header[format::kHeaderSize] = {};
  for (int i = 0; i < format::kHeaderSize; ++i) {
    int c = getc(archive);
    if (c == EOF) break;
    header[i] = static_cast<unsigned char>(c);
  }
  const format::HeaderLevel read = format::readHeader(header);
  if (!read.magic) return false;
  level = read.level.value_or(-1);
  return true;
}

void encodeFileList(Session& session, DynString& list) {
  ArithmeticCoder& coder = *session.coder;
  int length = list.size();
  say(session.observer, "\nFile list (%ld bytes)\n", static_cast<long>(length));
  long start = ftell(coder.archive());
  // The list is coded as one Default block.
  coder.encodeByte(format::typeByte(BlockType::Default));
  encodeWord(coder, static_cast<uint32_t>(length));
  for (int i = 0; i < length; ++i) coder.encodeByte(static_cast<unsigned char>(list[i]));
  // A failed write is the driver's to report.
  if (fflush(coder.archive()) != 0 || ferror(coder.archive())) return;
  say(session.observer, "Compressed from %ld to %ld bytes.\n", static_cast<long>(length),
      ftell(coder.archive()) - start);
}

bool decodeFileList(Session& session, DynString& list, long archiveBytesLeft) {
  ArithmeticCoder& coder = *session.coder;
  if (format::blockTypeFromByte(coder.decodeByte()) != BlockType::Default) return false;
  const uint32_t length = decodeWord(coder);
  // At least the NUL; at level 0 the list is stored raw and must fit.
  if (coder.exhausted() || length < 1 || length > INT_MAX ||
      (session.state.level == 0 &&
       static_cast<long>(length) > archiveBytesLeft - (format::kTypeSize + format::kWordSize)))
    archiveDamaged();
  int n = static_cast<int>(length);
  // The list grows as it is decoded and is checked a byte at a time: a
  // damaged length reserves nothing, and decoding stops at the first byte no
  // list can hold or at the end of the archive, not after megabytes of
  // modelled garbage.
  list.resize(0);
  FileListCheck check;
  for (int i = 0; i < n; ++i) {
    int c = coder.decodeByte();
    if (c < 0 || coder.exhausted() || !check.accept(static_cast<char>(c), i == n - 1)) archiveDamaged();
    list.pushBack(static_cast<char>(c));
  }
  return true;
}

bool FileListCheck::accept(char c, bool last) {
  if (last) return c == '\0' && part_ == Part::LineStart;
  switch (part_) {
    case Part::LineStart:
    case Part::Size:
      if (c >= '0' && c <= '9') {
        size_ = (part_ == Part::LineStart ? 0 : size_) * 10 + (c - '0');
        part_ = Part::Size;
        return size_ <= INT_MAX;
      }
      if (c != '\t' || part_ != Part::Size) return false;
      part_ = Part::Name;
      return true;
    case Part::Name:
      if (c == '\n') part_ = Part::LineStart;
      return c != '\0';
  }
  return false;
}

bool isValidFileList(const char* text, int length) {
  if (length < 1) return false;
  FileListCheck check;
  for (int i = 0; i < length; ++i)
    if (!check.accept(text[i], i == length - 1)) return false;
  return true;
}

std::vector<FileEntry> parseFileList(DynString& list, DynString* paths) {
  std::vector<FileEntry> entries;
  char* line = list.data();
  char* path = paths ? paths->data() : nullptr;
  while (line && *line) {
    char* tab = std::strchr(line, '\t');
    char* end = tab ? std::strchr(tab + 1, '\n') : nullptr;
    if (!end) break;  // the list was checked before; nothing to read beyond
    *tab = '\0';
    *end = '\0';
    FileEntry entry{static_cast<int>(std::atol(line)), tab + 1};
    if (path) {
      char* pathEnd = std::strchr(path, '\n');
      if (pathEnd) *pathEnd = '\0';
      entry.name = path;
      path = pathEnd ? pathEnd + 1 : path + std::strlen(path);
    }
    entries.push_back(entry);
    line = end + 1;
  }
  return entries;
}

}  // namespace korvex
