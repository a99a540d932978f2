// Generated trees for the property tests: a RapidCheck generator of file trees and inputs, the
// tree written to disk, what their archive must hold (worked out from the files by the README's
// rules), the built program run on them, and a snapshot of a directory to compare against.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/media_files.h"
#include "korvex/korvex.h"

namespace property {

// Faults known and not yet fixed: while one is listed here the generator
// leaves out just the cases that show it, so that the rest keeps running.
// Remove an entry once its fix is merged.
enum class OpenFault {
  // Found by these tests:
  // At level 0 the info word of an audio or 1-bit or 8-bit image block is
  // read and not used: a change there decodes right and tests ok.
  LevelZeroBlockInfo,
};
inline const std::set<OpenFault>& openFaults() {
  static const std::set<OpenFault> faults = {
      OpenFault::LevelZeroBlockInfo,
  };
  return faults;
}
inline bool isOpen(OpenFault fault) { return openFaults().count(fault) > 0; }

// ---- Running the checks ----

inline long long environmentNumber(const char* name, long long otherwise) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoll(text) : otherwise;
}

// Runs a property for KORVEX_PROPERTY_CASES cases (defaultCases when unset)
// from KORVEX_PROPERTY_SEED (a fixed seed when unset), so that `make test`
// is repeatable and a long run is one variable away.
template <typename Testable>
void checkProperty(const std::string& name, int defaultCases, Testable&& testable) {
  rc::detail::TestParams params;
  params.seed = static_cast<uint64_t>(environmentNumber("KORVEX_PROPERTY_SEED", 20261225));
  params.maxSuccess = static_cast<int>(environmentNumber("KORVEX_PROPERTY_CASES", defaultCases));
  params.maxSize = 100;
  params.maxDiscardRatio = 10;
  // RapidCheck's own settings (RC_PARAMS) are read once, on first use, and
  // name their seed: the one used here, unless they are given.
  setenv("RC_PARAMS", ("seed=" + std::to_string(params.seed)).c_str(), 0);
  rc::detail::TestMetadata metadata;
  metadata.id = name;
  metadata.description = name;
  const auto result = rc::detail::checkTestable(std::forward<Testable>(testable), metadata, params);
  std::ostringstream message;
  rc::detail::printResultMessage(result, message);
  if (result.template is<rc::detail::SuccessResult>()) {
    std::cout << name << ": " << message.str() << "\n";
    return;
  }
  FAIL() << message.str() << "\nseed " << params.seed << ", " << params.maxSuccess
         << " cases: KORVEX_PROPERTY_SEED=" << params.seed << " KORVEX_PROPERTY_CASES=" << params.maxSuccess
         << " repeats it";
}

// How many of the cases run had some feature: what a long run covered.
struct Tally {
  std::map<std::string, long> counts;
  void count(const std::string& what, bool yes) { counts[what] += yes ? 1 : 0; }
  void print() {
    for (const auto& c : counts) std::cout << "  " << c.second << " " << c.first << "\n";
    counts.clear();
  }
};
inline Tally& tally() {
  static Tally t;
  return t;
}

// ---- Files ----

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* d = opendir(directory.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string shown(const std::string& name) { return korvex::printableName(name); }

// A scratch directory that goes away with everything in it, whatever the
// modes inside. The programs run in work(); their output is kept beside
// it, so that it never shows up among the files.
class Sandbox {
 public:
  Sandbox() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvex-property-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    root_ = mkdtemp(name.data());
    mkdir(work().c_str(), 0700);
  }
  ~Sandbox() { remove(root_); }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::string work() const { return root_ + "/w"; }
  std::string at(const std::string& relative) const { return work() + "/" + relative; }
  std::vector<std::string> names() const { return namesIn(work()); }

  static void remove(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
      chmod(path.c_str(), 0700);
      for (const std::string& name : namesIn(path)) remove(path + "/" + name);
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }

  struct Run {
    int status;          // exit status; 128 + the signal when killed
    std::string output;  // standard output and standard error
  };

  // Runs the program with exactly these arguments (any bytes but NUL) in
  // the directory relative to work(), standard input from /dev/null. A run
  // that hangs is killed after two minutes.
  Run run(const std::string& directory, const std::vector<std::string>& arguments) const {
    const std::string program = std::string(KORVEX_BINARY_DIR) + "/korvex-sse2";
    const std::string outPath = root_ + "/out", where = directory.empty() ? work() : at(directory);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || chdir(where.c_str()) != 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      alarm(120);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    int raw = 0;
    waitpid(child, &raw, 0);
    return Run{WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), readFile(outPath)};
  }

 private:
  std::string root_;
};

