// Generated trees archived by the program and read back: listed, tested
// and extracted, they come back with everything an archive keeps, or the
// inputs left out were named in a note and the run said so in its status.
#include "property/property.h"

namespace {

using namespace property;

// Checks the archiver by running it on generated trees inside a sandbox and comparing what comes
// back with an Expectation. roundTrip drives one case: createArguments lays out the inputs and
// fills the Expectation, then the program creates, lists, tests and extracts the archive, and
// extracts it again over the first result. The helpers compare one view each and report a mismatch
// through RC_FAIL, which ends the case, so a later step runs only when the earlier ones held.
// compareTrees and compareListing share difference(), with different mode masks.
std::string kindName(Kind k) { return k == Kind::File ? "file" : k == Kind::Directory ? "directory" : "link"; }

// What differs between an item that came back and the one archived, with
// the mode bits that are restored; "" when nothing does.
std::string difference(const Item& want, const Item& got, unsigned modeBits) {
  // Kinds are compared first because the checks below read want.kind alone to decide what the
  // bytes mean and whether the mode counts.
  if (want.kind != got.kind) return kindName(got.kind) + " for a " + kindName(want.kind);
  if (want.bytes != got.bytes)
    return want.kind == Kind::Link ? "text " + shown(got.bytes) + " for " + shown(want.bytes)
                                   : "content differs (" + std::to_string(got.bytes.size()) + " bytes for " +
                                         std::to_string(want.bytes.size()) + ")";
  // Only the wanted mode is masked, so a bit outside modeBits that turns up in got is a difference
  // too: with 01777, a wanted 04755 becomes 0755 and a got of 04755 fails. The mode of a link is
  // not compared.
  if (want.kind != Kind::Link && (want.mode & modeBits) != got.mode) {
    char text[64];
    snprintf(text, sizeof text, "mode %o for %o", got.mode, want.mode & modeBits);
    return text;
  }
  if (want.seconds != got.seconds || want.nanoseconds != got.nanoseconds)
    return "time " + std::to_string(got.seconds) + "." + std::to_string(got.nanoseconds) + " for " +
           std::to_string(want.seconds) + "." + std::to_string(want.nanoseconds);
  return "";
}

void compareTrees(const std::map<std::string, Item>& want, const std::map<std::string, Item>& got) {
  for (const auto& w : want) {
    auto g = got.find(w.first);
    if (g == got.end()) RC_FAIL("not extracted: " + shown(w.first));
    // The mask 01777 leaves out the set-user-ID and set-group-ID bits, so an extracted item must
    // come back without them; the listing is held to the full 07777.
    const std::string why = difference(w.second, g->second, 01777);
    if (!why.empty()) RC_FAIL(shown(w.first) + ": " + why);
  }
  // The first loop finds missing and changed items; this one finds extras, which a walk over want
  // cannot see.
  for (const auto& g : got)
    if (!want.count(g.first)) RC_FAIL("extracted and not archived: " + shown(g.first));
}

// The library's listing holds each kept entry with its stored attributes.
void compareListing(const std::string& archive, const Expectation& expected) {
  std::vector<korvex::Entry> entries;
  korvex::Result listed = korvex::listArchive(archive, entries);
  RC_ASSERT(listed.status == korvex::Status::Ok);
  std::set<std::string> seen;
  for (const korvex::Entry& entry : entries) {
    const std::string place = placeOf(entry.name);
    // Items are keyed by place, not by the stored name, so each entry name goes through placeOf
    // before the lookup.
    auto w = expected.items.find(place);
    if (w == expected.items.end()) RC_FAIL("listed and not archived: " + shown(entry.name));
    Item got;
    got.kind = entry.kind == korvex::EntryKind::File        ? Kind::File
               : entry.kind == korvex::EntryKind::Directory ? Kind::Directory
                                                            : Kind::Link;
    // A listing carries no file content, so the expected bytes are copied in to make difference()
    // pass over them; the size check below stands in for that comparison.
    got.bytes = got.kind == Kind::Link ? entry.target : got.kind == Kind::File ? w->second.bytes : "";
    got.mode = entry.mode;
    got.seconds = entry.seconds;
    got.nanoseconds = entry.nanoseconds;
    if (got.kind == Kind::File && entry.size != static_cast<long long>(w->second.bytes.size()))
      RC_FAIL("listed " + shown(entry.name) + " with " + std::to_string(entry.size) + " bytes");
    if (!entry.hasAttributes) RC_FAIL("listed without attributes: " + shown(entry.name));
    const std::string why = difference(w->second, got, 07777);
    if (!why.empty()) RC_FAIL("listed " + shown(entry.name) + ": " + why);
    seen.insert(place);
  }
  for (const auto& w : expected.items)
    if (!seen.count(w.first)) RC_FAIL("not listed: " + shown(w.first));
}

// "size TAB name" lines of the program's listing, whatever else it prints.
std::multiset<std::string> fileLines(const std::string& output) {
  std::multiset<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    // Digits must be followed directly by a tab: "12", tab, "name" is kept, while "3 files: 3 ok"
    // is dropped. The multiset keeps repeated lines apart.
    if (digits > 0 && digits < line.size() && line[digits] == '\t') lines.insert(line);
  }
  return lines;
}

