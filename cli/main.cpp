// The korvex program's entry: the signal handlers, then one run of the command line (run.cpp).
#include "cli/run.h"
#include "cli/signals.h"

int main(int argc, char** argv) {
  installSignalHandlers();
  return run(argc, argv);
}
