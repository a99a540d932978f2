// Where the tests find the whole corpus: $KORVEX_CORPUS, else the shared
// corpus beside the checkout. Tests that need it sit in suites named Corpus*
// (CMake gives those the "corpus" label) and skip when a file is missing.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace korvex_test {

inline std::string corpusDirectory() {
  const char* dir = std::getenv("KORVEX_CORPUS");
  return dir && *dir ? dir : KORVEX_DEFAULT_CORPUS;
}

inline std::string corpusFile(const std::string& name) { return corpusDirectory() + "/" + name; }

}  // namespace korvex_test

// Skips the running test unless the corpus file at `path` can be read.
#define KORVEX_SKIP_WITHOUT(path)                                                                  \
  do {                                                                                             \
    if (access(std::string(path).c_str(), R_OK) != 0)                                              \
      GTEST_SKIP() << "corpus file not found: " << (path) << " (set KORVEX_CORPUS to the corpus)"; \
  } while (0)
