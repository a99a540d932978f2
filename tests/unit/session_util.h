// Sessions for the pipeline and library tests. Their observer prints every
// event as the program does, so a test can capture the console text.
#pragma once
#include <cstdio>
#include <memory>

#include "cli/report.h"
#include "segment/session.h"

using namespace korvex;

// Report lines and notes on standard output, system errors on standard
// error, progress as the percentages the console draws.
inline Reply printEventLikeTheProgram(void*, const Event& event) {
  static ReportLines lines;
  switch (event.kind) {
    case EventKind::ProgressBegin: fputs(event.text, stdout); break;
    case EventKind::Progress:
      printf("%6.2f%%\b\b\b\b\b\b\b",
             100.0 * static_cast<double>(event.position) / static_cast<double>(event.total + 1));
      break;
    case EventKind::ProgressEnd: fputs("\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b", stdout); break;
    default: {
      Line line = lines.render(event);
      fputs(line.text.c_str(), event.kind == EventKind::SystemError ? stderr : stdout);
      break;
    }
  }
  return Reply::Continue;
}

inline Observer printingObserver() {
  Observer observer;
  observer.callback = printEventLikeTheProgram;
  return observer;
}

// A session whose coder works on archive at level.
inline std::unique_ptr<Session> sessionOn(int level, CoderMode mode, FILE* archive) {
  auto session = std::make_unique<Session>(printingObserver());
  session->startCoding(level, mode, archive);
  return session;
}
