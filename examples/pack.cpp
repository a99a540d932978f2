// pack: archives files with korvex, extracts an archive, or prints one
// entry of it to standard output; an example of the library's public API.
//
//   pack c LEVEL ARCHIVE FILE...   create ARCHIVE (as named) at LEVEL
//   pack x ARCHIVE DIRECTORY       extract into DIRECTORY
//   pack p ARCHIVE NAME            print the entry stored as NAME
#include <korvex/korvex.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Shows the progress of a run on standard error.
korvex::Reply showProgress(void*, const korvex::Event& event) {
  if (event.kind == korvex::EventKind::Progress && event.total > 0)
    std::fprintf(stderr, "\r%5.1f%%", 100.0 * static_cast<double>(event.position) / static_cast<double>(event.total));
  else if (event.kind == korvex::EventKind::Note)
    std::fputs(event.text, stderr);
  return korvex::Reply::Continue;
}

// A failed write (a full disk, a closed pipe) ends the run with IoError.
korvex::Reply toStdout(void*, const void* bytes, size_t count) {
  return std::fwrite(bytes, 1, count, stdout) == count ? korvex::Reply::Continue : korvex::Reply::Failed;
}

int report(const korvex::Result& result) {
  std::fputc('\n', stderr);
  if (result.ok()) return 0;
  std::fprintf(stderr, "pack: failed (%d)%s%s\n", static_cast<int>(result.status), result.reason.empty() ? "" : ": ",
               result.reason.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  korvex::Options options;
  options.observer.callback = showProgress;
  if (command == "c" && argc >= 5) {
    options.level = std::atoi(argv[2]);
    std::vector<std::string> files(argv + 4, argv + argc);
    return report(korvex::createArchive(argv[3], files, options));
  }
  if (command == "x" && argc == 4) return report(korvex::extractArchive(argv[2], argv[3], options));
  if (command == "p" && argc == 4) {
    korvex::Sink sink;
    sink.write = toStdout;
    return report(korvex::extractEntry(argv[2], argv[3], sink, options));
  }
  std::fprintf(stderr, "%s\nusage: pack c LEVEL ARCHIVE FILE... | pack x ARCHIVE DIRECTORY | pack p ARCHIVE NAME\n",
               korvex::version());
  return 2;
}
