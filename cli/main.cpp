#include "cli/run.h"
#include "cli/signals.h"

int main(int argc, char** argv) {
  installSignalHandlers();
  return run(argc, argv);
}
