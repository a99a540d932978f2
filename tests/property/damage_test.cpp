// Archives of generated trees, cut, with a byte changed or with bytes
// added: testing and extracting them fail, and a failed extraction leaves
// nothing that is not in the tree, neither a file with wrong content under
// a real name nor a temporary file.
#include "property/property.h"

namespace {

using namespace property;

struct Damage {
  int kind = 0;  // 0 cut, 1 a byte changed, 2 bytes added
  int near = 0;  // 0 anywhere, 1 around the trailer's start, 2 the last bytes
  uint32_t where = 0;
  unsigned char mask = 1;  // xor of the changed byte
  std::string added;
};

// Where the trailer starts, from its end record (type 0, length 12, the
// trailer's length from "KVXT", a hash): at level 0 at "KVXT", above it at
// the three 0xFF bytes before.
size_t trailerStart(const std::string& archive, int level) {
  const size_t n = archive.size();
  size_t length = 0;
  for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(archive[n - 12 + i]);
  return n - length - (level > 0 ? 3 : 0);
}

// The position damaged, below the archive's length: cuts where the trailer
// starts and a few bytes either side are the ones a reader can mistake
// for an archive without checksums.
size_t positionOf(const Damage& d, const std::string& archive, int level) {
  const size_t n = archive.size();
  switch (d.near) {
    case 1: {
      const long at = static_cast<long>(trailerStart(archive, level)) + static_cast<long>(d.where % 17) - 8;
      return static_cast<size_t>(std::max(0L, std::min(at, static_cast<long>(n) - 1)));
    }
    case 2: return n - 1 - std::min<size_t>(n - 1, d.where % 24);
  }
  return d.where % n;
}

std::string describe(const Damage& d, const std::string& archive, int level) {
  const std::string at = std::to_string(positionOf(d, archive, level));
  return d.kind == 0   ? "cut at " + at
         : d.kind == 1 ? "byte " + at + " xor " + std::to_string(d.mask)
                       : std::to_string(d.added.size()) + " bytes added";
}

void showValue(const Damage& d, std::ostream& os) {
  os << "kind " << d.kind << " near " << d.near << " where " << d.where << " mask " << int(d.mask) << " added "
     << d.added.size();
}

rc::Gen<Damage> damage() {
  return rc::gen::exec([] {
    Damage d;
    d.kind = *rc::gen::inRange(0, 3);
    d.near = *rc::gen::weightedElement<int>({{3, 0}, {2, 1}, {1, 2}});
    d.where = *rc::gen::arbitrary<uint32_t>();
    d.mask = static_cast<unsigned char>(*rc::gen::inRange(1, 256));
    if (d.kind == 2) d.added = *rc::gen::nonEmpty(rc::gen::container<std::string>(rc::gen::arbitrary<char>()));
    return d;
  });
}

std::string damaged(const std::string& archive, const Damage& d, int level) {
  const size_t at = positionOf(d, archive, level);
  std::string bytes = archive;
  switch (d.kind) {
    case 0: bytes.resize(at); break;
    case 1: bytes[at] = static_cast<char>(bytes[at] ^ d.mask); break;
    default: bytes += d.added;
  }
  return bytes;
}

// After a failed extraction into out: whatever is there is part of the
// tree, with its content.
void checkLeftovers(const Expectation& expected, const std::map<std::string, Item>& got) {
  for (const auto& g : got) {
    auto w = expected.items.find(g.first);
    if (w == expected.items.end()) RC_FAIL("left behind and not in the tree: " + shown(g.first));
    if (w->second.kind != g.second.kind) RC_FAIL("left behind as another kind: " + shown(g.first));
    if (w->second.bytes != g.second.bytes) RC_FAIL("left behind with wrong content: " + shown(g.first));
  }
}

void damageCase(const Case& c, int level, const std::vector<Damage>& damages) {
  Sandbox box;
  Expectation expected;
  const std::vector<std::string> arguments = createArguments(box, c, level, expected);
  const Sandbox::Run created = box.run("src", arguments);
  if (expected.items.empty()) return;
  RC_LOG() << created.output << "\n";
  const std::string archive = readFile(box.at("arc.korvex"));
  RC_ASSERT(!archive.empty());
  // Blocks whose info word level 0 does not use, from the block report.
  const bool unusedInfo = level == 0 && (created.output.find("| audio ") != std::string::npos ||
                                         created.output.find("| 1b-image ") != std::string::npos ||
                                         created.output.find("| 8b-image ") != std::string::npos);
  for (const Damage& d : damages) {
    if (d.kind == 1 && unusedInfo && isOpen(OpenFault::LevelZeroBlockInfo)) continue;
    const std::string bytes = damaged(archive, d, level);
    tally().count(std::string(d.kind == 0   ? "cut"
                              : d.kind == 1 ? "byte changed"
                                            : "bytes added") +
                      (d.kind == 2   ? ""
                       : d.near == 1 ? " around the trailer's start"
                       : d.near == 2 ? " in the last bytes"
                                     : ""),
                  true);
    writeFile(box.at("bad.korvex"), bytes);
    RC_LOG() << describe(d, archive, level) << "\n";
    const Sandbox::Run tested = box.run("", {"-t", "bad.korvex"});
    RC_LOG() << tested.output << "\n";
    RC_ASSERT(tested.status != 0);
    const Sandbox::Run extracted = box.run("", {"-d", "bad.korvex", "out"});
    RC_LOG() << extracted.output << "\n";
    RC_ASSERT(extracted.status != 0);
    // A cut that leaves a stream consistent to its end, without the
    // trailer, cannot be told from a whole archive without checksums: the
    // run warns (status 2) that nothing could be checked, and what it
    // decoded is in place, right or not.
    const bool unverified = extracted.status == 2;
    if (unverified) RC_ASSERT(tested.status == 2);
    RC_ASSERT(box.names() == (std::vector<std::string>{"arc.korvex", "bad.korvex", "out", "src"}) ||
              box.names() == (std::vector<std::string>{"arc.korvex", "bad.korvex", "src"}));
    if (!unverified) checkLeftovers(expected, snapshot(box.at("out")));
    Sandbox::remove(box.at("out"));
  }
}

TEST(PropertyDamage, DamagedArchivesOfGeneratedTreesFailAndLeaveNothingWrong) {
  checkProperty("damaged archives", 30, [] {
    const Case c = *gen::treeCase(2);
    const int level = *rc::gen::element(0, 1);
    const auto damages = *rc::gen::container<std::vector<Damage>>(3, damage());
    tally().count("cases", true);
    tally().count("level " + std::to_string(level), true);
    damageCase(c, level, damages);
  });
  tally().print();
}

}  // namespace
