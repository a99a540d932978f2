// The archive header and the file list (the stream's first block): writing, reading and
// checking them, and splitting a list into its entries.
#pragma once
#include <cstdio>
#include <vector>

#include "library/dyn_string.h"

namespace korvex {

class ArithmeticCoder;
struct Session;

// The 8-byte header: "korvex", NUL, the level as one ASCII digit.
void writeHeader(FILE* archive, int level);
// False when the file is not an archive; level is set from the header, -1
// when its digit is not a level (the archive is damaged).
[[nodiscard]] bool readHeader(FILE* archive, int& level);

// Codes the FileList as the stream's first segment and reports its size.
void encodeFileList(Session& session, DynString& list);
// Decodes the FileList segment into list. False when its type is not Default
// (the header is corrupted); raises ArchiveDamage when the list cannot be
// one the archiver wrote. archiveBytesLeft bounds the list at level 0,
// where it is stored raw.
bool decodeFileList(Session& session, DynString& list, long archiveBytesLeft);

// True when text (length bytes including the final NUL) is a well-formed
// FileList: lines of decimal size, TAB, name, LF, and one NUL at the end.
[[nodiscard]] bool isValidFileList(const char* text, int length);

// The same check a byte at a time, for a list being decoded.
class FileListCheck {
 public:
  // False as soon as no well-formed list starts with the bytes seen so far
  // and c; last says that c is the list's final byte.
  bool accept(char c, bool last);

 private:
  enum class Part { LineStart, Size, Name };
  Part part_ = Part::LineStart;
  long long size_ = 0;
};

struct FileEntry {
  int size;
  const char* name;
};

// Splits the list in place (TAB and LF become NUL). When paths is given
// (creating), entry i takes its name from line i of paths instead.
std::vector<FileEntry> parseFileList(DynString& list, DynString* paths);

}  // namespace korvex