// ---- What a tree holds ----

enum class Kind { File, Directory, Link };

// A file, directory or link as found on disk.
struct Item {
  Kind kind = Kind::File;
  std::string bytes;  // a file's content or a link's text
  unsigned mode = 0;  // st_mode & 07777
  long long seconds = 0;
  long nanoseconds = 0;
  unsigned long long device = 0, inode = 0;
  std::string storedName;  // as the archive holds it
};

inline bool itemAt(const std::string& path, Item& item, bool follow) {
  struct stat info;
  if ((follow ? stat(path.c_str(), &info) : lstat(path.c_str(), &info)) != 0) return false;
  item.kind = S_ISDIR(info.st_mode) ? Kind::Directory : S_ISLNK(info.st_mode) ? Kind::Link : Kind::File;
  item.mode = static_cast<unsigned>(info.st_mode & 07777);
  item.seconds = static_cast<long long>(info.st_mtim.tv_sec);
  item.nanoseconds = info.st_mtim.tv_nsec;
  item.device = static_cast<unsigned long long>(info.st_dev);
  item.inode = static_cast<unsigned long long>(info.st_ino);
  item.bytes.clear();
  if (item.kind == Kind::File) {
    item.bytes = readFile(path);
  } else if (item.kind == Kind::Link) {
    std::vector<char> text(static_cast<size_t>(info.st_size) + 1);
    ssize_t n = readlink(path.c_str(), text.data(), text.size());
    if (n > 0) item.bytes.assign(text.data(), static_cast<size_t>(n));
  }
  return true;
}

// Everything under directory by relative name, links not followed.
inline void snapshot(const std::string& directory, const std::string& prefix, std::map<std::string, Item>& items) {
  for (const std::string& name : namesIn(directory)) {
    const std::string path = directory + "/" + name, key = prefix.empty() ? name : prefix + "/" + name;
    Item item;
    if (!itemAt(path, item, false)) continue;
    items[key] = item;
    if (item.kind == Kind::Directory) snapshot(path, key, items);
  }
}

inline std::map<std::string, Item> snapshot(const std::string& directory) {
  std::map<std::string, Item> items;
  snapshot(directory, "", items);
  return items;
}

// A stored name with its "." and empty components left out: where
// extraction puts it.
inline std::string placeOf(const std::string& stored) {
  std::string key, part;
  for (size_t i = 0; i <= stored.size(); ++i) {
    if (i == stored.size() || stored[i] == '/') {
      if (!part.empty() && part != ".") key += (key.empty() ? "" : "/") + part;
      part.clear();
    } else {
      part += stored[i];
    }
  }
  return key;
}

// ---- The generated tree ----

struct Node {
  Kind kind = Kind::File;
  std::string name;
  std::string bytes;  // content or link text
  unsigned mode = 0644;
  long long seconds = 0;
  long nanoseconds = 0;
  std::vector<Node> children;
};

// An input as typed: a path of the tree, how it is written, or a name that
// is not there.
struct Pick {
  size_t path = 0;  // index into the tree's paths
  // 0 as it is, 1 "./" before, 2 "/" after, 3 a missing name, 4 ".", 5 another
  // path of the same last component (two inputs stored under one name)
  int form = 0;
};

struct Case {
  std::vector<Node> tree;
  std::vector<Pick> picks;
};

inline std::string describe(const std::vector<Node>& nodes, int depth) {
  std::string s;
  for (const Node& n : nodes) {
    char line[96];
    snprintf(line, sizeof line, "%o %lld.%09ld ", n.mode, n.seconds, n.nanoseconds);
    s += std::string(2 * depth, ' ') + line + shown(n.name);
    if (n.kind == Kind::Directory)
      s += "/\n" + describe(n.children, depth + 1);
    else if (n.kind == Kind::Link)
      s += " -> " + shown(n.bytes) + "\n";
    else
      s += " (" + std::to_string(n.bytes.size()) + " bytes)\n";
  }
  return s;
}

inline void showValue(const Case& c, std::ostream& os) {
  os << "tree:\n" << describe(c.tree, 1) << "picks:";
  for (const Pick& p : c.picks) os << " " << p.path << "/" << p.form;
}

