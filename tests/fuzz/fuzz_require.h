// The fuzz targets' check of what the code under test promises for any input.
#pragma once
#include <cstdio>
#include <cstdlib>

// A broken promise of the code under test: abort, so the fuzzer keeps the input.
#define REQUIRE(condition)                                                          \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, __LINE__, #condition); \
      abort();                                                                      \
    }                                                                               \
  } while (0)
