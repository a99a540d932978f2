// Structured events and results the library reports to its caller instead of printing.
#include "common/observer.h"

#include "common/errors.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace korvex {

// Turns what a run has to report into Event values and hands them to the observer. The say, note,
// entry and progress functions all send through notify, where a reply other than Continue throws
// RunCancelled, so a call to one of them may unwind its caller. say and note first format their
// text in emitFormatted. shown and printableName stand apart: they send nothing and return a name
// with its control bytes escaped.
void notify(const Observer& observer, const Event& event) {
  if (observer.emit(event) != Reply::Continue) throw RunCancelled{};
}

namespace {

void emitFormatted(const Observer& observer, EventKind kind, const char* format, va_list args,
                   NoteKind note = NoteKind::Info) {
  if (!observer.callback) return;
  char small[512];
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it gets a copy and args stays fresh for a
  // second pass.
  va_copy(copy, args);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  // n leaves out the terminating null: 511 characters fit in small, 512 need the larger buffer.
  if (static_cast<size_t>(n) < sizeof small) {
    // The event only points at small, so its text lasts no longer than this call.
    Event event{kind, small, 0, 0};
    event.note = note;
    notify(observer, event);
    return;
  }
  std::string large(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(&large[0], large.size(), format, args);
  Event event{kind, large.c_str(), 0, 0};
  event.note = note;
  notify(observer, event);
}

}  // namespace

void say(const Observer& observer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  emitFormatted(observer, EventKind::Message, format, args);
  va_end(args);
}

void note(const Observer& observer, NoteKind kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  emitFormatted(observer, EventKind::Note, format, args, kind);
  va_end(args);
}

void entryBegins(const Observer& observer, EntryAction action, const std::string& name, long long size,
                 long long before, long long total, const char* extra) {
  Event event{EventKind::EntryBegin, name.c_str(), before, total};
  event.action = action;
  event.size = size;
  event.extra = extra;
  notify(observer, event);
}

void entryEnds(const Observer& observer, EntryOutcome outcome, long long position, const char* detail) {
  Event event{EventKind::EntryEnd, "", position, 0};
  event.outcome = outcome;
  event.detail = detail;
  notify(observer, event);
}

void sayProgress(const Observer& observer, long long position, long long total) {
  notify(observer, Event{EventKind::Progress, "", position, total});
}

namespace {

// Length of the UTF-8 sequence that starts at s (0 when it is not one, or
// is a C1 control).
size_t utf8Length(const unsigned char* s, size_t left) {
  unsigned c = s[0];
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of the name is refused, which also keeps the reads of s[1] below
  // inside the string.
  if (n == 0 || n > left) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((s[i] & 0xC0) != 0x80) return 0;
  if (c == 0xC2 && s[1] < 0xA0) return 0;   // U+0080..U+009F
  if (c == 0xE0 && s[1] < 0xA0) return 0;   // overlong
  if (c == 0xED && s[1] >= 0xA0) return 0;  // surrogates
  if (c == 0xF0 && s[1] < 0x90) return 0;   // overlong
  if (c == 0xF4 && s[1] >= 0x90) return 0;  // past U+10FFFF
  return n;
}

}  // namespace

std::string shown(const char* name) {
  std::string out;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(name);
  size_t left = std::strlen(name);
  while (left > 0) {
    // A control byte or 0x7F gets length 0 and is escaped, so a newline comes out as the four
    // characters \x0a.
    size_t n = s[0] >= 0x20 && s[0] < 0x7F ? 1 : s[0] >= 0x80 ? utf8Length(s, left) : 0;
    if (n == 0) {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", s[0]);
      out += escaped;
      // Only the refused byte is skipped and decoding resumes at the next one: the bytes C3 41
      // give \xc3 followed by A.
      n = 1;
    } else {
      out.append(reinterpret_cast<const char*>(s), n);
    }
    s += n;
    left -= n;
  }
  return out;
}

std::string printableName(const std::string& name) { return shown(name.c_str()); }

}  // namespace korvex
