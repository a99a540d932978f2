// The report's lines: each library event as the program prints it and on which stream, with no
// output of its own (the console and the tests render through it).
#pragma once
#include <string>

#include "korvex/korvex.h"

// The report's lines for the library's events: what the program prints,
// and on which stream. No output of its own, so that a test can render a
// run's events exactly as the program does.
enum class Stream {
  None,     // nothing to print
  Report,   // standard output: the report a script reads
  Data,     // standard output, also with -q: what was asked for (a listing)
  Note,     // standard error: a note, left out by -q
  Warning,  // standard error, also with -q
};

struct Line {
  Stream stream = Stream::None;
  std::string text;
};

class ReportLines {
 public:
  // The text event adds; progress events are the console's and give None.
  Line render(const korvex::Event& event);
  // Names of entries being created that start with prefix are shown with
  // shown in its place: standard input is read from a scratch copy.
  void showAs(const std::string& prefix, const std::string& shown) {
    prefix_ = prefix;
    shown_ = shown;
  }

 private:
  korvex::EntryAction action_ = korvex::EntryAction::Create;
  std::string name_;    // of the entry begun last, printable
  std::string target_;  // of a link, printable
  std::string prefix_, shown_;
};

// Where a note of kind goes.
Stream streamOf(korvex::NoteKind kind);
