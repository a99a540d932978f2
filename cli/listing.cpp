// The listing of -l: "size TAB name" per file, or with -v a table like tar -tv's of mode, size,
// local time and name, with a line of totals.
#include "cli/listing.h"

#include <ctime>
#include <string>

namespace {

using korvex::Entry;
using korvex::EntryKind;

// "drwxr-xr-x": the kind, then the permission bits with set-id and sticky
// shown as ls shows them; "?" where the archive records no mode.
std::string modeText(const Entry& e) {
  std::string text(10, '-');
  text[0] = e.kind == EntryKind::Directory ? 'd' : e.kind == EntryKind::Link ? 'l' : '-';
  if (!e.hasAttributes) return text.substr(0, 1) + "?????????";
  const char* letters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i)
    if (e.mode & (0400u >> i)) text[1 + i] = letters[i];
  auto special = [&](int at, unsigned bit, char on, char off) {
    if (e.mode & bit) text[at] = text[at] == '-' ? off : on;
  };
  special(3, 04000, 's', 'S');
  special(6, 02000, 's', 'S');
  special(9, 01000, 't', 'T');
  return text;
}

// ISO 8601 in local time, to the second; "-" when not recorded.
std::string timeText(const Entry& e) {
  if (!e.hasAttributes) return "-";
  time_t t = static_cast<time_t>(e.seconds);
  struct tm local;
  if (!localtime_r(&t, &local)) return "-";
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string plural(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string listingHeading(const std::string& archive) {
  return "File list of " + korvex::printableName(archive) + " archive:\n";
}

std::string listingText(const std::vector<Entry>& entries, bool verbose) {
  std::string text;
  if (!verbose) {
    for (const Entry& e : entries)
      if (e.kind == EntryKind::File) text += std::to_string(e.size) + "\t" + korvex::printableName(e.name) + "\n";
    return text;
  }
  size_t sizeWidth = 1, timeWidth = 1;
  for (const Entry& e : entries) {
    sizeWidth = std::max(sizeWidth, std::to_string(e.size).size());
    timeWidth = std::max(timeWidth, timeText(e).size());
  }
  long long files = 0, directories = 0, links = 0, bytes = 0;
  for (const Entry& e : entries) {
    std::string size = std::to_string(e.size), time = timeText(e);
    std::string name = korvex::printableName(e.name);
    switch (e.kind) {
      case EntryKind::File:
        ++files;
        bytes += e.size;
        break;
      case EntryKind::Directory:
        ++directories;
        name += "/";
        break;
      case EntryKind::Link:
        ++links;
        name += " -> " + korvex::printableName(e.target);
        break;
    }
    text += modeText(e) + " " + std::string(sizeWidth - size.size(), ' ') + size + " " + time +
            std::string(timeWidth - time.size(), ' ') + " " + name + "\n";
  }
  text += plural(files, "file", "files") + ", " + plural(directories, "directory", "directories") + ", " +
          plural(links, "link", "links") + ", " + plural(bytes, "byte", "bytes") + "\n";
  return text;
}
