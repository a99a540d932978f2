// The console: each line to its stream, -q, and on a terminal the progress drawn in place
// (percentage, bytes, rate and time left) at most ten times a second.
#include "cli/console.h"

#include <cerrno>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cli/pipes.h"

namespace {

using korvex::Event;
using korvex::EventKind;

// "1.3 MiB", "512 B": bytes as people read them.
std::string humanBytes(double bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

// "0:06", "1:02:03": seconds as a clock shows them.
std::string clockTime(double seconds) {
  long long s = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  return text;
}

int terminalWidth() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void repeat(char c, int n) {
  for (int i = 0; i < n; ++i) putc(c, stderr);
}

korvex::Reply printEvent(void* context, const Event& event) {
  static_cast<Console*>(context)->show(event);
  return korvex::Reply::Continue;
}

// Standard output and error lead to one terminal: the progress continues
// the report's line there.
bool sameTerminal() {
  struct stat out, err;
  return isatty(STDOUT_FILENO) == 1 && isatty(STDERR_FILENO) == 1 && fstat(STDOUT_FILENO, &out) == 0 &&
         fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

}  // namespace

Console::Console(bool quiet, bool reportToStandardError)
    : quiet_(quiet),
      reportToError_(reportToStandardError),
      progress_(!quiet && isatty(STDERR_FILENO) == 1),
      shared_(sameTerminal()) {}

korvex::Observer Console::observer() {
  korvex::Observer o;
  o.callback = printEvent;
  o.context = this;
  return o;
}

void Console::show(const Event& event) {
  switch (event.kind) {
    case EventKind::ProgressBegin:
      if (!progress_) break;
      print(Stream::Note, event.text);
      labelLength_ = static_cast<int>(std::strlen(event.text));
      break;
    case EventKind::Progress:
      if (progress_) drawProgress(event.position, event.total);
      break;
    case EventKind::ProgressEnd:
      if (!progress_) break;
      // The label goes too: what follows starts where it started.
      clearProgress();
      repeat('\b', labelLength_);
      repeat(' ', labelLength_);
      repeat('\b', labelLength_);
      outputFor(Stream::Note).column -= labelLength_;
      labelLength_ = 0;
      fflush(stderr);
      break;
    case EventKind::EntryBegin:
      if (allBytes_ < 0) firstEntry_ = Clock::now();
      entryStart_ = event.position;
      allBytes_ = event.total;
      print(lines_.render(event));
      break;
    default: print(lines_.render(event)); break;
  }
}

void Console::print(const Line& line) { print(line.stream, line.text); }

Console::Output& Console::outputFor(Stream stream) {
  return (stream == Stream::Report && !reportToError_) || stream == Stream::Data ? out_ : err_;
}

void Console::print(Stream stream, const std::string& text) {
  if (stream == Stream::None || text.empty()) return;
  if (quiet_ && stream != Stream::Warning && stream != Stream::Data) return;
  clearProgress();
  Output& output = outputFor(stream);
  if (last_ && last_ != &output) fflush(last_->file);
  last_ = &output;
  // A warning starts a line of its own, also after an entry's open line.
  if (stream == Stream::Warning && output.column != 0) write(output, "\n");
  write(output, text);
  // The other stream's column moves with it on a shared terminal.
  if (shared_) (&output == &out_ ? err_ : out_).column = output.column;
}

void Console::error(const std::string& text) { print(Stream::Warning, text + "\n"); }

void Console::write(Output& output, const std::string& text) {
  // A reader that went away (EPIPE) is told at the end; the run goes on, so
  // that it leaves no temporary file behind.
  if (output.file == stdout && ferror(stdout)) return;
  if (fputs(text.c_str(), output.file) == EOF && output.file == stdout) rememberOutputError(errno);
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u == '\n' || u == '\r')
      output.column = 0;
    else if (u == '\b')
      output.column = output.column > 0 ? output.column - 1 : 0;
    else if (u == '\t')
      output.column = (output.column / 8 + 1) * 8;
    else if ((u & 0xC0) != 0x80)  // not a UTF-8 continuation byte
      ++output.column;
  }
}

std::string Console::progressText(long long position, long long total, bool full) const {
  char text[160];
  snprintf(text, sizeof text, "%6.2f%%", 100.0 * static_cast<double>(position) / static_cast<double>(total + 1));
  std::string line = text;
  if (!full || allBytes_ <= 0) return line;
  long long done = entryStart_ + position;
  if (done > allBytes_) done = allBytes_;
  if (done < 0) done = 0;
  line += "  " + humanBytes(static_cast<double>(done)) + " / " + humanBytes(static_cast<double>(allBytes_));
  double seconds = std::chrono::duration<double>(Clock::now() - firstEntry_).count();
  // Too early a rate says little: it waits for a second of work.
  if (seconds >= 1 && done > 0) {
    double rate = static_cast<double>(done) / seconds;
    line += "  " + humanBytes(rate) + "/s  " + clockTime(static_cast<double>(allBytes_ - done) / rate);
  }
  return line;
}

void Console::drawProgress(long long position, long long total) {
  Clock::time_point now = Clock::now();
  if (drawnOnce_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  drawnOnce_ = true;
  lastDraw_ = now;
  // Backspaces cannot climb back onto a wrapped line: what does not fit
  // the rest of the line is left out.
  if (last_ && last_ != &err_) fflush(last_->file);
  last_ = &err_;
  int room = terminalWidth() - err_.column - 1;
  std::string text = progressText(position, total, true);
  if (static_cast<int>(text.size()) > room) text = progressText(position, total, false);
  if (static_cast<int>(text.size()) > room) text.clear();
  int length = static_cast<int>(text.size());
  int pad = drawn_ > length ? drawn_ - length : 0;
  fputs(text.c_str(), stderr);
  repeat(' ', pad);
  repeat('\b', length + pad);
  drawn_ = length;
  fflush(stderr);
}

void Console::clearProgress() {
  if (drawn_ == 0) return;
  repeat(' ', drawn_);
  repeat('\b', drawn_);
  drawn_ = 0;
}
