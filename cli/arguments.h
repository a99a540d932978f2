// The command line as the user typed it, parsed into Arguments and checked (arguments.cpp).
#pragma once
#include <string>
#include <vector>

// The command line as the user typed it, GNU style: options before, between
// or after the operands, short options bundled (-1q) with their values
// attached or separate (-T4, -T 4), long ones as --name=value or
// --name value, "--" ending the options and a lone "-" an operand.
enum class Action { Default, Create, Extract, List, Test, Help, Version };

struct Arguments {
  Action action = Action::Default;  // Default: create, or extract a .korvex name
  int level = 5;
  bool quiet = false;
  bool verbose = false;
  bool toStdout = false;       // -c: extracted contents to standard output
  bool overwrite = false;      // replace files that differ
  std::string name = "stdin";  // stored name of the input "-"
  std::vector<std::string> include, exclude;
  int threads = -1;  // -T; not given: 1 when creating, one per core when reading
  long long memoryLimit = 0;
  std::vector<std::string> operands;
};

// Fills arguments from argv[1..argc-1]. False with error set ("NAME: what
// is wrong") when an option is unknown or malformed, or two actions are
// given; operand counts are checked by checkOperands.
bool parseArguments(int argc, char** argv, Arguments& arguments, std::string& error);

// The operand counts of the chosen action (after Default has been
// resolved): false with error set naming the operand too many.
bool checkOperands(const Arguments& arguments, std::string& error);

// SIZE of --memory: bytes with an optional K, M or G (powers of 1024), or
// a percentage of physical memory ("50%"). False when malformed.
bool parseSize(const std::string& text, long long physicalMemory, long long& bytes);

// The line that lists every option, for the usage hint.
extern const char* const validOptions;
