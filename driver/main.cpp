/*
 * Starts the engine before run sees the arguments; a fatal error there gives status 1.
 */
#include <cstdio>

#include "driver/fatal.h"
#include "driver/run.h"
#include "engine/numeric.h"

int main(int argc, char** argv) {
  try {
    startEngine();
  } catch (FatalError& error) {
    if (error.message) puts(error.message);
    return 1;
  }
  return run(argc, argv);
}
