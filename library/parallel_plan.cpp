// Dividing the inputs into parts: each file's top-level blocks weighed by their measured cost,
// the least bound on the busiest part found by bisection; and the cores and memory a run may take.
#include "library/parallel_plan.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <tuple>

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

// A file's top-level blocks, read through an open file; a file that
// cannot be read is one plain block.
std::vector<SegmentSpan> spansOf(FILE* file, long long size) {
  if (file && size > 0 && fseek(file, 0, SEEK_SET) == 0) {
    std::vector<SegmentSpan> spans = topLevelSegments(file, static_cast<int>(size));
    if (!spans.empty()) return spans;
  }
  return {SegmentSpan{0, static_cast<int>(size), BlockType::Default}};
}

// Inside a long plain block (text, a log, unknown binary data) a piece may
// start at a line end near every cutStep bytes: such a block has no other
// boundary, and one file of it would never be divided. Every cut is kept
// only if the pieces, segmented on their own, still find the typed blocks
// where the whole file did (see pieceKeepsTypedBlocks).
const long long cutStep = 64 << 10;
const int lineSearch = 4096;  // bytes after a step searched for a line end

// The first line end in [from, from + lineSearch) of the block that ends
// at end, or from itself when there is none.
long long lineEndAfter(FILE* file, long long from, long long end) {
  char buffer[lineSearch];
  const long long want = std::min<long long>(lineSearch, end - from);
  if (fseek(file, from, SEEK_SET) != 0) return from;
  const size_t got = fread(buffer, 1, static_cast<size_t>(want), file);
  for (size_t i = 0; i < got; ++i)
    if (buffer[i] == '\n') return from + static_cast<long long>(i) + 1;
  return from;
}

// Whether the piece [at, at + length) of the file, segmented on its own,
// finds every typed block of the whole file's segmentation that lies in it,
// where the whole file did. A cut can lose one on either side: inside the
// plain block that holds its header, or just after its data when what
// describes it follows (a TIFF's directory may lie after its pixels).
bool pieceKeepsTypedBlocks(FILE* file, long long at, long long length, const std::vector<SegmentSpan>& whole) {
  std::vector<SegmentSpan> own;
  for (const SegmentSpan& span : whole) {
    if (span.type == BlockType::Default || span.begin < at || span.begin >= at + length) continue;
    if (own.empty()) {
      if (fseek(file, at, SEEK_SET) != 0) return false;
      own = topLevelSegments(file, static_cast<int>(length));
    }
    bool found = false;
    for (const SegmentSpan& o : own)
      found = found || (o.begin == span.begin && o.length == span.length && o.type == span.type);
    if (!found) return false;
  }
  return true;
}

// A nominal cost for an entry with no bytes: its line in the file list.
const long long emptyEntryWork = 64;

// A run of an entry's bytes that no part boundary may split: from one
// allowed cut to the next.
struct Unit {
  int entry;
  long long offset, length, work;
  bool inside = false;  // starts at a cut inside a plain block
};

// The file of input, open for the plan: its own stream, or opened here.
struct PlanFile {
  UniqueFile own;
  FILE* file;
  explicit PlanFile(const PlanInput& input)
      : own(input.stream || input.size <= 0 ? nullptr : fopen(input.path.c_str(), "rb")),
        file(input.stream ? input.stream : own.get()) {}
};

// The units of every input in list order, and each input's top-level
// blocks (segments).
std::vector<Unit> unitsOf(const std::vector<PlanInput>& inputs, int level,
                          std::vector<std::vector<SegmentSpan>>& segments) {
  std::vector<Unit> units;
  segments.resize(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const PlanInput& input = inputs[i];
    const int entry = static_cast<int>(i);
    const size_t first = units.size();
    PlanFile opened(input);
    FILE* file = opened.file;
    segments[i] = spansOf(file, input.size);
    const std::vector<SegmentSpan>& spans = segments[i];
    for (const SegmentSpan& span : spans) {
      const long long cost = blockCost(span.type, level);
      // Only before a plain block: a typed block (an image's pixels, a
      // sound's samples) is found through the header before it, and would
      // be coded as plain bytes in a piece that starts with it.
      if (units.size() == first || span.type == BlockType::Default) units.push_back(Unit{entry, span.begin, 0, 0});
      const long long end = span.begin + span.length;
      if (span.type == BlockType::Default && file) {
        for (long long step = span.begin + cutStep; step + cutStep / 2 < end; step += cutStep) {
          const long long at = lineEndAfter(file, step, end);
          if (at <= units.back().offset || at >= end) continue;
          units.back().length = at - units.back().offset;
          units.back().work += units.back().length * cost;
          units.push_back(Unit{entry, at, 0, 0, true});
        }
      }
      const long long from = std::max<long long>(span.begin, units.back().offset);
      units.back().length = end - units.back().offset;
      units.back().work += (end - from) * cost;
    }
    if (units.size() == first) units.push_back(Unit{entry, 0, input.size, 0});
    units.back().length = input.size - units.back().offset;
    units.back().work = std::max(units.back().work, emptyEntryWork);
  }
  return units;
}

