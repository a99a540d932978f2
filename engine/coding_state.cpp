// The coding state of a run: history, bit position and the fields every model reads.
#include "engine/coding_state.h"

namespace korvex {

CodingState::CodingState() {
  // The shared read-only tables count in every session's memory, in the
  // order a run has always made them: the generator, logScale, logit.
  random.seed(memory);
  memory.add(sharedTableBytes);
}

void CodingState::start(int codingLevel) {
  level = codingLevel;
  history.resize(memory, 0x80000 << codingLevel);
}

}  // namespace korvex
