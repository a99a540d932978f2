// Selection's matching: fnmatch against the whole name, each directory above it and, for a
// pattern without '/', each component.
#include "library/selection.h"

#include <fnmatch.h>

namespace korvex {

namespace {

// "./a/b/" and "a/b" are one pattern.
std::string normalised(std::string pattern) {
  while (pattern.compare(0, 2, "./") == 0) pattern.erase(0, 2);
  while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
  return pattern;
}

}  // namespace

Selection::Selection(const std::vector<std::string>& include, const std::vector<std::string>& exclude) {
  for (const std::string& p : include) include_.push_back(Pattern{normalised(p)});
  for (const std::string& p : exclude) exclude_.push_back(Pattern{normalised(p)});
}

bool Selection::takes(const std::string& pattern, const std::string& stored) {
  std::string name = normalised(stored);
  const bool anchored = pattern.find('/') != std::string::npos;
  const int flags = anchored ? FNM_PATHNAME : 0;
  // The name and the directories above it, whole and (unanchored) by
  // component.
  size_t start = 0;
  for (size_t end = 0; end <= name.size(); ++end) {
    if (end < name.size() && name[end] != '/') continue;
    if (fnmatch(pattern.c_str(), name.substr(0, end).c_str(), flags) == 0) return true;
    if (!anchored && fnmatch(pattern.c_str(), name.substr(start, end - start).c_str(), 0) == 0) return true;
    start = end + 1;
  }
  return false;
}

bool Selection::anyTakes(std::vector<Pattern>& patterns, const std::string& name) {
  bool any = false;
  for (Pattern& p : patterns)
    if (takes(p.text, name)) any = p.matched = true;
  return any;
}

bool Selection::included(const std::string& name) { return include_.empty() || anyTakes(include_, name); }

bool Selection::excluded(const std::string& name) { return anyTakes(exclude_, name); }

bool Selection::selects(const std::string& name) {
  const bool in = included(name);
  const bool out = excluded(name);
  return in && !out;
}

const std::string* Selection::unmatched() const {
  for (const std::vector<Pattern>* list : {&include_, &exclude_})
    for (const Pattern& p : *list)
      if (!p.matched) return &p.text;
  return nullptr;
}

}  // namespace korvex