// Every path of the tree, parents before children.
inline void pathsOf(const std::vector<Node>& nodes, const std::string& prefix, std::vector<std::string>& paths) {
  for (const Node& n : nodes) {
    const std::string path = prefix.empty() ? n.name : prefix + "/" + n.name;
    paths.push_back(path);
    if (n.kind == Kind::Directory) pathsOf(n.children, path, paths);
  }
}

// The argument a pick stands for; "" when it is left out.
inline std::string argumentOf(const Pick& pick, const std::vector<std::string>& paths) {
  if (pick.form == 4) return ".";
  if (paths.empty()) return "";
  std::string path = paths[pick.path % paths.size()];
  if (pick.form == 5) {
    const std::string last = path.substr(path.rfind('/') + 1);
    for (size_t i = 1; i < paths.size(); ++i) {
      const std::string& other = paths[(pick.path + i) % paths.size()];
      if (other.size() > last.size() &&
          other.compare(other.size() - last.size() - 1, std::string::npos, "/" + last) == 0) {
        path = other;
        break;
      }
    }
  }
  switch (pick.form) {
    case 1: path = "./" + path; break;
    case 2: path += "/"; break;
    case 3: path += ".missing"; break;
  }
  // A first "-" would read as an option.
  return path[0] == '-' ? "./" + path : path;
}

// Writes nodes into directory: a directory's mode and time once what is in
// it is made.
inline void materialise(const std::vector<Node>& nodes, const std::string& directory) {
  for (const Node& n : nodes) {
    const std::string path = directory + "/" + n.name;
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(n.seconds), n.nanoseconds}};
    switch (n.kind) {
      case Kind::File:
        writeFile(path, n.bytes);
        chmod(path.c_str(), n.mode);
        utimensat(AT_FDCWD, path.c_str(), times, 0);
        break;
      case Kind::Link:
        if (symlink(n.bytes.c_str(), path.c_str()) == 0) utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        break;
      case Kind::Directory:
        mkdir(path.c_str(), 0700);
        materialise(n.children, path);
        chmod(path.c_str(), n.mode);
        utimensat(AT_FDCWD, path.c_str(), times, 0);
        break;
    }
  }
}

// ---- What the archive of some inputs must hold ----

struct Expectation {
  std::map<std::string, Item> items;        // by place, as extraction makes them
  std::vector<std::string> fileNames;       // the file list's stored names, in order
  std::vector<std::string> directoryNames;  // the directory records' stored names, in order
  std::vector<std::string> linkNames;
  std::vector<std::string> refused;  // inputs left out: a note must name each
  std::set<OpenFault> faults;        // open faults these inputs would meet
  // How often the rules were needed, for the run's tally.
  int lineBreaks = 0, taken = 0, merged = 0, repeated = 0, links = 0, longNames = 0;
};

// Works out from the files under source what archiving these inputs keeps:
// a named path is followed, inside a tree nothing is; every directory of a
// tree is kept, a directory named with nothing kept in it is skipped; a
// file whose path has a line break is refused, and so is a later entry
// whose place is taken by a different file, or lies under a file.
class Oracle {
 public:
  Oracle(const std::string& source, Expectation& e) : source_(source), e_(e) {}

  void input(const std::string& argument) {
    std::string path = argument;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    const std::string stored = slash == std::string::npos ? path : path.substr(slash + 1);
    Item item;
    if (!itemAt(source_ + "/" + path, item, true)) {
      e_.refused.push_back(path);
      return;
    }
    if (item.kind == Kind::Directory) {
      // Kept at the start when anything in it is; otherwise skipped.
      const bool itself = placeOf(stored) != "";
      size_t before = kept_;
      std::map<std::string, Item> savedItems = e_.items;
      std::vector<std::string> savedDirectories = e_.directoryNames;
      if (itself) add(stored, item, path);
      size_t afterItself = kept_;
      walk(path, stored);
      if (kept_ == afterItself) {
        kept_ = before;
        e_.items = savedItems;
        e_.directoryNames = savedDirectories;
      }
      return;
    }
    if (path.find('\n') != std::string::npos) {
      ++e_.lineBreaks;
      e_.refused.push_back(path);
      return;
    }
    add(stored, item, path);
  }

 private:
  void walk(const std::string& path, const std::string& stored) {
    for (const std::string& name : namesIn(source_ + "/" + path)) {
      const std::string childPath = path + "/" + name, childStored = stored + "/" + name;
      Item item;
      if (!itemAt(source_ + "/" + childPath, item, false)) continue;
      if (item.kind == Kind::File && childPath.find('\n') != std::string::npos) {
        ++e_.lineBreaks;
        e_.refused.push_back(childPath);
        continue;
      }
      add(childStored, item, childPath);
      if (item.kind == Kind::Directory) walk(childPath, childStored);
    }
  }

