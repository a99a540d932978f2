// Standard input and output as archives and inputs: the scratch directory of spooled copies,
// and writes to standard output that report a closed pipe.
#pragma once
#include <cstddef>
#include <string>

// Standard input and output as archives and inputs: what comes from a pipe
// is spooled to a temporary file (an archive is read with seeks, and the
// file list holds sizes first), and an archive for standard output is
// written to one and copied out only when it is complete. The temporary
// files live in one scratch directory, removed however the run ends: at
// exit, and by the program's signal handler (removeScratchFiles).
class Scratch {
 public:
  Scratch() = default;
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // The path of name inside the scratch directory, which is made on first
  // use; empty (error set) when it cannot be.
  std::string path(const std::string& name, std::string& error);

  // Removes the directory and all in it.
  void remove();

 private:
  std::string directory_;
};

// Removes the scratch files and directory now; safe in a signal handler.
void removeScratchFiles() noexcept;

// Copies standard input into a new file at path ('/'-separated parts
// below the scratch directory are made); false with error set.
bool spoolStandardInput(const std::string& path, std::string& error);

// Copies the file at path to standard output; false with error set (a
// closed pipe is "standard output: Broken pipe").
bool copyToStandardOutput(const std::string& path, std::string& error);

// Writes bytes to standard output; on a closed pipe or another failure the
// run ends at once with status 1 and the reason (through report when set,
// which takes the line without its "korvex: " and line break), the scratch
// files removed.
void writeStandardOutput(const void* bytes, size_t count);
void onOutputFailure(void (*report)(void* context, const std::string& reason), void* context);

// Standard output's first write error, kept for the end of the run.
void rememberOutputError(int error);
// Flushes standard output; false with error set ("standard output: Broken
// pipe") when anything written to it was lost.
bool standardOutputWritten(std::string& error);
