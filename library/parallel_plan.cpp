// Dividing the inputs into parts: each file's top-level blocks weighed by their measured cost,
// the least bound on the busiest part found by bisection; and the cores and memory a run may take.
#include "library/parallel_plan.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/block_types.h"
#include "common/unique_file.h"
#include "segment/segment.h"

namespace korvex {

namespace {

// Measured at levels 1, 5 and 8 (user time per byte of one file of each
// kind); the levels between are interpolated. A CD layer and an HDR header
// cost what plain data does.
struct Costs {
  int level1, level5, level8;
};
Costs costsOf(BlockType type) {
  switch (type) {
    case BlockType::Exe: return {25, 234, 224};
    case BlockType::Image1b: return {23, 20, 20};
    case BlockType::Image8b: return {44, 39, 39};
    case BlockType::Image24b: return {30, 28, 28};
    case BlockType::Audio: return {23, 51, 153};
    case BlockType::Jpeg: return {43, 49, 45};
    default: return {36, 206, 187};
  }
}

// The work of each top-level block of the file, with the offsets where a
// cut may go; a file that cannot be read is one plain block.
std::vector<SegmentSpan> spansOf(const PlanInput& input) {
  const int size = static_cast<int>(input.size);
  if (size > 0) {
    UniqueFile own(input.stream ? nullptr : fopen(input.path.c_str(), "rb"));
    if (FILE* file = input.stream ? input.stream : own.get()) {
      std::vector<SegmentSpan> spans = topLevelSegments(file, size);
      if (!spans.empty()) return spans;
    }
  }
  return {SegmentSpan{0, size, BlockType::Default}};
}

// A nominal cost for an entry with no bytes: its line in the file list.
const long long emptyEntryWork = 64;

}  // namespace

int blockCost(BlockType type, int level) {
  if (level <= 0) return 1;
  const Costs c = costsOf(type);
  if (level <= 5) return c.level1 + (c.level5 - c.level1) * (level - 1) / 4;
  return c.level5 + (c.level8 - c.level5) * (level - 5) / 3;
}

Plan planParts(const std::vector<PlanInput>& inputs, int level, int parts, long long minimumPart) {
  Plan plan;
  long long bytes = 0;
  for (const PlanInput& input : inputs) bytes += input.size;
  parts = static_cast<int>(std::min<long long>(parts, bytes / std::max(1LL, minimumPart)));
  if (parts < 2) return plan;
  // The list as units that no part boundary may split: an entry, or its run
  // of blocks from one allowed cut to the next.
  struct Unit {
    int entry;
    long long offset, length, work;
  };
  std::vector<Unit> units;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const int entry = static_cast<int>(i);
    const size_t first = units.size();
    for (const SegmentSpan& span : spansOf(inputs[i])) {
      // Only before a plain block: a typed block (an image's pixels, a
      // sound's samples) is found through the header before it, which is
      // a plain block of its own, and would be coded as plain bytes in a
      // piece that starts with it.
      if (units.size() == first || span.type == BlockType::Default) units.push_back(Unit{entry, span.begin, 0, 0});
      units.back().length = span.begin + span.length - units.back().offset;
      units.back().work += static_cast<long long>(span.length) * blockCost(span.type, level);
    }
    if (units.size() == first) units.push_back(Unit{entry, 0, inputs[i].size, 0});
    units.back().length = inputs[i].size - units.back().offset;
    units.back().work = std::max(units.back().work, emptyEntryWork);
  }
  // The smallest bound on a part's work that still divides the list into
  // at most `parts` runs: the wall time is the slowest part's. Filling each
  // part up to that bound in order then needs the fewest parts for it.
  auto groupsWithin = [&](long long bound) {
    int groups = 1;
    long long work = 0;
    for (const Unit& u : units) {
      if (work > 0 && work + u.work > bound) {
        ++groups;
        work = 0;
      }
      work += u.work;
    }
    return groups;
  };
  long long low = 0, high = 0;
  for (const Unit& u : units) {
    low = std::max(low, u.work);
    high += u.work;
  }
  while (low < high) {
    const long long middle = low + (high - low) / 2;
    if (groupsWithin(middle) <= parts)
      high = middle;
    else
      low = middle + 1;
  }
  // Parts hold runs of the list in order; the units of one entry in one
  // part make one piece.
  plan.pieceCounts.assign(inputs.size(), 0);
  long long work = 0;
  for (const Unit& u : units) {
    const bool newPart = plan.parts.empty() || (work > 0 && work + u.work > low);
    if (newPart) {
      plan.parts.emplace_back();
      work = 0;
    }
    work += u.work;
    std::vector<PlannedPiece>& part = plan.parts.back();
    if (!newPart && !part.empty() && part.back().entry == u.entry) {
      part.back().length += u.length;
    } else {
      part.push_back(PlannedPiece{u.entry, plan.pieceCounts[static_cast<size_t>(u.entry)]++, u.offset, u.length});
    }
  }
  if (plan.parts.size() < 2) plan = Plan();
  return plan;
}

long long levelMemory(int level) {
  // MiB, as a mix of text, code, a JPEG, audio and an image reaches.
  static const long long mebibytes[9] = {1, 50, 64, 80, 165, 265, 530, 1010, 1820};
  return mebibytes[level < 0 ? 0 : level > 8 ? 8 : level] << 20;
}

int resolveThreads(int threads) {
  if (threads > 0) return threads;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

long long resolveMemoryLimit(long long limit) {
  if (limit > 0) return limit;
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 1LL << 31;
  return static_cast<long long>(pages) * pageSize / 2;
}

}  // namespace korvex
