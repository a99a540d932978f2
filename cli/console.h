#pragma once
#include <chrono>
#include <string>

#include "korvex/korvex.h"

// Shows what a run reports on standard output (system errors on standard
// error). On a terminal the progress of the current entry is drawn in place,
// with the position among all entries, the rate and the time left, at most
// ten times a second; into a pipe or a file progress is left out, so a log
// holds the report lines and nothing else.
class Console {
 public:
  explicit Console(bool terminal);

  // An observer that hands every event to this console.
  korvex::Observer observer();

  void show(const korvex::Event& event);
  // Text of the program's own (no progress is left on the line).
  void print(const char* text);
  // A line on standard error.
  void error(const char* text);

 private:
  using Clock = std::chrono::steady_clock;

  void write(const char* text);
  void drawProgress(long long position, long long total);
  void clearProgress();
  std::string progressText(long long position, long long total, bool full) const;

  bool terminal_;
  int column_ = 0;      // of the cursor, on the current line
  int drawn_ = 0;       // characters of progress right of the cursor
  int labelLength_ = 0;  // of the label before the progress, 0 when none
  long long entryStart_ = 0;
  long long allBytes_ = -1;  // of all entries; -1 until an entry starts
  Clock::time_point firstEntry_;
  Clock::time_point lastDraw_;
  bool drawnOnce_ = false;
};