  void add(const std::string& stored, Item item, const std::string& path) {
    const std::string place = placeOf(stored);
    item.storedName = stored;
    // Under something that is not a directory.
    for (size_t slash = place.find('/'); slash != std::string::npos; slash = place.find('/', slash + 1)) {
      auto above = e_.items.find(place.substr(0, slash));
      if (above != e_.items.end() && above->second.kind != Kind::Directory) {
        ++e_.taken;
        e_.refused.push_back(path);
        return;
      }
    }
    auto taken = e_.items.find(place);
    if (taken != e_.items.end()) {
      const Item& first = taken->second;
      if (first.kind == Kind::Directory && item.kind == Kind::Directory) {
        ++e_.merged;
        ++kept_;
        return;  // one record, the first's
      }
      if (first.kind == item.kind && first.kind != Kind::Directory && first.device == item.device &&
          first.inode == item.inode) {
        // The same file (or link) twice: listed twice.
        (item.kind == Kind::File ? e_.fileNames : e_.linkNames).push_back(stored);
        ++e_.repeated;
        ++kept_;
        return;
      }
      ++e_.taken;
      e_.refused.push_back(path);
      return;
    }
    ++kept_;
    if (item.kind == Kind::Link) ++e_.links;
    for (size_t from = 0, slash; from < place.size(); from = slash + 1) {
      slash = std::min(place.find('/', from), place.size());
      if (slash - from > 200) ++e_.longNames;
    }
    e_.items[place] = item;
    switch (item.kind) {
      case Kind::File: e_.fileNames.push_back(stored); break;
      case Kind::Directory: e_.directoryNames.push_back(stored); break;
      case Kind::Link: e_.linkNames.push_back(stored); break;
    }
  }

  std::string source_;
  Expectation& e_;
  size_t kept_ = 0;
};

// The inputs of a case, leaving out each that would meet an open fault,
// and what their archive must hold.
inline std::vector<std::string> inputsFor(const Case& c, const std::string& source, Expectation& expected) {
  std::vector<std::string> paths;
  pathsOf(c.tree, "", paths);
  std::vector<std::string> inputs;
  char* root = realpath(source.c_str(), nullptr);
  const std::string inside = std::string(root ? root : source.c_str()) + "/";
  free(root);
  for (const Pick& pick : c.picks) {
    std::string argument = argumentOf(pick, paths);
    if (argument.empty()) continue;
    // A link named on the command line is followed: not out of the tree,
    // or the run would archive the whole machine.
    if (char* real = realpath((source + "/" + argument).c_str(), nullptr)) {
      const bool out = (std::string(real) + "/").compare(0, inside.size(), inside) != 0;
      free(real);
      if (out) continue;
    }
    std::vector<std::string> trial = inputs;
    trial.push_back(argument);
    Expectation e;
    Oracle oracle(source, e);
    for (const std::string& a : trial) oracle.input(a);
    bool meets = false;
    for (OpenFault f : e.faults) meets = meets || isOpen(f);
    if (!meets) inputs = trial;
  }
  expected = Expectation();
  Oracle oracle(source, expected);
  for (const std::string& a : inputs) oracle.input(a);
  return inputs;
}

// Lays the tree of c out in box's src and gives the arguments that create
// ../arc from there at level; expected gets what the archive must hold.
inline std::vector<std::string> createArguments(Sandbox& box, const Case& c, int level, Expectation& expected) {
  const std::string source = box.at("src");
  mkdir(source.c_str(), 0700);
  materialise(c.tree, source);
  // "--": a generated name may start with '-'.
  std::vector<std::string> arguments = {"-" + std::to_string(level), "--", "../arc"};
  for (const std::string& input : inputsFor(c, source, expected)) arguments.push_back(input);
  return arguments;
}

// ---- Generators ----

