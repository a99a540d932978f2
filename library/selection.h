// Which stored names a run takes: --include and --exclude as shell globs, and the patterns that
// took nothing (selection.cpp).
#pragma once
#include <string>
#include <vector>

namespace korvex {

// Which stored names a run takes, from the include and exclude patterns:
// shell globs (fnmatch). A pattern with a '/' is matched against the whole
// name, '*' not crossing '/'; one without is matched against the whole name
// and against each of its components, '*' crossing '/' ("*.c" takes
// "src/a.c", "build" takes "x/build/y"). A pattern that takes a directory
// takes everything under it, as in tar. A name is selected when no include
// pattern is given or one takes it, and no exclude pattern takes it.
class Selection {
 public:
  Selection(const std::vector<std::string>& include, const std::vector<std::string>& exclude);

  bool active() const { return !include_.empty() || !exclude_.empty(); }
  bool selects(const std::string& name);
  // Each of these marks the patterns that took name.
  bool included(const std::string& name);
  bool excluded(const std::string& name);
  // The first pattern that took no name, or null.
  const std::string* unmatched() const;

 private:
  struct Pattern {
    std::string text;
    bool matched = false;
  };
  static bool takes(const std::string& pattern, const std::string& name);
  static bool anyTakes(std::vector<Pattern>& patterns, const std::string& name);
  std::vector<Pattern> include_, exclude_;
};

}  // namespace korvex
