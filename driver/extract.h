#pragma once
#include <cstdint>

#include "driver/dyn_string.h"

namespace korvex {

struct Session;
struct Sink;

// The directory entries are extracted into: the directory argument when
// there is one, else the archive's own directory; it ends with '/' unless it
// is empty or a bare drive ("C:").
void targetDirectory(const char* archiveName, const char* directory, DynString& target);

// Names that would escape the target directory: absolute, with a drive, or
// with a ".." component.
bool isUnsafeStoredName(const char* name);

// How one entry ended.
// Damaged: the content did not match the archive's checksum.
enum class EntryOutcome { Extracted, Identical, Differ, Skipped, Damaged };

// Extracts or compares one entry stored as name, decoding it in full in any
// case, into a temporary file that is put in place when whole. The stored
// name's directories are created from target down, and no symbolic link
// met on the way or at the name is followed: the entry is skipped with the
// reason. expected is the entry's hash from the trailer (null when the archive
// has none): a new file is put in place only when its content matches it,
// and a mismatch is reported and counted in session.checksumMismatches.
EntryOutcome extractEntry(Session& session, const char* target, const char* name, int size, const uint64_t* expected);

// Decodes one entry into sink (null: nowhere) and returns the hash of its
// content.
uint64_t decodeEntryInto(Session& session, int size, const Sink* sink);

}  // namespace korvex
