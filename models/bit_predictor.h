// The bit predictor: the core model's mix refined by the secondary estimates, for the coder.
#pragma once
#include <memory>

#include "engine/coding_state.h"
#include "engine/probability_maps.h"
#include "models/core_model.h"

namespace korvex {

// Runs the core model after every coded bit and refines its output with
// seven ProbabilityRefiners.
class BitPredictor {
 public:
  explicit BitPredictor(CodingState& state) : state_(state), core_(state) {}
  int probability = 2048;
  void update();

 private:
  // Two 65536-context refiners that always share a context, stored with
  // their curves side by side so one lookup touches one page. Each computes
  // exactly what a ProbabilityRefiner of its own would.
  class RefinerPair {
   public:
    explicit RefinerPair(CodingState& state);
    void prefetch(int cx) const;
    // Both refiners' steps, given the stretched inputs s0 and s1 and the
    // target of the bit just coded.
    void refine(int s0, int s1, int cx, int target, int& first, int& second);

   private:
    void setUp(int cx);

    AlignedArray<uint16_t> entries_;
    FirstUseMarks unused_;
    uint16_t curve_[33];
    int selectedFirst_ = 0;
    int selectedSecond_ = 33;  // entry 0 of the second refiner
  };

  CodingState& state_;
  CoreModel core_;
  std::unique_ptr<ProbabilityRefiner> order0_;
  // R2 with R5, R3 with R6, R4 with R7.
  std::unique_ptr<RefinerPair> pairs_[3];
  // combineHash of the last two and of the last three bytes, made at byte
  // position hashedAt_.
  int hashedAt_ = -1;
  uint32_t hash2_ = 0, hash3_ = 0;
};

}  // namespace korvex