namespace gen {

using rc::Gen;

// Names users have more than once: the same names in different
// directories and the same last component in two inputs.
inline Gen<std::string> commonName() {
  return rc::gen::element<std::string>("a", "b", "d", "x.h", "notes.txt", "-x", "data", "a b", "README");
}

inline Gen<std::string> bytesOf(int least, int most, Gen<char> byte) {
  return rc::gen::mapcat(rc::gen::inRange(least, most + 1),
                         [byte](int n) { return rc::gen::container<std::string>(static_cast<size_t>(n), byte); });
}

inline Gen<char> anyByte() { return rc::gen::arbitrary<char>(); }

inline Gen<char> plainByte() {
  return rc::gen::element('a', 'e', 'k', 'z', 'A', 'Q', '0', '7', '.', '_', '-', ' ', '~', '+', ',', '=');
}

// A piece of a name: tabs, escapes, UTF-8, bytes that are not UTF-8.
inline Gen<std::string> oddPiece() {
  return rc::gen::element<std::string>("\t", "\x1b[31m", "\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x93\x81",
                                       "\xff", "\xc0\xaf", "\xc2\x85", "\x7f", "\r", " ", "'", "\"", "$(x)", "*", "?",
                                       "#", "%s", "\xed\xa0\x80", "\\", ":", "..");
}

inline std::string validName(std::string name, bool lineBreaks) {
  std::string out;
  for (char ch : name)
    if (ch != '/' && ch != '\0' && (lineBreaks || ch != '\n')) out += ch;
  if (out.empty() || out == "." || out == "..") out = "n" + out;
  if (out.size() > 255) out.resize(255);
  return out;
}

inline Gen<std::string> name() {
  Gen<std::string> odd = rc::gen::map(rc::gen::container<std::vector<std::string>>(rc::gen::weightedOneOf<std::string>(
                                          {{2, bytesOf(1, 6, plainByte())}, {2, oddPiece()}})),
                                      [](const std::vector<std::string>& parts) {
                                        std::string s;
                                        for (const std::string& p : parts) s += p;
                                        return s;
                                      });
  Gen<std::string> any = rc::gen::weightedOneOf<std::string>({
      {16, commonName()},
      {10, bytesOf(1, 12, plainByte())},
      {6, odd},
      {4, bytesOf(1, 24, anyByte())},
      {2, bytesOf(200, 255, rc::gen::weightedOneOf<char>({{6, plainByte()}, {1, anyByte()}}))},
      {1, rc::gen::map(bytesOf(0, 8, plainByte()), [](std::string s) { return s + "\n" + s; })},
  });
  return rc::gen::map(any, [](std::string s) { return validName(std::move(s), true); });
}

// Small contents of the kinds the block detector tells apart.
inline Gen<std::string> content() {
  auto text =
      rc::gen::map(rc::gen::container<std::vector<std::string>>(rc::gen::element<std::string>(
                       "the ", "archive ", "keeps ", "every ", "file\n", "int x = 1;\n", "\t", "<a href=", "42, ")),
                   [](const std::vector<std::string>& words) {
                     std::string s;
                     for (int round = 0; round < 4; ++round)
                       for (const std::string& w : words) s += w;
                     return s;
                   });
  auto zeros = rc::gen::map(rc::gen::inRange(1, 6000), [](int n) { return std::string(static_cast<size_t>(n), '\0'); });
  auto media = rc::gen::mapcat(rc::gen::inRange(0, 6), [](int kind) {
    return rc::gen::map(rc::gen::inRange(4, 40), [kind](int n) {
      switch (kind) {
        case 0: return media_files::wave(n * 20, 1 + n % 2, n % 3 ? 16 : 8);
        case 1: return media_files::aiff(n * 20, 1 + n % 2, 16);
        case 2: return media_files::bmp24(n, n / 2 + 3);
        case 3: return media_files::netpbm(4 + n % 3, n + 8, n / 2 + 4);
        case 4: {
          static const std::string jpeg = readFile(std::string(KORVEX_SOURCE_DIR) + "/tests/fixtures/jpeg-grey.jpg");
          return jpeg;
        }
        default: {
          // x86 code: calls and jumps with nearby targets.
          std::string code;
          for (int i = 0; i < n * 30; ++i)
            code +=
                i % 5 == 0 ? std::string("\xE8\x10\x02\x00\x00", 5) : std::string(1, static_cast<char>(0x89 + i % 7));
          return code;
        }
      }
    });
  });
  // A media header whose body is cut short.
  auto cut = rc::gen::map(rc::gen::pair(media, rc::gen::inRange(1, 200)), [](const std::pair<std::string, int>& p) {
    return p.first.substr(0, std::min(p.first.size(), static_cast<size_t>(p.second) * 4));
  });
  return rc::gen::weightedOneOf<std::string>({
      {2, rc::gen::just(std::string())},
      {4, text},
      {2, zeros},
      {3, bytesOf(1, 3000, anyByte())},
      {3, media},
      {1, cut},
  });
}

inline Gen<unsigned> mode(bool directory) {
  return rc::gen::map(rc::gen::inRange(0u, 010000u), [directory](unsigned m) {
    // Someone who is not root must still be able to read the tree.
    if (geteuid() != 0) m |= directory ? 0700 : 0600;
    return m;
  });
}

inline Gen<std::pair<long long, long>> time() {
  return rc::gen::pair(
      rc::gen::weightedOneOf<long long>({{4, rc::gen::inRange(1600000000LL, 1800000000LL)},
                                         {1, rc::gen::inRange(-2147483648LL, 8589934592LL)},
                                         {1, rc::gen::element(0LL, -1LL, 1LL, 2147483647LL, 2147483648LL)}}),
      rc::gen::weightedOneOf<long>(
          {{1, rc::gen::just(0L)}, {3, rc::gen::inRange(0L, 1000000000L)}, {1, rc::gen::just(999999999L)}}));
}

// A link's text: relative, absolute, dangling, to a directory, to itself.
inline Gen<std::string> linkText() {
  return rc::gen::weightedOneOf<std::string>({
      {4, commonName()},
      {2,
       rc::gen::element<std::string>(".", "..", "../a", "d/x.h", "/", "/tmp", "/nonexistent/x", "missing", "a/../b")},
      {1, rc::gen::map(bytesOf(1, 60, anyByte()),
                       [](std::string s) {
                         for (char& ch : s)
                           if (ch == '\0') ch = 'z';
                         return s;
                       })},
  });
}

inline Gen<std::vector<Node>> nodes(int depth, int width);

inline Gen<Node> node(int depth, int width) {
  return rc::gen::exec([depth, width] {
    Node n;
    const int kind = *rc::gen::weightedElement<int>({{6, 0}, {depth > 0 ? 3 : 0, 1}, {2, 2}});
    n.kind = kind == 0 ? Kind::File : kind == 1 ? Kind::Directory : Kind::Link;
    n.name = *name();
    n.mode = *mode(n.kind == Kind::Directory);
    const auto t = *time();
    n.seconds = t.first;
    n.nanoseconds = t.second;
    if (n.kind == Kind::File) n.bytes = *content();
    if (n.kind == Kind::Link) n.bytes = *linkText();
    if (n.kind == Kind::Directory) n.children = *nodes(depth - 1, width);
    return n;
  });
}

// The entries of one directory, their names distinct.
inline Gen<std::vector<Node>> nodes(int depth, int width) {
  return rc::gen::map(rc::gen::mapcat(rc::gen::inRange(0, width + 1),
                                      [depth, width](int n) {
                                        return rc::gen::container<std::vector<Node>>(static_cast<size_t>(n),
                                                                                     node(depth, width));
                                      }),
                      [](std::vector<Node> all) {
                        std::vector<Node> distinct;
                        std::set<std::string> seen;
                        for (Node& n : all)
                          if (seen.insert(n.name).second) distinct.push_back(std::move(n));
                        return distinct;
                      });
}

inline Gen<Pick> pick() {
  return rc::gen::construct<Pick>(rc::gen::inRange<size_t>(0, 1000),
                                  rc::gen::weightedElement<int>({{12, 0}, {2, 1}, {2, 2}, {1, 3}, {1, 4}, {4, 5}}));
}

inline Gen<Case> treeCase(int depth) {
  return rc::gen::exec([depth] {
    Case c;
    // Mostly a few entries a directory, sometimes many.
    c.tree = *rc::gen::nonEmpty(nodes(depth, *rc::gen::weightedElement<int>({{3, 4}, {2, 7}, {1, 12}})));
    // Mostly the top of the tree, sometimes a path inside it, sometimes one twice.
    const size_t tops = c.tree.size();
    c.picks = *rc::gen::nonEmpty(rc::gen::container<std::vector<Pick>>(pick()));
    if (c.picks.size() > 6) c.picks.resize(6);
    const bool inside = *rc::gen::weightedElement<bool>({{1, true}, {2, false}});
    if (!inside) {
      // The index of a top node among all paths.
      std::vector<size_t> topIndex;
      size_t at = 0;
      for (const Node& n : c.tree) {
        topIndex.push_back(at);
        std::vector<std::string> below;
        pathsOf(n.children, "x", below);
        at += 1 + (n.kind == Kind::Directory ? below.size() : 0);
      }
      for (Pick& p : c.picks) p.path = topIndex[p.path % tops];
    }
    return c;
  });
}

}  // namespace gen

}  // namespace property
