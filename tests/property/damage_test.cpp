// Archives of generated trees, cut, with a byte changed or with bytes
// added: testing and extracting them fail, and a failed extraction leaves
// nothing that is not in the tree, neither a file with wrong content under
// a real name nor a temporary file.
#include "property/property.h"

namespace {

using namespace property;

struct Damage {
  int kind = 0;             // 0 cut, 1 a byte changed, 2 bytes added
  uint32_t where = 0;       // scaled to the archive's length
  unsigned char mask = 1;   // xor of the changed byte
  std::string added;
};

std::string describe(const Damage& d, size_t length) {
  const std::string at = std::to_string(d.where % length);
  return d.kind == 0 ? "cut at " + at : d.kind == 1 ? "byte " + at + " xor " + std::to_string(d.mask)
                                                    : std::to_string(d.added.size()) + " bytes added";
}

void showValue(const Damage& d, std::ostream& os) { os << describe(d, 0xFFFFFFFFu); }

rc::Gen<Damage> damage() {
  return rc::gen::exec([] {
    Damage d;
    d.kind = *rc::gen::inRange(0, 3);
    d.where = *rc::gen::arbitrary<uint32_t>();
    d.mask = static_cast<unsigned char>(*rc::gen::inRange(1, 256));
    if (d.kind == 2) d.added = *rc::gen::nonEmpty(rc::gen::container<std::string>(rc::gen::arbitrary<char>()));
    return d;
  });
}

// Where the trailer starts, from its end record (type 0, length 12, the
// trailer's length from "KVXT", a hash): at level 0 at "KVXT", above it at
// the three 0xFF bytes before.
size_t trailerStart(const std::string& archive, int level) {
  const size_t n = archive.size();
  size_t length = 0;
  for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(archive[n - 12 + i]);
  return n - length - (level > 0 ? 3 : 0);
}

// The damaged archive; false when the damage is one an open fault is known
// to let through.
bool damaged(const std::string& archive, const Damage& d, int level, std::string& bytes) {
  const size_t at = d.where % archive.size();
  bytes = archive;
  switch (d.kind) {
    case 0: {
      const size_t start = trailerStart(archive, level);
      if (isOpen(OpenFault::CutAtTrailer) && at + 4 >= start && at <= start + (level > 0 ? 3 : 0)) return false;
      bytes.resize(at);
      break;
    }
    case 1: bytes[at] = static_cast<char>(bytes[at] ^ d.mask); break;
    default: bytes += d.added;
  }
  return true;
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
  const std::string source = box.at("src");
  mkdir(source.c_str(), 0700);
  materialise(c.tree, source);
  Expectation expected;
  std::vector<std::string> arguments = {"-" + std::to_string(level), "../arc"};
  for (const std::string& input : inputsFor(c, source, expected)) arguments.push_back(input);
  const Run created = runKorvex(source, arguments);
  if (expected.items.empty()) return;
  RC_LOG() << created.output << "\n";
  const std::string archive = readFile(box.at("arc.korvex"));
  RC_ASSERT(!archive.empty());
  int tried = 0;
  for (const Damage& d : damages) {
    std::string bytes;
    if (!damaged(archive, d, level, bytes)) continue;
    ++tried;
    writeFile(box.at("bad.korvex"), bytes);
    RC_LOG() << describe(d, archive.size()) << "\n";
    const Run tested = runKorvex(box.root(), {"-t", "bad.korvex"});
    RC_LOG() << tested.output << "\n";
    if (!(isOpen(OpenFault::TestWithoutFilesSkipsEnd) && expected.fileNames.empty())) RC_ASSERT(tested.status != 0);
    const Run extracted = runKorvex(box.root(), {"-d", "bad.korvex", "out"});
    RC_LOG() << extracted.output << "\n";
    RC_ASSERT(extracted.status != 0);
    // A cut that leaves a stream consistent to its end, without the
    // trailer, cannot be told from a whole archive without checksums: the
    // run warns (status 2) that nothing could be checked, and what it
    // decoded is in place, right or not.
    const bool unverified = extracted.status == 2;
    if (unverified) RC_ASSERT(tested.status == 2);
    RC_ASSERT(namesIn(box.root()) == (std::vector<std::string>{"arc.korvex", "bad.korvex", "out", "src"}) ||
              namesIn(box.root()) == (std::vector<std::string>{"arc.korvex", "bad.korvex", "src"}));
    if (!unverified) checkLeftovers(expected, snapshot(box.at("out")));
    Sandbox::remove(box.at("out"));
  }
  RC_CLASSIFY(tried > 0, "damage tried");
}

TEST(PropertyDamage, DamagedArchivesOfGeneratedTreesFailAndLeaveNothingWrong) {
  checkProperty("damaged archives", 30, [] {
    const Case c = *gen::treeCase(2);
    const int level = *rc::gen::element(0, 1);
    const auto damages = *rc::gen::container<std::vector<Damage>>(3, damage());
    RC_TAG("level " + std::to_string(level));
    damageCase(c, level, damages);
  });
}

}  // namespace
