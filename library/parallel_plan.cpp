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
Costs costsOf(int type) {
  switch (type) {
    case Exe: return {25, 234, 224};
    case Image1b: return {23, 20, 20};
    case Image8b: return {44, 39, 39};
    case Image24b: return {30, 28, 28};
    case Audio: return {23, 51, 153};
    case Jpeg: return {43, 49, 45};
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
  return {SegmentSpan{0, size, Default}};
}

// A nominal cost for an entry with no bytes: its line in the file list.
const long long emptyEntryWork = 64;

}  // namespace

int blockCost(int type, int level) {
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
  // Each entry's blocks, as cumulative work at every boundary.
  struct Cut {
    long long offset;
    long long work;  // cumulative, over all inputs, where the block starts
    bool allowed;    // a piece may start here
  };
  std::vector<std::vector<Cut>> boundaries(inputs.size());
  std::vector<long long> startWork(inputs.size() + 1, 0);
  long long total = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    startWork[i] = total;
    long long work = 0;
    for (const SegmentSpan& span : spansOf(inputs[i])) {
      // Only before a plain block: a typed block (an image's pixels, a
      // sound's samples) is found through the header before it, which is
      // a plain block of its own, and would be coded as plain bytes in a
      // piece that starts with it.
      boundaries[i].push_back(Cut{span.begin, total + work, span.type == Default});
      work += static_cast<long long>(span.length) * blockCost(span.type, level);
    }
    total += std::max(work, emptyEntryWork);
  }
  startWork[inputs.size()] = total;
  // Part k takes the work from k * total / parts on; a piece goes to the
  // part its middle falls in, so parts hold runs of the list in order.
  auto partAt = [&](long long from, long long to) {
    long long middle2 = from + to;  // twice the middle
    return static_cast<int>(std::min<long long>(parts - 1, middle2 * parts / (2 * total)));
  };
  std::vector<std::vector<PlannedPiece>> divided(static_cast<size_t>(parts));
  plan.pieceCounts.assign(inputs.size(), 1);
  for (size_t i = 0; i < inputs.size(); ++i) {
    const long long from = startWork[i], to = startWork[i + 1];
    // The boundaries of the file nearest to each part boundary inside it.
    std::vector<Cut> cuts;
    for (int k = 1; k < parts; ++k) {
      const long long target = total * k / parts;
      if (target <= from || target >= to) continue;
      const Cut* best = nullptr;
      for (size_t j = 1; j < boundaries[i].size(); ++j) {
        const Cut& c = boundaries[i][j];
        if (!c.allowed) continue;
        if (!best || std::llabs(c.work - target) < std::llabs(best->work - target)) best = &c;
      }
      if (best && (cuts.empty() || cuts.back().offset < best->offset)) cuts.push_back(*best);
    }
    cuts.push_back(Cut{inputs[i].size, to, true});
    // Pieces that fall in the same part stay together.
    long long offset = 0, work = from;
    std::vector<PlannedPiece> pieces;
    std::vector<int> pieceParts;
    for (const Cut& cut : cuts) {
      int part = partAt(work, cut.work);
      if (!pieces.empty() && pieceParts.back() == part) {
        pieces.back().length = cut.offset - pieces.back().offset;
      } else {
        pieces.push_back(
            PlannedPiece{static_cast<int>(i), static_cast<int>(pieces.size()), offset, cut.offset - offset});
        pieceParts.push_back(part);
      }
      offset = cut.offset;
      work = cut.work;
    }
    for (size_t j = 0; j < pieces.size(); ++j) divided[static_cast<size_t>(pieceParts[j])].push_back(pieces[j]);
    plan.pieceCounts[i] = static_cast<int>(pieces.size());
  }
  for (std::vector<PlannedPiece>& part : divided)
    if (!part.empty()) plan.parts.push_back(std::move(part));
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
