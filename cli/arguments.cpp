// The command-line parser: bundled short options and long ones into Arguments, the operand
// counts each action takes, and --memory's sizes.
#include "cli/arguments.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

// This text is written by hand and not derived from the parser, so a new option has to be added
// here as well as to longOptions and to flag() or value().
const char* const validOptions =
    "Valid options are -0 through -8, -d, -l, -t, -c, -i PATTERN, -x PATTERN, -q, -v, -T N, -h, -V, "
    "--level=N, --extract, --list, --test, --stdout, --include=PATTERN, --exclude=PATTERN, --quiet, "
    "--verbose, --threads=N, --memory=SIZE, --overwrite, --name=NAME, --help, --version\n";

namespace {

// Works directly on the caller's Arguments and error string, so after a failure the Arguments hold
// whatever was parsed before it.
struct Parser {
  Arguments& a;
  std::string& error;
  bool actionGiven = false;
  std::string actionArgument;

  // Returns false in every case, which lets callers set the message and leave in one statement.
  bool fail(const std::string& argument, const char* what) {
    error = argument + ": " + what;
    return false;
  }

  // Repeating the same action is accepted, so "-d --extract" passes. "-d -l" fails at -l, and the
  // message names -d through actionArgument.
  bool setAction(Action action, const std::string& argument) {
    if (actionGiven && a.action != action) {
      error = argument + ": only one of -d, -l, -t, -h and -V may be given (" + actionArgument + " was)";
      return false;
    }
    actionGiven = true;
    actionArgument = argument;
    a.action = action;
    return true;
  }

  bool number(const std::string& argument, const std::string& text, int low, int high, int& out) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    // The whole text must be consumed: "4x" stops at the x and is refused. The range check also
    // makes the cast to int lossless.
    if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high)
      return fail(argument, ("expects a number from " + std::to_string(low) + " to " + std::to_string(high)).c_str());
    out = static_cast<int>(v);
    return true;
  }

  bool value(char option, const std::string& argument, const std::string& text) {
    switch (option) {
      case 'i': a.include.push_back(text); return true;
      case 'x': a.exclude.push_back(text); return true;
      case 'T': return number(argument, text, 0, 4096, a.threads);
      case 'L': return number(argument, text, 0, 8, a.level);
      case 'm': {
        long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
        // sysconf returns -1 when it cannot tell. The size then becomes 0, which makes parseSize()
        // refuse percentages while plain sizes still work.
        long long physical = pages > 0 && page > 0 ? static_cast<long long>(pages) * page : 0;
        if (!parseSize(text, physical, a.memoryLimit))
          return fail(argument, "expects bytes, with K, M or G, or a percentage of memory");
        return true;
      }
      case 'N': {
        // Stored as given: relative, inside the target of an extraction.
        bool bad = text.empty() || text[0] == '/' || text.find('\n') != std::string::npos || text.back() == '/';
        // Checks the name part by part. For "a//b" the first part is "a", then from = 2 finds a
        // slash at once and the empty part is refused. After the last part from is past the end of
        // the text, which ends the loop.
        for (size_t from = 0; !bad && from <= text.size();) {
          size_t slash = std::min(text.find('/', from), text.size());
          std::string part = text.substr(from, slash - from);
          bad = part.empty() || part == "." || part == "..";
          from = slash + 1;
        }
        if (bad) return fail(argument, "expects a relative file name, without \"..\" or line breaks");
        a.name = text;
        return true;
      }
    }
    // Reached only by a code without a case above, and no message is set then. Each longOptions
    // entry that takes a value, and each letter accepted by takesValue(), therefore needs a case.
    return false;
  }

  // An option without a value; false when it is not one.
  bool flag(char option, const std::string& argument, bool& known) {
    // Lets the caller tell two failures apart: an unknown option, where error is still unset, and
    // a conflicting action, where setAction() has already filled it.
    known = true;
    switch (option) {
      case 'd': return setAction(Action::Extract, argument);
      case 'l': return setAction(Action::List, argument);
      case 't': return setAction(Action::Test, argument);
      case 'h': return setAction(Action::Help, argument);
      case 'V': return setAction(Action::Version, argument);
      case 'q': a.quiet = true; return true;
      case 'v': a.verbose = true; return true;
      case 'c': a.toStdout = true; return true;
      case 'O': a.overwrite = true; return true;
    }
    // A later level replaces an earlier one, so "-1 -7" gives 7. The digit 9 falls through and is
    // reported as unknown.
    if (option >= '0' && option <= '8') {
      a.level = option - '0';
      return true;
    }
    known = false;
    return false;
  }
};

struct LongOption {
  const char* name;
  char code;  // the short option it stands for (or an internal code)
  bool takesValue;
};

// takesValue decides whether the code goes to value() or to flag(), so it must match the function
// that has a case for that code.
const LongOption longOptions[] = {
    {"level", 'L', true},   {"extract", 'd', false}, {"list", 'l', false},   {"test", 't', false},
    {"help", 'h', false},   {"version", 'V', false}, {"quiet", 'q', false},  {"verbose", 'v', false},
    {"stdout", 'c', false}, {"include", 'i', true},  {"exclude", 'x', true}, {"overwrite", 'O', false},
    {"name", 'N', true},    {"threads", 'T', true},  {"memory", 'm', true},
};

