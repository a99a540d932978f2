// Parallel archives from the library's side: how many parts run at once, the plan, writing one,
// and the list, test and extract calls on one (parallel.cpp).
#pragma once
#include <string>
#include <vector>

#include "korvex/korvex.h"
#include "library/dyn_string.h"
#include "library/parallel_plan.h"
#include "library/streams.h"
#include "library/trailer.h"

namespace korvex {

struct Session;

// Parallel archives: parts coded and decoded by sessions of their own on
// threads of their own. The calling session runs the whole operation: it
// hears every part's events, in part order once that part is done, and its
// result counts every part's problems.

// How many parts run at once: threads, capped so that their tables fit
// memoryLimit (a note says so when that lowers it). 0, with result set to
// the error, when even one part does not fit.
int partsAtOnce(Session& session, int threads, int parts, int level, long long memoryLimit, Result& result);

// The plan for the listed files (fileList and pathList as scanPath makes
// them) at level in parts; empty when a single-stream archive is written.
Plan planArchive(const DynString& fileList, const DynString& pathList, int level, int parts,
                 long long minimumPart = minimumPartBytes);

// Where the parts read an entry's bytes: the file at name, else the size
// bytes at data, else the open file fd (a reader's bytes, spooled), which
// the parts share through pread. name names the entry in messages.
struct PartSource {
  std::string name;
  const char* data = nullptr;
  int fd = -1;
};

// The files of a path list (one path a line, as scanPath makes it).
std::vector<PartSource> pathSources(const DynString& pathList);

// Writes the parallel archive of plan to archive, from its first byte, in
// order: a pipe or a caller's callback takes it. sources gives each listed
// entry's bytes; metadata, when given, is recorded. answers, when given,
// are those of the callback the archive is written through.
void writeParallelArchive(Session& session, FILE* archive, const char* name, int level, const Plan& plan,
                          const DynString& fileList, const std::vector<PartSource>& sources, const Metadata* metadata,
                          int atOnce, const CallbackState* answers = nullptr);

// An entry as callers see it (archive.cpp): attributes when a is given.
Entry entryOf(const char* name, long long size, EntryKind kind, const Attributes* a);

// The calls of the library for an archive that isParallelInput says is
// one, from a file, memory or a seekable reader; they end as the plain
// archive's do. A read of the reader that fails sets *readError.
void listParallel(Session& session, const ArchiveInput& input, int* readError, std::vector<Entry>& entries,
                  std::string* fileListText, const Options& options, Result& result);
void extractParallel(Session& session, const ArchiveInput& input, int* readError, const std::string& directory,
                     const Options& options, Result& result);
void testParallel(Session& session, const ArchiveInput& input, int* readError, std::vector<TestedEntry>& tested,
                  const Options& options, Result& result);
// Every entry taken, in order, to sink: the parts decoded one after another.
void extractToSinkParallel(Session& session, const ArchiveInput& input, int* readError, const Sink& sink,
                           const Options& options, Result& result);
void extractEntryParallel(Session& session, const ArchiveInput& input, int* readError, const std::string& wanted,
                          const Sink& sink, const Options& options, Result& result);

}  // namespace korvex
