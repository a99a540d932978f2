// Console: where the program shows what a run reports (report lines, notes, warnings, errors
// and the progress), on standard output and standard error.
#pragma once
#include <chrono>
#include <cstdio>
#include <string>

#include "cli/report.h"
#include "korvex/korvex.h"

// Shows what a run reports: the report lines on standard output, notes,
// warnings, errors and the progress on standard error. When standard error
// is a terminal the progress of the current entry is drawn in place, with
// the position among all entries, the rate and the time left, at most ten
// times a second; otherwise progress is left out. With quiet only warnings
// and errors are shown. When standard output carries data (an archive or
// extracted contents), the report goes to standard error too.
class Console {
 public:
  Console(bool quiet, bool reportToStandardError = false);

  // An observer that hands every event to this console.
  korvex::Observer observer();

  void show(const korvex::Event& event);
  // A line (or part of one) on a stream; progress is taken off the line first.
  void print(Stream stream, const std::string& text);
  // A report line of the program's own.
  void print(const char* text) { print(Stream::Report, text); }
  void print(const Line& line);
  // An error on standard error, a line break added.
  void error(const std::string& text);
  ReportLines& lines() { return lines_; }

 private:
  using Clock = std::chrono::steady_clock;

  struct Output {
    FILE* file;
    int column = 0;  // of the cursor, on the current line
  };
  Output& outputFor(Stream stream);
  void write(Output& output, const std::string& text);
  void drawProgress(long long position, long long total);
  void clearProgress();
  std::string progressText(long long position, long long total, bool full) const;

  bool quiet_;
  bool reportToError_;
  bool progress_;  // standard error is a terminal
  bool shared_;    // standard output and error are the same terminal: one line
  ReportLines lines_;
  Output out_{stdout};
  Output err_{stderr};
  Output* last_ = nullptr;  // written last, flushed before the other is
  int drawn_ = 0;           // characters of progress right of the cursor
  int labelLength_ = 0;     // of the label before the progress, 0 when none
  long long entryStart_ = 0;
  long long allBytes_ = -1;  // of all entries; -1 until an entry starts
  Clock::time_point firstEntry_;
  Clock::time_point lastDraw_;
  bool drawnOnce_ = false;
};