// The codes L, m and N also take values but are left out, so typing them as short options ends in
// flag() as unknown.
bool takesValue(char option) { return option == 'i' || option == 'x' || option == 'T'; }

}  // namespace

bool parseSize(const std::string& text, long long physicalMemory, long long& bytes) {
  // strtod would also accept leading spaces, a sign, "inf" or "nan"; requiring a digit first shuts
  // these out. Fractions remain possible: "1.5G" gives 1610612736.
  if (text.empty() || !(text[0] >= '0' && text[0] <= '9')) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0) return false;
  std::string unit(end);
  double factor = 1;
  if (unit == "%") {
    // A percentage must be above 0, at most 100, and needs a known memory size. "50%" of 8 GiB
    // gives 4294967296.
    if (v <= 0 || v > 100 || physicalMemory <= 0) return false;
    bytes = static_cast<long long>(static_cast<double>(physicalMemory) * v / 100);
    return true;
  }
  if (unit == "K" || unit == "k")
    factor = 1024.0;
  else if (unit == "M" || unit == "m")
    factor = 1024.0 * 1024;
  else if (unit == "G" || unit == "g")
    factor = 1024.0 * 1024 * 1024;
  else if (!unit.empty())
    return false;
  double b = v * factor;
  // Converting a double beyond the range of long long is undefined, and that range ends near
  // 9.22e18, so larger values are refused before the cast.
  if (b > 9.0e18) return false;
  bytes = static_cast<long long>(b);
  return true;
}

bool parseArguments(int argc, char** argv, Arguments& arguments, std::string& error) {
  Parser p{arguments, error, false, ""};
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // The tests for "-" and for an empty argument also ensure that argument[1] exists further
    // down.
    if (optionsEnd || argument == "-" || argument.empty() || argument[0] != '-') {
      arguments.operands.push_back(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnd = true;
      continue;
    }
    if (argument[1] == '-') {
      size_t equals = argument.find('=');
      // For "--level=7" the equals sign is at 7, so 5 characters from position 2 give "level".
      // Names must match in full; abbreviations are unknown options.
      std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      const LongOption* found = nullptr;
      for (const LongOption& o : longOptions)
        if (name == o.name) found = &o;
      if (!found) return p.fail(argument, "unknown option");
      if (!found->takesValue) {
        if (equals != std::string::npos) return p.fail(argument, "takes no value");
        bool known;
        // known needs no check here, because flag() has a case for each code in the table that
        // takes no value. A failure can only be a second action.
        if (!p.flag(found->code, argument, known)) return false;
        continue;
      }
      std::string text;
      if (equals != std::string::npos) {
        text = argument.substr(equals + 1);
      } else {
        if (i + 1 >= argc) return p.fail(argument, "needs a value");
        // The next argument is taken whatever it looks like, so "--name -x" stores "-x". Advancing
        // i keeps it from being parsed again.
        text = argv[++i];
      }
      if (!p.value(found->code, argument, text)) return false;
      continue;
    }
    // A bundle of short options; one that takes a value takes the rest of
    // the bundle, or the next argument.
    for (size_t k = 1; k < argument.size(); ++k) {
      char option = argument[k];
      std::string shown = std::string("-") + option;
      // In "-qT4" the q is a flag and T takes "4". The value uses up the rest of the bundle, hence
      // the break.
      if (takesValue(option)) {
        std::string text;
        if (k + 1 < argument.size()) {
          text = argument.substr(k + 1);
        } else {
          if (i + 1 >= argc) return p.fail(shown, "needs a value");
          text = argv[++i];
        }
        if (!p.value(option, shown, text)) return false;
        break;
      }
      // Without this check "-12" would quietly set level 1 and then level 2. "-T12" is not
      // affected, since T has already taken its digits.
      if (option >= '0' && option <= '9' && k + 1 < argument.size() && argument[k + 1] >= '0' && argument[k + 1] <= '9')
        return p.fail(argument, "unknown option (the levels are -0 through -8)");
      bool known;
      if (!p.flag(option, shown, known)) {
        // For an unknown letter in a bundle the message names both: "-qz" gives "-z (in -qz):
        // unknown option".
        if (!known) return p.fail(argument == shown ? argument : shown + " (in " + argument + ")", "unknown option");
        return false;
      }
    }
  }
  return true;
}

// Checks upper limits only, so a missing operand passes. Create and Default accept any number.
bool checkOperands(const Arguments& a, std::string& error) {
  const std::vector<std::string>& operands = a.operands;
  switch (a.action) {
    case Action::Extract:
      if (operands.size() > 2) {
        error = operands[2] + ": an operand too many (-d takes an archive and a directory)";
        return false;
      }
      if (a.toStdout && operands.size() > 1) {
        error = operands[1] + ": an operand too many (-c writes to standard output, not to a directory)";
        return false;
      }
      return true;
    case Action::List:
    case Action::Test:
      if (a.toStdout) {
        // -c is refused here even without operands, since listing and testing extract no contents
        // it could redirect.
        error = std::string("-c: ") + (a.action == Action::List ? "-l" : "-t") +
                " writes nothing to disk: -c goes with -d or with creating";
        return false;
      }
      return true;
    case Action::Help:
    case Action::Version:
      if (!operands.empty()) {
        error = operands[0] + ": an operand too many";
        return false;
      }
      return true;
    case Action::Create:
    case Action::Default: return true;
  }
  return true;
}
