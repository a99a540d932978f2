// The session object that carries the whole state of one run.
#pragma once
#include <chrono>
#include <memory>

#include "common/content_hash.h"
#include "common/observer.h"
#include "engine/coding_state.h"
#include "models/arithmetic_coder.h"
#include "segment/segment.h"

namespace korvex {

// Everything one archive run owns: the coding state (with its memory
// account and random generator), the one coder with its predictor and every
// model, the detector's state that carries across files, the count of
// problems and the observer that hears about all of it. Nothing of a run is
// process-wide, so two sessions can work side by side.
struct Session {
  explicit Session(const Observer& watcher = Observer()) : observer(watcher) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sizes the history for level and makes the run's coder; once per session.
  void startCoding(int level, CoderMode mode, FILE* archive) {
    state.start(level);
    coder = std::make_unique<ArithmeticCoder>(state, mode, archive);
  }

  double secondsElapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }

  // Something the user asked for was not done; the run goes on.
  void noteProblem() { ++problems; }

  // stdio buffer for input files read by the pipeline.
  char* inputBuffer() {
    if (!inputBuffer_) inputBuffer_.reset(new char[inputBufferSize]);
    return inputBuffer_.get();
  }
  static constexpr size_t inputBufferSize = 1 << 20;

  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  CodingState state;
  std::unique_ptr<ArithmeticCoder> coder;
  DetectionState detection;
  Observer observer;
  int problems = 0;
  // While a file is coded: the hash of its content, fed by the top-level
  // blocks as they are read.
  ContentHash* entryHash = nullptr;
  // Entries whose content did not match the archive's checksum.
  int checksumMismatches = 0;

 private:
  std::unique_ptr<char[]> inputBuffer_;
};

}  // namespace korvex
