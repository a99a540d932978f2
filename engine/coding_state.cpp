#include "engine/coding_state.h"

int memoryInUse = 0;
int memoryPeak = 0;

void accountMemory(long long delta) {
  memoryInUse = static_cast<int>(memoryInUse + delta);
  if (memoryInUse > memoryPeak) memoryPeak = memoryInUse;
}

CodingState codingState;
