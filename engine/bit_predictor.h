#pragma once
#include <memory>

#include "engine/probability_maps.h"

// Runs the core model after every coded bit and refines its output with
// seven ProbabilityRefiners.
class BitPredictor {
 public:
  int probability = 2048;
  void update();

 private:
  // Two 65536-context refiners that always share a context, stored with
  // their curves side by side so one lookup touches one page. Each computes
  // exactly what a ProbabilityRefiner of its own would.
  class RefinerPair {
   public:
    RefinerPair();
    void prefetch(int cx) const;
    int refineFirst(int pr, int cx);
    int refineSecond(int pr, int cx);

   private:
    AlignedArray<uint16_t> entries_;
    int selectedFirst_ = 0;
    int selectedSecond_ = 33;  // entry 0 of the second refiner
  };

  std::unique_ptr<ProbabilityRefiner> order0_;
  // R2 with R5, R3 with R6, R4 with R7.
  std::unique_ptr<RefinerPair> pairs_[3];
};
