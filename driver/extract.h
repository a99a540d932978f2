#pragma once
#include "driver/dyn_string.h"

namespace korvex {

struct Session;

// The directory entries are extracted into: the directory argument when
// there is one, else the archive's own directory; it ends with '/' unless it
// is empty or a bare drive ("C:").
void targetDirectory(const char* archiveName, const char* directory, DynString& target);

// Names that would escape the target directory: absolute, with a drive, or
// with a ".." component.
bool isUnsafeStoredName(const char* name);

// How one entry ended.
enum class EntryOutcome { Extracted, Identical, Differ, Skipped };

// Extracts or compares one entry stored as name, decoding it in full in any
// case.
EntryOutcome extractEntry(Session& session, const char* target, const char* name, int size);

// Reconstructs path from the stream, or compares it when it already exists.
EntryOutcome extractFile(Session& session, const char* path, int size);

}  // namespace korvex