// Units in at most `parts` runs with the smallest bound on a run's work
// (the wall time is the slowest part's); filling each part up to that
// bound in order then needs the fewest parts for it. The units of one
// entry in one part make one piece.
Plan divide(const std::vector<Unit>& units, int parts, size_t entries) {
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
  Plan plan;
  plan.pieceCounts.assign(entries, 0);
  long long work = 0;
  for (const Unit& u : units) {
    const bool newPart = plan.parts.empty() || (work > 0 && work + u.work > low);
    if (newPart) {
      plan.parts.emplace_back();
      work = 0;
    }
    work += u.work;
    std::vector<PlannedPiece>& part = plan.parts.back();
    if (!newPart && part.back().entry == u.entry)
      part.back().length += u.length;
    else
      part.push_back(PlannedPiece{u.entry, plan.pieceCounts[static_cast<size_t>(u.entry)]++, u.offset, u.length});
  }
  return plan;
}

// The first piece of a cut entry in plan that loses a typed block, with
// the cut that loses it folded into the unit before: the piece's end when
// the piece run on to its entry's end keeps its blocks, else the cut it
// starts at with the later cuts inside that plain block (the header lies
// before them). False when every piece is sound; checked holds the pieces
// already found so.
using PieceKey = std::tuple<int, long long, long long>;
bool foldLostCut(const Plan& plan, const std::vector<PlanInput>& inputs,
                 const std::vector<std::vector<SegmentSpan>>& segments, std::vector<Unit>& units,
                 std::set<PieceKey>& checked) {
  for (const std::vector<PlannedPiece>& part : plan.parts)
    for (const PlannedPiece& p : part) {
      const size_t e = static_cast<size_t>(p.entry);
      const PieceKey key{p.entry, p.offset, p.length};
      if (plan.pieceCounts[e] < 2 || checked.count(key)) continue;
      PlanFile opened(inputs[e]);
      if (!opened.file || pieceKeepsTypedBlocks(opened.file, p.offset, p.length, segments[e])) {
        checked.insert(key);
        continue;
      }
      auto at = [&](long long offset) {
        return std::find_if(units.begin(), units.end(),
                            [&](const Unit& u) { return u.entry == p.entry && u.offset == offset; });
      };
      const long long end = p.offset + p.length, size = inputs[e].size;
      auto first = at(end), last = first;
      if (first != units.end() && pieceKeepsTypedBlocks(opened.file, p.offset, size - p.offset, segments[e])) {
        ++last;
      } else {
        first = last = at(p.offset);
        while (last != units.end() && last->entry == p.entry && last->inside) ++last;
      }
      if (first == units.begin() || first == last) {
        checked.insert(key);  // no cut of the plan's to take back
        continue;
      }
      for (auto u = first; u != last; ++u) {
        (first - 1)->length += u->length;
        (first - 1)->work += u->work;
      }
      units.erase(first, last);
      return true;
    }
  return false;
}

}  // namespace

int blockCost(BlockType type, int level) {
  if (level <= 0) return 1;
  const Costs c = costsOf(type);
  if (level <= 5) return c.level1 + (c.level5 - c.level1) * (level - 1) / 4;
  return c.level5 + (c.level8 - c.level5) * (level - 5) / 3;
}

Plan planParts(const std::vector<PlanInput>& inputs, int level, int parts, long long minimumPart) {
  long long bytes = 0;
  for (const PlanInput& input : inputs) bytes += input.size;
  parts = static_cast<int>(std::min<long long>(parts, bytes / std::max(1LL, minimumPart)));
  if (parts < 2) return Plan();
  std::vector<std::vector<SegmentSpan>> segments;
  std::vector<Unit> units = unitsOf(inputs, level, segments);
  // Divided again for as long as a cut loses a typed block.
  std::set<PieceKey> checked;
  Plan plan = divide(units, parts, inputs.size());
  while (foldLostCut(plan, inputs, segments, units, checked)) plan = divide(units, parts, inputs.size());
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
