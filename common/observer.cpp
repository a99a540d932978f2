#include "common/observer.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace korvex {

namespace {

void emitFormatted(const Observer& observer, EventKind kind, const char* format, va_list args) {
  if (!observer.callback) return;
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    observer.emit(Event{kind, small, 0, 0});
    return;
  }
  std::string large(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(&large[0], large.size(), format, args);
  observer.emit(Event{kind, large.c_str(), 0, 0});
}

}  // namespace

void say(const Observer& observer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  emitFormatted(observer, EventKind::Message, format, args);
  va_end(args);
}

void sayProblem(const Observer& observer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  emitFormatted(observer, EventKind::Problem, format, args);
  va_end(args);
}

void sayProgress(const Observer& observer, long long position, long long total) {
  observer.emit(Event{EventKind::Progress, "", position, total});
}

}  // namespace korvex