// Every input left out is named in a note (one for a directory covers
// what is in it).
void checkNotes(const Expectation& expected, const std::string& output) {
  for (const std::string& path : expected.refused) {
    bool covered = false;
    // The added slash makes this a match on whole path components: "a" covers "a/b" but not "ab".
    // The strict size test keeps a path from covering itself.
    for (const std::string& other : expected.refused)
      covered = covered || (other.size() < path.size() && path.compare(0, other.size() + 1, other + "/") == 0);
    if (!covered && output.find(shown(path)) == std::string::npos)
      RC_FAIL("no note names the input left out: " + shown(path));
  }
}

void roundTrip(const Case& c, int level) {
  Sandbox box;
  Expectation expected;
  // This call also fills expected, so it has to come before the tallies and checks that read it.
  const std::vector<std::string> arguments = createArguments(box, c, level, expected);
  Tally& t = tally();
  t.count("cases", true);
  t.count("level " + std::to_string(level), true);
  t.count("10 entries or more", expected.items.size() >= 10);
  t.count("some input left out", !expected.refused.empty());
  t.count("a line break refused", expected.lineBreaks > 0);
  t.count("a name taken by another", expected.taken > 0);
  t.count("directories merged", expected.merged > 0);
  t.count("a file or link named twice", expected.repeated > 0);
  t.count("links", expected.links > 0);
  t.count("names over 200 bytes", expected.longNames > 0);

  const Sandbox::Run created = box.run("src", arguments);
  RC_LOG() << "inputs:";
  for (size_t i = 3; i < arguments.size(); ++i) RC_LOG() << " " << shown(arguments[i]);
  RC_LOG() << "\n" << created.output << "\n";
  // The archive beside the tree, no temporary file.
  std::vector<std::string> beside = {"arc.korvex", "src"};
  // With nothing to archive the run must fail and leave no archive behind, so there is nothing for
  // the later steps to read.
  if (expected.items.empty()) {
    RC_ASSERT(created.status == 1);
    RC_ASSERT(box.names() == std::vector<std::string>{"src"});
    return;
  }
  // Leaving out some inputs gives status 1, yet the archive is still written and has to pass
  // everything below.
  RC_ASSERT(created.status == (expected.refused.empty() ? 0 : 1));
  checkNotes(expected, created.output);
  RC_ASSERT(box.names() == beside);

  const Sandbox::Run listed = box.run("", {"-l", "arc.korvex"});
  RC_LOG() << listed.output << "\n";
  RC_ASSERT(listed.status == 0);
  std::multiset<std::string> lines;
  // The size is looked up by place but the line shows the stored name, so a file of 5 bytes gives
  // "5", a tab and its name as shown() writes it.
  for (const std::string& stored : expected.fileNames)
    lines.insert(std::to_string(expected.items.at(placeOf(stored)).bytes.size()) + "\t" + shown(stored));
  if (fileLines(listed.output) != lines) {
    std::string hex;
    // Each byte is written as a decimal number, which keeps unprintable ones visible; unsigned
    // char stops those above 127 from coming out negative.
    for (unsigned char ch : listed.output) hex += std::to_string(ch) + " ";
    RC_FAIL("listing: " + hex);
  }
  compareListing(box.at("arc.korvex"), expected);

  const Sandbox::Run tested = box.run("", {"-t", "arc.korvex"});
  RC_LOG() << tested.output << "\n";
  RC_ASSERT(tested.status == 0);
  const std::string count = std::to_string(expected.fileNames.size());
  // An archive of only directories or links has no file count to look for, so only the status is
  // checked then.
  if (!expected.fileNames.empty())
    RC_ASSERT(tested.output.find(count + " files: " + count + " ok\n") != std::string::npos);

  const Sandbox::Run extracted = box.run("", {"-d", "arc.korvex", "out"});
  RC_LOG() << extracted.output << "\n";
  RC_ASSERT(extracted.status == 0);
  beside = {"arc.korvex", "out", "src"};
  RC_ASSERT(box.names() == beside);
  compareTrees(expected.items, snapshot(box.at("out")));

  // Again into the same place: everything is there and compares equal,
  // nothing is changed.
  const Sandbox::Run again = box.run("", {"-d", "arc.korvex", "out"});
  RC_LOG() << again.output << "\n";
  RC_ASSERT(again.status == 0);
  compareTrees(expected.items, snapshot(box.at("out")));
}

TEST(PropertyRoundTrip, GeneratedTreesComeBackAtLevelsZeroAndOne) {
  checkProperty("round trip at levels 0 and 1", 40, [] {
    // The star draws a value from the generator, which RapidCheck allows only while a property is
    // running, hence inside the lambda.
    const Case c = *gen::treeCase(3);
    const int level = *rc::gen::element(0, 1);
    roundTrip(c, level);
  });
  tally().print();
}

TEST(PropertyRoundTrip, GeneratedTreesComeBackAtLevelFive) {
  checkProperty("round trip at level 5", 3, [] { roundTrip(*gen::treeCase(2), 5); });
  tally().print();
}

}  // namespace
